/*
 * Keeps one bit per row in 64-bit words, with a running count of set bits. Record numbers map to
 * bits by counting the set bits before a bit (RankOf), and back by finding the n-th set bit
 * (NthSetBit). Every change goes through SetBit, which keeps set_count_ exact. Bits at or past
 * bit_count_ stay zero, which the popcounts rely on.
 */
#include "engine/storage/record_bitmap.h"

#include <bit>

namespace engine {

void RecordBitmap::Reset(bool index_based) {
  Clear();
  table_state_ = records_->TableState();
  index_based_ = index_based;
}

void RecordBitmap::Clear() {
  words_.clear();
  bit_count_ = 0;
  set_count_ = 0;
  active_ = false;
}

// A negative size counts as 0. Shrinking first clears the dropped bits through SetBit, so
// set_count_ loses them and the kept last word has no stray high bits; growing only appends zero
// words.
void RecordBitmap::SetSize(int64_t bit_count) {
  if (bit_count < 0) bit_count = 0;
  if (bit_count < bit_count_) {
    // Bits cut off no longer count; the tail of the last word is cleared.
    for (int64_t b = bit_count; b < bit_count_; ++b) SetBit(b, false);
  }
  words_.resize(static_cast<size_t>((bit_count + 63) / 64), 0);
  bit_count_ = bit_count;
}

void RecordBitmap::SetAllBits() {
  for (auto& w : words_) w = ~uint64_t{0};
  // Masks the last partial word so bits past the end stay clear: with 70 bits, word 1 becomes (1
  // << 6) - 1, giving 64 + 6 = 70 set bits. An empty bitmap has no word and skips this.
  if (bit_count_ % 64 != 0) words_.back() = (uint64_t{1} << (bit_count_ % 64)) - 1;
  set_count_ = bit_count_;
}

bool RecordBitmap::TestBit(int64_t bit) const {
  if (bit < 0 || bit >= bit_count_) return false;
  return (words_[static_cast<size_t>(bit / 64)] >> (bit % 64)) & 1u;
}

// Clearing past the end does nothing, while setting past the end grows the bitmap. The count moves
// only when the bit actually flips, so a repeated show or hide counts once.
void RecordBitmap::SetBit(int64_t bit, bool value) {
  if (bit < 0) return;
  if (bit >= bit_count_) {
    if (!value) return;
    SetSize(bit + 1);
  }
  uint64_t& word = words_[static_cast<size_t>(bit / 64)];
  const uint64_t mask = uint64_t{1} << (bit % 64);
  if (((word & mask) != 0) == value) return;
  word ^= mask;
  set_count_ += value ? 1 : -1;
}

// Counts the set bits below `bit` whether or not `bit` itself is set: with bits 2, 5 and 70 set,
// RankOf(70) is 2 + 0 + 1 = 3.
int64_t RecordBitmap::RankOf(int64_t bit) const {
  if (bit < 0 || bit >= bit_count_) return -1;
  int64_t rank = 0;
  const size_t word = static_cast<size_t>(bit / 64);
  for (size_t i = 0; i < word; ++i) rank += std::popcount(words_[i]);
  const uint64_t below = (uint64_t{1} << (bit % 64)) - 1;
  rank += std::popcount(words_[word] & below);
  return rank + 1;
}

bool RecordBitmap::NthSetBit(int64_t rec_no, int64_t* bit) const {
  if (rec_no < 1 || rec_no > set_count_) return false;
  int64_t remaining = rec_no;
  for (size_t i = 0; i < words_.size(); ++i) {
    const int64_t count = std::popcount(words_[i]);
    if (remaining > count) {
      remaining -= count;
      continue;
    }
    // Clears the word's lowest set bit remaining - 1 times: for 0b101100 with remaining 2 it
    // becomes 0b101000, whose trailing zero count 3 is the bit.
    uint64_t w = words_[i];
    for (int64_t k = 1; k < remaining; ++k) w &= w - 1;  // drop the lower set bits
    *bit = static_cast<int64_t>(i) * 64 + std::countr_zero(w);
    return true;
  }
  return false;
}

int64_t RecordBitmap::GetRecNoByRecordID(const PageItemID& record_id) const {
  return RankOf(records_->RecordIDToBitNo(record_id));
}

int64_t RecordBitmap::GetRecNoByIndexPos(int64_t index_pos) const { return RankOf(index_pos); }

bool RecordBitmap::GetRecordIDByRecNo(int64_t rec_no, PageItemID* record_id) const {
  int64_t bit = 0;
  if (!NthSetBit(rec_no, &bit)) return false;
  *record_id = records_->BitNoToRecordID(bit);
  return true;
}

bool RecordBitmap::GetIndexPosByRecNo(int64_t rec_no, int64_t* index_pos) const {
  return NthSetBit(rec_no, index_pos);
}

bool RecordBitmap::IsRecordVisible(const PageItemID& record_id) const {
  return TestBit(records_->RecordIDToBitNo(record_id));
}

bool RecordBitmap::IsIndexPosVisible(int64_t index_pos) const { return TestBit(index_pos); }

void RecordBitmap::ShowRecord(const PageItemID& record_id) {
  // An index-based bitmap's bits are index positions, not record bits, so it is emptied and made
  // inactive instead.
  if (index_based_) {
    Clear();
    return;
  }
  SetBit(records_->RecordIDToBitNo(record_id), true);
}

void RecordBitmap::HideRecord(const PageItemID& record_id) {
  if (index_based_) {
    Clear();
    return;
  }
  SetBit(records_->RecordIDToBitNo(record_id), false);
}

void RecordBitmap::ShowIndexPos(int64_t index_pos) { SetBit(index_pos, true); }
void RecordBitmap::HideIndexPos(int64_t index_pos) { SetBit(index_pos, false); }

bool RecordBitmap::FindRecord(bool restart, bool go_forward, int64_t* current) const {
  if (go_forward) {
    // A *current below -1 starts from bit 0. At an empty word, adding 63 and then the loop's
    // increment lands on the next word's first bit.
    for (int64_t b = restart ? 0 : (*current < -1 ? 0 : *current + 1); b < bit_count_; ++b) {
      // Whole empty words are stepped over.
      if (b % 64 == 0 && words_[static_cast<size_t>(b / 64)] == 0) {
        b += 63;
        continue;
      }
      if (TestBit(b)) {
        *current = b;
        return true;
      }
    }
  } else {
    // Starts one below *current capped at bit_count_, so a position past the end begins at the
    // last bit.
    for (int64_t b = restart ? bit_count_ - 1 : (*current > bit_count_ ? bit_count_ : *current) - 1;
         b >= 0; --b) {
      if (TestBit(b)) {
        *current = b;
        return true;
      }
    }
  }
  return false;
}

}  // namespace engine
