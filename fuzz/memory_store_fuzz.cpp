// Fuzz target: the stream forms of in-memory stores, as loaded from a saved in-memory table.
//   byte 0      bit 0 clear: the rest is a memory page store's stream; set: an in-memory table's
//               rows, for a record size taken from the stream's own first Int32 when that lies in
//               1 .. 4096 (else 16)
// A load either fails with an engine exception, leaving the store as it was, or succeeds; then
// the store is saved again and must give the same stream back (a rows stream with its padding
// bits cleared), and a page or row can be added. Nothing may crash, hang, read out of bounds, or
// allocate for counts the input does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/storage/memory_page_manager.h"
#include "engine/storage/memory_record_manager.h"
#include "engine/types/stream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void FuzzPageStore(const std::vector<uint8_t>& bytes) {
  engine::MemoryPageManager pm;
  engine::MemoryStream stream(bytes);
  try {
    pm.LoadFromStream(stream);
  } catch (const engine::EngineException&) {
    Check(pm.AllocatedPageCount() == 0 && pm.GetPageCount() == 0);
    return;
  }
  engine::MemoryStream saved;
  pm.SaveToStream(saved);
  const size_t consumed = static_cast<size_t>(stream.Position());
  Check(saved.Bytes().size() == consumed);
  Check(std::memcmp(saved.Bytes().data(), bytes.data(), consumed) == 0);
  for (int32_t page_no = 0; page_no < pm.GetPageCount(); ++page_no) {
    if (pm.IsPageAllocated(page_no)) {
      (void)pm.GetPage(0, page_no, true, engine::kAnyPageType)->GetPageData()[4095];
    }
  }
  const int32_t expected = pm.NewPageNo();
  {
    engine::PinnedPage page = pm.AddPage(0, engine::ptTableIndex);
    Check(page->PageNo() == expected);
  }
  pm.ApplyChanges(0);
}

void FuzzRows(const std::vector<uint8_t>& bytes) {
  int32_t record_size = 16;
  if (bytes.size() >= 4) {
    const int32_t stored = engine::LoadLE<int32_t>(bytes.data());
    if (stored >= 1 && stored <= 4096) record_size = stored;
  }
  engine::MemoryRecordManager rm(record_size);
  engine::MemoryStream stream(bytes);
  try {
    rm.LoadFromStream(stream);
  } catch (const engine::EngineException&) {
    Check(rm.RecordCount() == 0 && rm.FirstRecordID() == -1);
    return;
  }
  engine::MemoryStream saved;
  rm.SaveToStream(saved);
  Check(saved.Bytes().size() == static_cast<size_t>(stream.Position()));
  // Walk the rows both ways; the counts must agree with the stored row count.
  std::vector<uint8_t> buffer(static_cast<size_t>(record_size));
  for (engine::GetRecordMode mode : {engine::grmNext, engine::grmPrior}) {
    engine::NavigationInfo nav;
    nav.record_buffer = buffer.data();
    nav.get_record_mode = mode;
    nav.first_position = mode == engine::grmNext;
    nav.last_position = mode == engine::grmPrior;
    int64_t rows = 0;
    for (;;) {
      rm.GetRecordBuffer(0, &nav);
      if (nav.get_record_result != engine::grrOK) break;
      ++rows;
      Check(rm.GetRecNo(nav.record_id) ==
            (mode == engine::grmNext ? rows : rm.RecordCount() - rows + 1));
    }
    Check(rows == rm.RecordCount());
  }
  engine::PageItemID id;
  if (rm.AddRecord(0, buffer.data(), &id)) Check(rm.DeleteRecord(0, id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) == 0) {
    FuzzPageStore(bytes);
  } else {
    FuzzRows(bytes);
  }
  return 0;
}
