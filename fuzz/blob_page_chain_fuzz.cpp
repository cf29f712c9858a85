// Fuzz target: BLOB values read from damaged pages. The input is a small file of BLOB pages and a
// reference to one value in it:
//   byte 0      bits 0-1: the codec of the value (none, zlib, bzip2); bit 2: delete it too
//   bytes 1-2   the reference's item number (0xFFFF: large; 255: the ambiguous form)
//   byte 3      the reference's page number (modulo the pages, from 1)
//   then        pages of 256 bytes (page 1, 2, ...; at most 64): a 40-byte header and the data.
//               A page's type is its header's type when that is a multiple of 4 below 12, else
//               ptTableBlob, so most pages are BLOB pages.
// The value is read (small entry, large chain, or by the rule for item 255), decompressed through
// a compressed stream, and with bit 2 deleted. Failures must be engine exceptions; nothing may
// crash, hang, read out of bounds or allocate beyond the file, and a delete may schedule only
// distinct BLOB pages of the file for removal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/pager/page_manager.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/disk_blob_manager.h"
#include "engine/types/stream.h"

namespace {

constexpr uint16_t kFuzzPageSize = 256;
constexpr size_t kMaxPages = 64;

// A read-only file of pages held in memory.
class FuzzPageManager : public engine::PageManager {
 public:
  explicit FuzzPageManager(std::vector<std::vector<uint8_t>> pages)
      : PageManager(kFuzzPageSize, engine::kPageHeaderSize, 16), pages_(std::move(pages)) {
    page_count_ = static_cast<int32_t>(pages_.size());
  }
  void InternalAddPage(engine::Page* page) override { page->SetPageNo(-1); }
  void InternalRemovePage(int32_t) override {}
  bool InternalReadPage(engine::Page* page) override {
    const int32_t no = page->PageNo();
    if (no < 0 || no >= page_count_) return false;
    std::memcpy(page->PageBuffer(), pages_[static_cast<size_t>(no)].data(), kFuzzPageSize);
    return true;
  }
  void InternalWritePage(engine::Page*) override {}
  uint16_t TypeOf(int32_t page_no) const {
    return engine::LoadLE<uint16_t>(pages_[static_cast<size_t>(page_no)].data() +
                                    engine::DiskPageHeader::kOffsetPageType);
  }

 private:
  std::vector<std::vector<uint8_t>> pages_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine;
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  const uint16_t item = LoadLE<uint16_t>(data + 1);
  std::vector<std::vector<uint8_t>> pages(1, std::vector<uint8_t>(kFuzzPageSize, 0));
  for (size_t at = 4; at < size && pages.size() <= kMaxPages; at += kFuzzPageSize) {
    std::vector<uint8_t> page(kFuzzPageSize, 0);
    std::memcpy(page.data(), data + at, std::min<size_t>(kFuzzPageSize, size - at));
    const uint16_t type = LoadLE<uint16_t>(page.data() + DiskPageHeader::kOffsetPageType);
    if (type % 4 != 0 || type >= 12) {
      StoreLE<uint16_t>(page.data() + DiskPageHeader::kOffsetPageType, ptTableBlob);
    }
    pages.push_back(std::move(page));
  }
  if (pages.size() < 2) return 0;
  const int32_t page_no = 1 + static_cast<int32_t>(data[3] % (pages.size() - 1));

  FuzzPageManager pm(std::move(pages));
  BaseFieldManager fields;
  FieldDef* def = fields.FieldDefs().AddCreated();
  def->SetName("Data");
  def->SetFieldDefDataType(aftBlob, 0);
  fields.RecalcFieldOffsets();
  const int32_t session = 0;
  {
    DiskBlobManager blobs(&pm, nullptr, &fields, 1);
    const PageItemID reference{page_no, item};
    DiskBlobCache entry;
    bool loaded = false;
    try {
      loaded = blobs.LoadValue(session, reference, &entry);
    } catch (const EngineException&) {
    }
    // Nothing beyond the file is ever gathered.
    if (entry.blob_data.size() > static_cast<size_t>(pm.GetPageCount()) * kFuzzPageSize) {
      __builtin_trap();
    }
    if (loaded) {
      try {
        MemoryStream under(entry.blob_data);
        BlobDescriptor d;
        d.block_size = 4096;
        d.num_blocks = entry.num_blocks;
        d.uncompressed_size = entry.uncompressed_size;
        d.compression_algorithm = static_cast<uint8_t>(flags & 3) % 3;
        d.compression_mode = 1;
        CompressedBlobStream value(&under, false, false, d);
        std::vector<uint8_t> buffer(4096);
        while (value.Read(buffer.data(), static_cast<int64_t>(buffer.size())) > 0) {
        }
      } catch (const EngineException&) {
      }
    }
    if ((flags & 4) != 0) {
      try {
        blobs.RemoveValue(session, reference);
      } catch (const EngineException&) {
      }
      const SessionPageInfo* info = pm.FindSessionInfo(session);
      if (info != nullptr) {
        std::set<int32_t> removed;
        for (int32_t p : info->removed_page_numbers) {
          if (p < 1 || p >= pm.GetPageCount() || pm.TypeOf(p) != ptTableBlob ||
              !removed.insert(p).second) {
            __builtin_trap();
          }
        }
      }
    }
  }
  return 0;
}
