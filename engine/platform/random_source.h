// The pseudo-random numbers behind Env::Random and Env::RandomBytes of the Env implementations:
// a Mersenne Twister guarded by its own mutex, so it is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>

namespace engine {

class RandomSource {
 public:
  explicit RandomSource(uint32_t seed) : rng_(seed) {}
  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;

  // A uniformly distributed value in [0, range); 0 when range is 0.
  uint32_t Uniform(uint32_t range) {
    if (range == 0) return 0;
    std::lock_guard<std::mutex> g(mu_);
    return std::uniform_int_distribution<uint32_t>(0, range - 1)(rng_);
  }

  // Fills buf with n bytes, each the low byte of one draw.
  void Fill(void* buf, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    auto* p = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng_() & 0xFF);
  }

 private:
  std::mutex mu_;
  std::mt19937 rng_;
};

}  // namespace engine
