// Block codecs over the concatenated reference inputs (../shared/testdata/ppmd-g/input-*.bin)
// repeated to about 20 MiB, compressed in 102400-byte blocks as BLOB values are: throughput in
// MB/s of uncompressed data and the ratio compressed / uncompressed (counter "ratio").
//
// The PPM levels are measured beside 7-Zip's PPMd (variant H, the closest published peer), run
// as the external program 7zz with one thread, the same model order and memory, over the same
// 20 MiB file; its ratio counts the 7z container as well. Without 7zz the peer rows report an
// error and are skipped. The peer codes the file as one stream, so it is set beside the PPM codec
// over the same file as one stream (BM_PpmWholeStream), not beside the 100 kB blocks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/codecs/block_codec.h"
#include "engine/codecs/ppmd_g.h"

namespace {

const std::string kInputDir = PROJECT_SOURCE_DIR_PATH "/../shared/testdata/ppmd-g/";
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
      engine::CompressBlock(algorithm, mode, data.data() + at, n, &packed);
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
    engine::CompressBlock(algorithm, mode, data.data() + at, n, &blocks.back());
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

// The PPM codec over the whole 20 MiB as one stream (one model, as the peer below codes it).
void BM_PpmWholeStream(benchmark::State& state, bool decompress) {
  const std::vector<uint8_t>& data = Corpus();
  if (data.empty()) {
    state.SkipWithError("reference inputs not found");
    return;
  }
  const engine::PpmLevel p = engine::PpmLevelParameters(static_cast<int>(state.range(0)));
  const uint32_t memory = static_cast<uint32_t>(p.memory_mb) << 20;
  std::vector<uint8_t> coded;
  if (decompress) engine::PpmEncode(data.data(), data.size(), p.order, memory, &coded);
  std::vector<uint8_t> plain(data.size());
  for (auto _ : state) {
    if (decompress) {
      engine::PpmDecode(coded.data(), coded.size(), p.order, memory, plain.data(), plain.size());
    } else {
      coded.clear();
      engine::PpmEncode(data.data(), data.size(), p.order, memory, &coded);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(coded.size()) / static_cast<double>(data.size());
}

// 7-Zip's PPMd at the same order and memory, whole file, one thread; timed by the clock on the
// wall, since the work happens in a child process.
void BM_Peer7zPpmd(benchmark::State& state, bool decompress) {
  if (std::system("command -v 7zz > /dev/null 2>&1") != 0) {
    state.SkipWithError("7zz not installed (apt-get install 7zip)");
    return;
  }
  const std::vector<uint8_t>& data = Corpus();
  const engine::PpmLevel p = engine::PpmLevelParameters(static_cast<int>(state.range(0)));
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("codecs-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string input = (dir / "input.bin").string();
  const std::string archive = (dir / "a.7z").string();
  {
    std::ofstream f(input, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const std::string pack = "7zz a -t7z -mmt=1 -m0=PPMd:o=" + std::to_string(p.order) +
                           ":mem=" + std::to_string(p.memory_mb) + "m " + archive + " " + input +
                           " > /dev/null 2>&1";
  const std::string unpack = "7zz e -y -o" + (dir / "out").string() + " " + archive +
                             " > /dev/null 2>&1";
  for (auto _ : state) {
    if (decompress) {
      state.PauseTiming();
      std::filesystem::remove(archive);
      if (std::system(pack.c_str()) != 0) state.SkipWithError("7zz failed");
      state.ResumeTiming();
      if (std::system(unpack.c_str()) != 0) state.SkipWithError("7zz failed");
    } else {
      state.PauseTiming();
      std::filesystem::remove(archive);
      state.ResumeTiming();
      if (std::system(pack.c_str()) != 0) state.SkipWithError("7zz failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  if (std::filesystem::exists(archive)) {
    state.counters["ratio"] = static_cast<double>(std::filesystem::file_size(archive)) /
                              static_cast<double>(data.size());
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK_CAPTURE(BM_Compress, zlib, engine::acaZLIB)->DenseRange(1, 9, 4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Decompress, zlib, engine::acaZLIB)->DenseRange(1, 9, 4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Compress, bzip2, engine::acaBZIP)->DenseRange(1, 9, 4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Decompress, bzip2, engine::acaBZIP)->DenseRange(1, 9, 4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Compress, ppm, engine::acaPPM)->DenseRange(1, 9)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Decompress, ppm, engine::acaPPM)->DenseRange(1, 9)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_PpmWholeStream, compress, false)->DenseRange(1, 9)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PpmWholeStream, decompress, true)->DenseRange(1, 9)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Peer7zPpmd, compress, false)->DenseRange(1, 9)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Peer7zPpmd, decompress, true)->DenseRange(1, 9)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
