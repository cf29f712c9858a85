// Block codecs over the concatenated reference inputs (tests/data/ppmd-g/input-*.bin)
// repeated to about 20 MiB, compressed in 102400-byte blocks as BLOB values are: throughput in
// MB/s of uncompressed data and the ratio compressed / uncompressed (counter "ratio").
//
// The PPM levels are measured beside 7-Zip's PPMd (variant H, the closest published peer), run
// as the external program 7zz with one thread, the same model order and memory, over the same
// 20 MiB file; its ratio counts the 7z container as well. Without 7zz only our figures are given.
// The peer codes the file as one stream, so it is set beside the PPM codec over the same file as
// one stream (BM_PpmAgainstPeer), not beside the 100 kB blocks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/codecs/block_codec.h"
#include "engine/codecs/ppmd_g.h"

namespace {

const std::string kInputDir = PROJECT_SOURCE_DIR_PATH "/tests/data/ppmd-g/";
constexpr size_t kTarget = 20u << 20;
constexpr size_t kBlock = 102400;

const std::vector<uint8_t>& Corpus() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> one;
    for (const char* name : {"text64k", "random64k", "random100k", "randtext", "phrase1000",
                             "repeat1000", "abracadabra", "byte41", "byte00"}) {
      std::ifstream f(kInputDir + "input-" + name + ".bin", std::ios::binary);
      one.insert(one.end(), std::istreambuf_iterator<char>(f), {});
    }
    std::vector<uint8_t> all;
    if (one.empty()) return all;
    while (all.size() < kTarget) all.insert(all.end(), one.begin(), one.end());
    all.resize(kTarget);
    return all;
  }();
  return data;
}

void Pack(engine::CompressionAlgorithm algorithm, int mode, const uint8_t* data, size_t n,
          std::vector<uint8_t>* out) {
  engine::CompressBlock(algorithm, mode, data, n, out);
}

