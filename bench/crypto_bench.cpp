// Page encryption costs per algorithm. A page is encrypted or decrypted with a fresh key each
// time (the key hash and the cipher's key schedule run for every page transfer), so the figures
// that matter are the whole-call costs and the share of them that is key setup.
//
//   BM_EncryptPage / BM_DecryptPage: EncryptBuffer / DecryptBuffer of one page's data
//       (a 4096-byte page holds 4056 data bytes after its 40-byte header), key setup included.
//   BM_EncryptPageKeyed / BM_DecryptPageKeyed: the same bytes with a cipher whose key schedules
//       are already built: the chaining and block work alone.
//   BM_KeySetupEncrypt / BM_KeySetupDecrypt: a call on one block, i.e. key hash + the schedule
//       of that direction + one block.
//   Key-setup share of a page = 1 - Keyed / Page.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/crypto/buffer_encryption.h"
#include "engine/crypto/cipher.h"
#include "engine/crypto/crc32.h"

namespace {

constexpr std::size_t kPageDataSize = 4096 - 40;
constexpr const char* kPassword = "benchmark password";

std::vector<uint8_t> PageData() {
  std::vector<uint8_t> data(kPageDataSize);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
  return data;
}

engine::CryptoAlgorithm Algorithm(const benchmark::State& state) {
  return static_cast<engine::CryptoAlgorithm>(state.range(0));
}

void Label(benchmark::State& state) {
  state.SetLabel(engine::CryptoAlgorithmName(Algorithm(state)));
}

void BM_EncryptPage(benchmark::State& state) {
  std::vector<uint8_t> data = PageData();
  for (auto _ : state) {
    bool ok = engine::EncryptBuffer(Algorithm(state), data.data(), data.size(), kPassword);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  Label(state);
}

void BM_DecryptPage(benchmark::State& state) {
  std::vector<uint8_t> data = PageData();
  for (auto _ : state) {
    bool ok = engine::DecryptBuffer(Algorithm(state), data.data(), data.size(), kPassword);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  Label(state);
}

void BM_EncryptPageKeyed(benchmark::State& state) {
  std::vector<uint8_t> data = PageData();
  engine::Cipher cipher(Algorithm(state));
  cipher.InitKey(kPassword);
  cipher.EncodeBuffer(data.data(), data.size());  // builds the schedule outside the loop
  for (auto _ : state) {
    cipher.Done();
    cipher.EncodeBuffer(data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  Label(state);
}

void BM_DecryptPageKeyed(benchmark::State& state) {
  std::vector<uint8_t> data = PageData();
  engine::Cipher cipher(Algorithm(state));
  cipher.InitKey(kPassword);
  cipher.DecodeBuffer(data.data(), data.size());
  std::vector<uint8_t> one_block(cipher.BlockSize() + 1);
  cipher.DecodeBuffer(one_block.data(), one_block.size());  // a tail needs the other direction
  for (auto _ : state) {
    cipher.Done();
    cipher.DecodeBuffer(data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  Label(state);
}

void BM_KeySetupEncrypt(benchmark::State& state) {
  std::vector<uint8_t> block(engine::GetCipherInfo(Algorithm(state)).block_size);
  for (auto _ : state) {
    bool ok = engine::EncryptBuffer(Algorithm(state), block.data(), block.size(), kPassword);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_KeySetupDecrypt(benchmark::State& state) {
  std::vector<uint8_t> block(engine::GetCipherInfo(Algorithm(state)).block_size);
  for (auto _ : state) {
    bool ok = engine::DecryptBuffer(Algorithm(state), block.data(), block.size(), kPassword);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_Crc32Page(benchmark::State& state) {
  std::vector<uint8_t> data = PageData();
  for (auto _ : state) {
    uint32_t crc = engine::Crc32(data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_EncryptPage)->DenseRange(0, 7);
BENCHMARK(BM_DecryptPage)->DenseRange(0, 7);
BENCHMARK(BM_EncryptPageKeyed)->DenseRange(0, 7);
BENCHMARK(BM_DecryptPageKeyed)->DenseRange(0, 7);
BENCHMARK(BM_KeySetupEncrypt)->DenseRange(0, 7);
BENCHMARK(BM_KeySetupDecrypt)->DenseRange(0, 7);
BENCHMARK(BM_Crc32Page);

}  // namespace
