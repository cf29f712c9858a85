// Value comparison throughput: the operation behind every index search and ORDER BY.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/platform/locale.h"
#include "engine/types/value_codec.h"
#include "engine/types/variant.h"
#include "tests/support/allocation_counter.h"

namespace engine {
namespace {

// Number of values each benchmark builds; the timed loop picks both operands by index modulo this
// count, so the values are reused cyclically.
constexpr int kValues = 1024;

// Compares pairs of linked variants over `buffers` (each `size` bytes) as `type`.
void RunCompare(benchmark::State& state, BaseFieldType type, const std::vector<uint8_t>& buffers,
                int32_t size, bool case_insensitive) {
  // The pin is made before the values are built and is held until the function returns, so every
  // compare in the timed loop runs with it in scope.
  locale::ScopedLocale pin("da_DK");
  std::vector<Variant> values(kValues);
  for (int i = 0; i < kValues; ++i) {
    // Value i covers bytes [i*size, (i+1)*size) of buffers, so buffers must hold kValues*size
    // bytes: the Ansi run passes 1024*21 = 21504.
    values[i].SetData(buffers.data() + static_cast<size_t>(i) * size, size, type, false);
  }
  // Read before the timed loop, so allocs/compare counts only the compares and not the setup.
  int64_t allocations_before = testing::AllocationCount();
  size_t i = 0;
  int64_t sink = 0;
  for (auto _ : state) {
    const Variant& l = values[i % kValues];
    // The right operand is chosen by (i*7+3) mod 1024: step 0 compares value 0 with value 3, step
    // 1 compares value 1 with value 10.
    const Variant& r = values[(i * 7 + 3) % kValues];
    // Summing the results into sink, which goes to DoNotOptimize, keeps the compares from being
    // dropped.
    sink += l.Compare(r, false, case_insensitive, false);
    ++i;
  }
  benchmark::DoNotOptimize(sink);
  state.counters["compares/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs/compare"] =
      static_cast<double>(testing::AllocationCount() - allocations_before) /
      static_cast<double>(state.iterations());
}

// Packs the values back to back, sizeof(T) bytes each, little-endian: 1024 int32 values become
// 4096 bytes.
template <typename T>
std::vector<uint8_t> Fixed(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  for (size_t i = 0; i < v.size(); ++i) StoreLE<T>(out.data() + i * sizeof(T), v[i]);
  return out;
}

void BM_CompareInt32(benchmark::State& state) {
  // Each benchmark uses its own fixed seed, so every run compares the same data.
  std::mt19937 rng(1);
  std::vector<int32_t> v(kValues);
  for (auto& x : v) x = static_cast<int32_t>(rng());
  RunCompare(state, bftSignedInt32, Fixed(v), 4, false);
}

void BM_CompareDouble(benchmark::State& state) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<double> v(kValues);
  for (auto& x : v) x = d(rng);
  RunCompare(state, bftDouble, Fixed(v), 8, false);
}

void BM_CompareDateTime(benchmark::State& state) {
  std::mt19937 rng(3);
  // Two int32 words per date-time, so Fixed yields 8 bytes per value, matching the size passed
  // below.
  std::vector<int32_t> v(kValues * 2);
  for (int i = 0; i < kValues; ++i) {
    v[2 * i] = 738000 + static_cast<int32_t>(rng() % 8);  // many equal dates
    v[2 * i + 1] = static_cast<int32_t>(rng() % 86400000);
  }
  RunCompare(state, bftDateTime, Fixed(v), 8, false);
}

// Random 20-character words of letters, with a shared prefix for a quarter of them.
std::vector<std::string> Words() {
  std::mt19937 rng(4);
  std::vector<std::string> words(kValues);
  for (auto& w : words) {
    for (int k = 0; k < 20; ++k) {
      // c is in [0, 52): below 26 it gives a lowercase letter, otherwise an uppercase one, so c =
      // 30 gives 'E'.
      int c = static_cast<int>(rng() % 52);
      w += static_cast<char>(c < 26 ? 'a' + c : 'A' + c - 26);
    }
    // About one word in four gets its first 12 characters replaced: the length stays 20, but
    // compares must read past a shared prefix.
    if (rng() % 4 == 0) w.replace(0, 12, "Velkorbasen_");
  }
  return words;
}

void BM_CompareAnsi20(benchmark::State& state) {
  std::vector<uint8_t> buffers;
  for (const std::string& w : Words()) {
    buffers.insert(buffers.end(), w.begin(), w.end());
    // Each word takes 20 bytes plus a NUL terminator, which is the 21-byte size passed below.
    buffers.push_back(0);
  }
  RunCompare(state, bftVarchar, buffers, 21, state.range(0) != 0);
}

void BM_CompareWide20(benchmark::State& state) {
  std::vector<uint8_t> buffers;
  for (const std::string& w : Words()) {
    // Each character becomes two bytes, low byte first, and a two-byte zero ends the word: 20*2 +
    // 2 = 42 bytes per value.
    for (char c : w) {
      buffers.push_back(static_cast<uint8_t>(c));
      buffers.push_back(0);
    }
    buffers.push_back(0);
    buffers.push_back(0);
  }
  RunCompare(state, bftWideVarchar, buffers, 42, state.range(0) != 0);
}

BENCHMARK(BM_CompareInt32);
BENCHMARK(BM_CompareDouble);
BENCHMARK(BM_CompareDateTime);
BENCHMARK(BM_CompareAnsi20)->Arg(0)->Arg(1)->ArgName("ignore_case");
BENCHMARK(BM_CompareWide20)->Arg(0)->Arg(1)->ArgName("ignore_case");

}  // namespace
}  // namespace engine
