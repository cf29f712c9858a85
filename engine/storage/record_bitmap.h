// RecordBitmap: the set of rows a cursor's view shows, one bit per row.
//
// A bitmap that is not index-based numbers rows by their record bit (the record manager's
// RecordIDToBitNo: page number x slots per page + slot for disk tables); an index-based one
// numbers them by packed positions in the cursor's index, which the index supplies. Record
// numbers over a bitmap are 1-based ranks among its set bits.
//
// The bitmap remembers the table's change counter (TableState) of its last reset; it is
// outdated when the table's counter moved since. Active means it holds the complete view and
// navigation, counting and record numbers may use it; building and activating it is the
// record views' business.
//
// Ownership: a cursor owns its bitmap; the record manager outlives it. Callers hold the table's
// critical section.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/storage/base_record_manager.h"

namespace engine {

class RecordBitmap {
 public:
  explicit RecordBitmap(const BaseRecordManager* records) : records_(records) {}

  // Bits in the bitmap; set bits.
  int64_t Size() const { return bit_count_; }
  int64_t RecordCount() const { return set_count_; }

  bool Active() const { return active_; }
  void SetActive(bool active) { active_ = active; }
  bool IndexBased() const { return index_based_; }
  int32_t TableState() const { return table_state_; }
  // Stamps the bitmap with a change counter (a delete that kept it up to date).
  void SetTableState(int32_t table_state) { table_state_ = table_state; }
  bool Outdated() const { return table_state_ != records_->TableState(); }

  // Clears the bitmap (inactive, no bits), stamps it with the table's counter and makes it
  // index-based or not.
  void Reset(bool index_based);
  // Inactive, size 0.
  void Clear();
  // Resizes to `bit_count` bits; new bits are clear.
  void SetSize(int64_t bit_count);
  void SetAllBits();

  // 1-based rank of the bit among the set bits (the set bits before it, plus one); -1 when the
  // bit lies beyond the bitmap.
  int64_t GetRecNoByRecordID(const PageItemID& record_id) const;
  int64_t GetRecNoByIndexPos(int64_t index_pos) const;
  // The bit of the `rec_no`-th set bit (1-based); false when there are fewer set bits.
  bool GetRecordIDByRecNo(int64_t rec_no, PageItemID* record_id) const;
  bool GetIndexPosByRecNo(int64_t rec_no, int64_t* index_pos) const;

  bool IsRecordVisible(const PageItemID& record_id) const;
  bool IsIndexPosVisible(int64_t index_pos) const;
  // Set / clear the row's bit, growing the bitmap as needed. By identifier on an index-based
  // bitmap, whose bits are not record bits, they clear the whole bitmap instead.
  void ShowRecord(const PageItemID& record_id);
  void HideRecord(const PageItemID& record_id);
  void ShowIndexPos(int64_t index_pos);
  void HideIndexPos(int64_t index_pos);

  // The next set bit after `*current` (forward) or before it (backward); with `restart` the
  // first set bit from bit 0 up or from the last bit down. True and `*current` updated when one
  // is found.
  bool FindRecord(bool restart, bool go_forward, int64_t* current) const;

 private:
  bool TestBit(int64_t bit) const;
  void SetBit(int64_t bit, bool value);
  int64_t RankOf(int64_t bit) const;
  bool NthSetBit(int64_t rec_no, int64_t* bit) const;

  const BaseRecordManager* records_;
  std::vector<uint64_t> words_;
  int64_t bit_count_ = 0;
  int64_t set_count_ = 0;
  bool active_ = false;
  bool index_based_ = false;
  int32_t table_state_ = 0;
};

}  // namespace engine
