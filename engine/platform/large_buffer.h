// LargeBuffer: a block of memory taken straight from the operating system for a large working
// area that is read and written at random, such as a coder's model heap.
//
// The memory reads as zero until written, and pages are supplied on first touch, so an area that
// is only partly used costs only what is touched. With `prefer_large_pages` the system is asked to
// back the area with large pages (on Linux, transparent huge pages, 2 MiB): for a heap of several
// megabytes touched at random this saves most of the address translation misses, at the price of
// clearing a whole large page on its first touch, which is why small jobs should not ask for it.
// The request is a hint; without large pages the buffer works the same.
//
// The buffer owns its mapping and releases it when destroyed; it can be moved, not copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer() { Release(); }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;

  // Replaces the buffer with `size` zero bytes. Returns false, leaving the buffer empty, when the
  // memory cannot be had.
  bool Allocate(size_t size, bool prefer_large_pages);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Release();

  void* map_ = nullptr;  // the whole mapping, which may start before data_ for alignment
  size_t map_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace engine
