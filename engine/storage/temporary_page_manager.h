// TemporaryPageManager: the page store of temporary tables and of the temporary indexes of disk
// tables. It keeps its first pages in memory and the rest in one temporary file, so that large
// query results and indexes cannot exhaust memory.
//
// Pages are 4096 bytes with no page header (as MemoryPageManager's). Page numbers come from the
// manager's own allocation map: the lowest clear bit, else the number after the last one given.
// Pages 0 .. MaxMemoryPageCount() - 1 live in an inner MemoryPageManager (whose buffers the pages
// borrow); MaxMemoryPageCount() is a tenth of the free memory, in pages. Further pages live in one
// temporary file, named by the system with the prefix "DBT" in its temporary folder and created
// when the first such page is added; page n sits at byte offset n x 4096, and a file too short for
// a new page is enlarged to 1.5 times the size that page needs. File pages are owned buffers, read
// and written whole. The file is deleted when the manager is destroyed.
//
// File pages reach the file when their session commits (ApplyChanges): until then a session's
// changed pages stay in its dirty list in memory, as in every page cache, so a caller that builds
// a large structure (a temporary index) commits as it goes to keep within the memory share.
//
// With temporary files disabled every page lives in memory, however many there are. A file page
// asked for while there is no page file raises "Invalid pointer"; a page whose number is not
// allocated raises "Page allocation not released".
//
// File errors raise EngineException (kErrTemporaryFile) with the platform's text. Callers hold
// the owning table's critical section (see PageManager). The Env must outlive the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/page_manager.h"
#include "engine/platform/env.h"
#include "engine/storage/memory_page_manager.h"
#include "engine/storage/temporary_stream.h"

namespace engine {

class TemporaryPageManager : public PageManager {
 public:
  // The memory share is taken from env->AvailablePhysicalMemory().
  TemporaryPageManager(Env* env, bool disable_temp_files);
  // The memory share is taken from `free_memory` bytes of free memory.
  TemporaryPageManager(Env* env, bool disable_temp_files, uint64_t free_memory);
  ~TemporaryPageManager() override;

  // Pages held in memory for `free_memory` bytes of free memory: (free_memory div 10) div 4096.
  static int32_t MaxMemoryPageCountFor(uint64_t free_memory);

  int32_t GetPageCount() override { return last_allocated_page_no_ + 1; }
  void InternalAddPage(Page* page) override;
  void InternalRemovePage(int32_t page_no) override;
  bool InternalReadPage(Page* page) override;
  void InternalWritePage(Page* page) override;

  int32_t MaxMemoryPageCount() const { return max_memory_page_count_; }
  bool DisableTempFiles() const { return disable_temp_files_; }
  // Pages in use (in memory and in the file).
  int32_t AllocatedPageCount() const { return allocated_page_count_; }
  bool HasTempPageFile() const { return temp_page_file_ != nullptr; }
  // The page file's name, empty while there is none.
  std::string TempPageFileName() const;
  const MemoryPageManager& MemoryPages() const { return *memory_page_manager_; }

 protected:
  // Memory pages borrow their buffers; InternalReadPage gives file pages an owned one.
  bool ReadsIntoOwnBuffer() const override { return false; }

 private:
  bool IsMemoryPage(int32_t page_no) const {
    return disable_temp_files_ || page_no < max_memory_page_count_;
  }
  bool IsPageAllocated(int32_t page_no) const;
  // The page file (created on first need).
  FileStream& TempPageFile();
  // The page file, or "Invalid pointer" when there is none.
  FileStream& ExistingTempPageFile();

  Env* env_;
  std::vector<uint8_t> allocated_page_map_;
  int32_t allocated_page_count_ = 0;
  int32_t last_allocated_page_no_ = -1;
  int32_t lowest_free_hint_ = 0;  // no clear bit below this one
  std::unique_ptr<FileStream> temp_page_file_;
  int32_t max_memory_page_count_;
  std::unique_ptr<MemoryPageManager> memory_page_manager_;
  bool disable_temp_files_;
};

}  // namespace engine
