// Fuzz target: inserts and deletes in a B+-tree whose pages come from damaged input. The input:
//   byte 0      the root page (modulo the pages, from 1)
//   byte 1      the number of changes (at most 48)
//   then        3 bytes per change: bit 0 of the first set deletes, clear inserts, and its other
//               bits are the entry's slot; the next two the key (int16, widened to the int32 key)
//   then        pages of 256 bytes (page 1, 2, ...; at most 64): a 40-byte header and the data.
//               A page's type is its header's type when that is a multiple of 4 up to 12, else
//               ptTableIndex, so most pages are index pages.
// The key is one int32 column (5 bytes with the NULL flag), the reference a record identifier
// (6 bytes): a leaf holds 18 entries, a node 22. The entry of (key k, slot s) refers to record
// (k + 70000, s). Each change is committed when it succeeds and rolled back when it raises.
// Failures must be engine exceptions; nothing may crash, hang, or read or write out of bounds.
// A tree that passes its integrity check before a change must take the change without an
// exception (a page of its own, a key it can hold), pass the check after it, and hold exactly
// the entries it held plus the one inserted or minus the one deleted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/key_ref.h"
#include "engine/pager/page_manager.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"

namespace {

constexpr uint16_t kFuzzPageSize = 256;
constexpr size_t kMaxInputPages = 64;
constexpr size_t kMaxPages = 1024;  // input pages and those the changes add
constexpr int kMaxChanges = 48;
constexpr int32_t kSession = 0;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// A file of pages held in memory: the input's pages, then the pages the changes add. Committed
// pages are written back; a removed page reads as unreadable.
class FuzzPageManager : public engine::PageManager {
 public:
  explicit FuzzPageManager(std::vector<std::vector<uint8_t>> pages)
      : PageManager(kFuzzPageSize, engine::kPageHeaderSize, 16), pages_(std::move(pages)) {
    removed_.assign(pages_.size(), false);
    page_count_ = static_cast<int32_t>(pages_.size());
  }
  void InternalAddPage(engine::Page* page) override {
    if (pages_.size() >= kMaxPages) {
      page->SetPageNo(-1);
      return;
    }
    pages_.emplace_back(kFuzzPageSize, 0);
    removed_.push_back(false);
    page_count_ = static_cast<int32_t>(pages_.size());
    page->SetPageNo(page_count_ - 1);
  }
  void InternalRemovePage(int32_t page_no) override {
    if (page_no >= 0 && page_no < page_count_) removed_[static_cast<size_t>(page_no)] = true;
  }
  bool InternalReadPage(engine::Page* page) override {
    const int32_t no = page->PageNo();
    if (no < 0 || no >= page_count_ || removed_[static_cast<size_t>(no)]) return false;
    std::memcpy(page->PageBuffer(), pages_[static_cast<size_t>(no)].data(), kFuzzPageSize);
    return true;
  }
  void InternalWritePage(engine::Page* page) override {
    const int32_t no = page->PageNo();
    Check(no >= 0 && no < page_count_);
    std::memcpy(pages_[static_cast<size_t>(no)].data(), page->PageBuffer(), kFuzzPageSize);
  }

 private:
  std::vector<std::vector<uint8_t>> pages_;
  std::vector<bool> removed_;
};

using Entry = std::vector<uint8_t>;  // key, then reference

// The tree's entries when it passes its integrity check; false when it does not.
bool SoundEntries(engine::BTree& tree, std::multiset<Entry>* entries) {
  entries->clear();
  try {
    tree.CheckIntegrity(kSession);
    tree.ForEachEntry(kSession, [&](const uint8_t* key, const uint8_t* reference) {
      Entry e(key, key + 5);
      e.insert(e.end(), reference, reference + 6);
      entries->insert(std::move(e));
      return true;
    });
  } catch (const engine::EngineException&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine;
  if (size < 2) return 0;
  const int changes = std::min<int>(data[1], kMaxChanges);
  const size_t pages_at = 2 + static_cast<size_t>(changes) * 3;
  if (size <= pages_at) return 0;
  std::vector<std::vector<uint8_t>> pages(1, std::vector<uint8_t>(kFuzzPageSize, 0));
  for (size_t at = pages_at; at < size && pages.size() <= kMaxInputPages; at += kFuzzPageSize) {
    std::vector<uint8_t> page(kFuzzPageSize, 0);
    std::memcpy(page.data(), data + at, std::min<size_t>(kFuzzPageSize, size - at));
    const uint16_t type = LoadLE<uint16_t>(page.data() + DiskPageHeader::kOffsetPageType);
    if (type % 4 != 0 || type > ptTableIndex) {
      StoreLE<uint16_t>(page.data() + DiskPageHeader::kOffsetPageType, ptTableIndex);
    }
    pages.push_back(std::move(page));
  }
  const int32_t root = 1 + static_cast<int32_t>(data[0] % (pages.size() - 1));

  FuzzPageManager pm(std::move(pages));
  RecordKeyRef key_ref;
  key_ref.AssignColumns(
      {{.field_no = 0, .memory_offset = 1, .memory_data_size = 4, .data_type = bftSignedInt32}});
  BTree tree(&pm, &key_ref, root);

  std::multiset<Entry> before;
  bool sound = SoundEntries(tree, &before);
  for (int i = 0; i < changes; ++i) {
    const uint8_t* change = data + 2 + i * 3;
    const bool remove = (change[0] & 1) != 0;
    uint8_t key[5] = {0};
    StoreLE<int32_t>(key + 1, LoadLE<int16_t>(change + 1));
    uint8_t reference[6];
    StoreRecordReference(reference,
                         PageItemID{LoadLE<int16_t>(change + 1) + 70000,
                                    static_cast<uint16_t>(change[0] >> 1)});
    Entry entry(key, key + 5);
    entry.insert(entry.end(), reference, reference + 6);
    // A sound tree never holds one entry twice; the table layer never inserts an entry it holds.
    if (!remove && sound && before.count(entry) != 0) continue;
    bool removed = false;
    try {
      if (remove) {
        removed = tree.Delete(kSession, key, reference);
      } else {
        tree.Insert(kSession, key, reference);
      }
      pm.ApplyChanges(kSession);
    } catch (const EngineException&) {
      Check(!sound);
      pm.CancelChanges(kSession);
      continue;
    }
    std::multiset<Entry> after;
    const bool sound_after = SoundEntries(tree, &after);
    if (sound) {
      Check(sound_after);
      std::multiset<Entry> expected = before;
      if (!remove) {
        expected.insert(entry);
      } else if (removed) {
        const auto it = expected.find(entry);
        Check(it != expected.end());
        expected.erase(it);
      } else {
        Check(before.count(entry) == 0);
      }
      Check(after == expected);
    }
    sound = sound_after;
    before = std::move(after);
  }
  return 0;
}