void BM_Compress(benchmark::State& state, engine::CompressionAlgorithm algorithm) {
  const std::vector<uint8_t>& data = Corpus();
  if (data.empty()) {
    state.SkipWithError("reference inputs not found");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  size_t packed_total = 0;
  for (auto _ : state) {
    packed_total = 0;
    std::vector<uint8_t> packed;
    for (size_t at = 0; at < data.size(); at += kBlock) {
      const size_t n = std::min(kBlock, data.size() - at);
      Pack(algorithm, mode, data.data() + at, n, &packed);
      packed_total += packed.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(packed_total) / static_cast<double>(data.size());
}

void BM_Decompress(benchmark::State& state, engine::CompressionAlgorithm algorithm) {
  const std::vector<uint8_t>& data = Corpus();
  if (data.empty()) {
    state.SkipWithError("reference inputs not found");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t at = 0; at < data.size(); at += kBlock) {
    const size_t n = std::min(kBlock, data.size() - at);
    blocks.emplace_back();
    Pack(algorithm, mode, data.data() + at, n, &blocks.back());
  }
  for (auto _ : state) {
    std::vector<uint8_t> plain;
    size_t at = 0;
    for (const auto& b : blocks) {
      const size_t n = std::min(kBlock, data.size() - at);
      engine::DecompressBlock(algorithm, b.data(), b.size(), static_cast<int64_t>(n), &plain);
      at += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ChildCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Runs `command` through the shell and returns the CPU seconds (user and system) its processes
// used, or a negative value when it failed.
double ChildCpuSecondsOf(const std::string& command) {
  const double t = ChildCpuSeconds();
  if (std::system((command + " > /dev/null 2>&1").c_str()) != 0) return -1;
  return ChildCpuSeconds() - t;
}

// The PPM codec over the whole 20 MiB as one stream (one model), beside 7-Zip's PPMd at the same
// order and memory over the same file (one thread). Both are timed in CPU seconds (ours in this
// process, the peer's as its child process's user and system time), so that other load on the
// machine does not tilt the comparison. The peer reads and writes its files in a tmpfs
// (/dev/shm) where there is one, and the CPU time of the same 7zz run with the Copy method
// (start-up, file reading and writing, checksums, the archive's headers) is taken off its figures,
// so that both sides are timed on coding from memory to memory. Counters, per level:
//   enc_MBps, dec_MBps, ratio                 this codec (ratio = coded / plain bytes)
//   peer_enc_MBps, peer_dec_MBps, peer_ratio  7-Zip (its ratio includes the 7z container)
//   enc_vs_peer, dec_vs_peer                  our speed as a fraction of the peer's
//   ratio_vs_peer                             our compression as a fraction of the peer's
//                                             (peer coded size / our coded size)
// Run with --benchmark_repetitions=N for the medians of these fractions.
void BM_PpmAgainstPeer(benchmark::State& state) {
  const std::vector<uint8_t>& data = Corpus();
  if (data.empty()) {
    state.SkipWithError("reference inputs not found");
    return;
  }
  const engine::PpmLevel p = engine::PpmLevelParameters(static_cast<int>(state.range(0)));
  const uint32_t memory = static_cast<uint32_t>(p.memory_mb) << 20;
  const double mb = static_cast<double>(data.size()) / 1e6;
  std::vector<uint8_t> coded;
  std::vector<uint8_t> plain(data.size());
  double enc = 0, dec = 0;
  for (auto _ : state) {
    coded.clear();
    double t = CpuSeconds();
    engine::PpmEncode(data.data(), data.size(), p.order, memory, &coded);
    enc = CpuSeconds() - t;
    t = CpuSeconds();
    engine::PpmDecode(coded.data(), coded.size(), p.order, memory, plain.data(), plain.size());
    dec = CpuSeconds() - t;
  }
  if (plain != data) state.SkipWithError("round trip failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["enc_MBps"] = mb / enc;
  state.counters["dec_MBps"] = mb / dec;
  state.counters["ratio"] = static_cast<double>(coded.size()) / static_cast<double>(data.size());

  if (std::system("command -v 7zz > /dev/null 2>&1") != 0) return;  // no peer: our figures only
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  const std::filesystem::path dir = base / ("codecs-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string input = (dir / "input.bin").string();
  {
    std::ofstream f(input, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Packs the input with `method` into `archive` and unpacks it again; the CPU seconds of each,
  // negative when 7zz failed.
  auto pack_unpack = [&](const std::string& method, const std::string& archive) {
    const std::filesystem::path out = dir / "out";
    std::filesystem::remove_all(out);
    const double packed =
        ChildCpuSecondsOf("7zz a -t7z -mmt=1 -m0=" + method + " " + archive + " " + input);
    const double unpacked =
        packed < 0 ? -1 : ChildCpuSecondsOf("7zz e -y -o" + out.string() + " " + archive);
    std::filesystem::remove_all(out);
    return std::make_pair(packed, unpacked);
  };
  const std::string archive = (dir / "ppmd.7z").string();
  const auto [peer_enc, peer_dec] = pack_unpack(
      "PPMd:o=" + std::to_string(p.order) + ":mem=" + std::to_string(p.memory_mb) + "m", archive);
  const auto [copy_enc, copy_dec] = pack_unpack("Copy", (dir / "copy.7z").string());
  if (peer_enc > 0 && peer_dec > 0 && copy_enc >= 0 && copy_dec >= 0) {
    const double net_enc = std::max(peer_enc - copy_enc, 1e-6);
    const double net_dec = std::max(peer_dec - copy_dec, 1e-6);
    const double peer_size = static_cast<double>(std::filesystem::file_size(archive));
    state.counters["peer_enc_MBps"] = mb / net_enc;
    state.counters["peer_dec_MBps"] = mb / net_dec;
    state.counters["peer_ratio"] = peer_size / static_cast<double>(data.size());
    state.counters["enc_vs_peer"] = net_enc / enc;
    state.counters["dec_vs_peer"] = net_dec / dec;
    state.counters["ratio_vs_peer"] = peer_size / static_cast<double>(coded.size());
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK_CAPTURE(BM_Compress, zlib, engine::acaZLIB)
    ->DenseRange(1, 9, 4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Decompress, zlib, engine::acaZLIB)
    ->DenseRange(1, 9, 4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Compress, bzip2, engine::acaBZIP)
    ->DenseRange(1, 9, 4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Decompress, bzip2, engine::acaBZIP)
    ->DenseRange(1, 9, 4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Compress, ppm, engine::acaPPM)
    ->DenseRange(1, 9)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Decompress, ppm, engine::acaPPM)
    ->DenseRange(1, 9)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_PpmAgainstPeer)->DenseRange(1, 9)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
