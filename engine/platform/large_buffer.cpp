#include "engine/platform/large_buffer.h"

#include <sys/mman.h>

#include <utility>

namespace engine {
namespace {

constexpr size_t kLargePageSize = size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void LargeBuffer::Release() {
  if (map_ != nullptr) munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  data_ = nullptr;
  size_ = 0;
}

bool LargeBuffer::Allocate(size_t size, bool prefer_large_pages) {
  Release();
  if (size == 0) return true;
  // Large pages need an aligned start: map one large page more than asked and start at the first
  // boundary inside. The unused head and tail are address space only, never touched.
  const size_t slack = prefer_large_pages ? kLargePageSize : 0;
  if (size > SIZE_MAX - slack) return false;
  void* map =
      mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  map_ = map;
  map_size_ = size + slack;
  uintptr_t start = reinterpret_cast<uintptr_t>(map);
  if (prefer_large_pages) {
    start = (start + kLargePageSize - 1) & ~(uintptr_t{kLargePageSize} - 1);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);  // a hint: failure is harmless
#endif
  }
  data_ = reinterpret_cast<uint8_t*>(start);
  size_ = size;
  return true;
}

}  // namespace engine
