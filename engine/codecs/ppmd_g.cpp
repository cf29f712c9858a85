#include "engine/codecs/ppmd_g.h"

#include <cstring>
#include <memory>
#include <new>

namespace engine {
namespace {

// ---- model constants (they shape the coded format: do not change) ----
constexpr int kMaxO = 64;
constexpr int kIntBits = 7;
constexpr int kPeriodBits = 7;
constexpr int kTotBits = kIntBits + kPeriodBits;
constexpr uint32_t kInterval = 1u << kIntBits;
constexpr uint32_t kBinScale = 1u << kTotBits;
constexpr uint32_t kMaxFreq = 124;
constexpr uint32_t kUnitSize = 12;
constexpr int kNumIndexes = 4 + 4 + 4 + 26;
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;

constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                     0x64A1, 0x5ABC, 0x6BCA, 0x6051};
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct Tables {
  uint8_t indx2units[kNumIndexes];
  uint8_t units2indx[128];
  uint8_t ns2indx[256];
  uint8_t ns2bs_indx[256];
  uint8_t hb2flag[256];
  Tables() {
    int i = 0, k = 0;
    for (; i < 4; ++i) indx2units[i] = static_cast<uint8_t>(1 + i);
    for (k = 6; i < 8; ++i, k += 2) indx2units[i] = static_cast<uint8_t>(k);
    for (k = 15; i < 12; ++i, k += 3) indx2units[i] = static_cast<uint8_t>(k);
    for (k = 28; i < kNumIndexes; ++i, k += 4) indx2units[i] = static_cast<uint8_t>(k);
    for (k = 0, i = 0; i < 128; ++i) {
      k += (indx2units[k] < i + 1);
      units2indx[i] = static_cast<uint8_t>(k);
    }
    ns2bs_indx[0] = 0;
    ns2bs_indx[1] = 2;
    for (i = 2; i < 11; ++i) ns2bs_indx[i] = 4;
    for (; i < 256; ++i) ns2bs_indx[i] = 6;
    for (i = 0; i < 3; ++i) ns2indx[i] = static_cast<uint8_t>(i);
    int m = i, step = 1;
    k = 1;
    for (; i < 256; ++i) {
      ns2indx[i] = static_cast<uint8_t>(m);
      if (--k == 0) {
        k = ++step;
        ++m;
      }
    }
    for (i = 0; i < 256; ++i) hb2flag[i] = i < 0x40 ? 0 : 8;
  }
};
const Tables kTables;

struct See2 {
  uint16_t summ;
  uint8_t shift;
  uint8_t count;
  uint32_t Mean() {
    uint32_t r = static_cast<uint32_t>(summ >> shift);
    summ = static_cast<uint16_t>(summ - r);
    return r + (r == 0);
  }
  void Update() {
    if (shift < kPeriodBits && --count == 0) {
      summ = static_cast<uint16_t>(summ * 2);
      count = static_cast<uint8_t>(3 << shift++);
    }
  }
};

// Offsets into the heap; 0 is "none".
using Ref = uint32_t;

// ---- range coder ----
class RangeEncoder {
 public:
  RangeEncoder(std::vector<uint8_t>* out, size_t limit) : out_(out), limit_(limit) {}
  bool Encode(uint32_t cum, uint32_t freq, uint32_t total) {
    range_ /= total;
    if (range_ == 0) return false;
    low_ += cum * range_;
    range_ *= freq;
    return true;
  }
  void EncodeBin(uint32_t cum, uint32_t freq) {
    range_ >>= kTotBits;
    low_ += cum * range_;
    range_ *= freq;
  }
  void Normalize() {
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBot) break;
        range_ = (0u - low_) & (kBot - 1);
      }
      Put(static_cast<uint8_t>(low_ >> 24));
      low_ <<= 8;
      range_ <<= 8;
    }
  }
  void Flush() {
    for (int i = 0; i < 4; ++i) {
      Put(static_cast<uint8_t>(low_ >> 24));
      low_ <<= 8;
    }
  }
  bool overflow() const { return overflow_; }

 private:
  void Put(uint8_t b) {
    if (limit_ != 0 && written_ >= limit_) {
      overflow_ = true;
      return;
    }
    out_->push_back(b);
    ++written_;
  }
  std::vector<uint8_t>* out_;
  size_t limit_;
  size_t written_ = 0;
  bool overflow_ = false;
  uint32_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
};

class RangeDecoder {
 public:
  RangeDecoder(const uint8_t* in, size_t size) : in_(in), end_(in + size) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | Next();
  }
  // Returns false when the count lies outside the total (corrupt input).
  bool GetCount(uint32_t total, uint32_t* count) {
    range_ /= total;
    if (range_ == 0) return false;
    *count = (code_ - low_) / range_;
    return *count < total;
  }
  uint32_t GetBinCount() {
    range_ >>= kTotBits;
    return (code_ - low_) / range_;
  }
  void Decode(uint32_t cum, uint32_t freq) {
    low_ += cum * range_;
    range_ *= freq;
  }
  void Normalize() {
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBot) break;
        range_ = (0u - low_) & (kBot - 1);
      }
      code_ = (code_ << 8) | Next();
      low_ <<= 8;
      range_ <<= 8;
    }
  }

 private:
  uint32_t Next() { return in_ < end_ ? *in_++ : 0u; }
  const uint8_t* in_;
  const uint8_t* end_;
  uint32_t low_ = 0;
  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
};

// ---- the model ----
class Model {
 public:
  bool Allocate(int order, uint32_t memory) {
    max_order_ = order;
    size_ = memory;
    // One spare unit at the end keeps the free-block merge from running off the heap.
    heap_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(memory) + 2 * kUnitSize]);
    if (!heap_) return false;
    b_ = heap_.get();
    return true;
  }

  void Restart();

  // Encoder side: codes `c` (or, with c < 0, the end marker). Returns false on coder failure.
  bool EncodeSymbol(RangeEncoder* rc, int c, bool* ended);
  // Decoder side: the decoded symbol, or -1 (end marker / corrupt input).
  int DecodeSymbol(RangeDecoder* rc);

 private:
  // -- raw record access (host layout in memory; the heap never leaves the process) --
  uint16_t U16(Ref p) const {
    uint16_t v;
    std::memcpy(&v, b_ + p, 2);
    return v;
  }
  void SetU16(Ref p, uint32_t v) {
    const uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(b_ + p, &x, 2);
  }
  uint32_t U32(Ref p) const {
    uint32_t v;
    std::memcpy(&v, b_ + p, 4);
    return v;
  }
  void SetU32(Ref p, uint32_t v) { std::memcpy(b_ + p, &v, 4); }

  // Context (12 bytes): NumStats u16, SummFreq u16, Stats u32, Suffix u32. A context with one
  // symbol keeps that state inline at offset 2 (Symbol, Freq, Successor).
  uint32_t NumStats(Ref c) const { return U16(c); }
  void SetNumStats(Ref c, uint32_t v) { SetU16(c, v); }
  uint32_t SummFreq(Ref c) const { return U16(c + 2); }
  void SetSummFreq(Ref c, uint32_t v) { SetU16(c + 2, v); }
  Ref Stats(Ref c) const { return U32(c + 4); }
  void SetStats(Ref c, Ref v) { SetU32(c + 4, v); }
  Ref Suffix(Ref c) const { return U32(c + 8); }
  void SetSuffix(Ref c, Ref v) { SetU32(c + 8, v); }
  static Ref OneState(Ref c) { return c + 2; }

  // State (6 bytes): Symbol u8, Freq u8, Successor u32.
  uint8_t Sym(Ref s) const { return b_[s]; }
  uint32_t Freq(Ref s) const { return b_[s + 1]; }
  void SetFreq(Ref s, uint32_t f) { b_[s + 1] = static_cast<uint8_t>(f); }
  Ref Succ(Ref s) const { return U32(s + 2); }
  void SetSucc(Ref s, Ref v) { SetU32(s + 2, v); }
  void CopyState(Ref dst, Ref src) { std::memmove(b_ + dst, b_ + src, 6); }
  void SwapStates(Ref a, Ref b) {
    uint8_t t[6];
    std::memcpy(t, b_ + a, 6);
    std::memcpy(b_ + a, b_ + b, 6);
    std::memcpy(b_ + b, t, 6);
  }

  // -- sub-allocator --
  static uint32_t U2B(uint32_t nu) { return nu * kUnitSize; }
  void InitSubAllocator();
  void InsertNode(Ref p, int indx) {
    SetU32(p + 4, free_list_[indx]);
    free_list_[indx] = p;
  }
  Ref RemoveNode(int indx) {
    Ref p = free_list_[indx];
    free_list_[indx] = U32(p + 4);
    return p;
  }
  void SplitBlock(Ref p, int old_indx, int new_indx);
  void GlueFreeBlocks();
  Ref AllocUnitsRare(int indx);
  Ref AllocUnits(uint32_t nu);
  Ref AllocContext();
  Ref ExpandUnits(Ref old, uint32_t old_nu);
  Ref ShrinkUnits(Ref old, uint32_t old_nu, uint32_t new_nu);
  void FreeUnits(Ref p, uint32_t nu) { InsertNode(p, kTables.units2indx[nu - 1]); }

  // -- model operations --
  Ref CreateChild(Ref ctx, Ref state, const uint8_t first[6]);
  Ref CreateSuccessors(bool skip, Ref p1);
  bool UpdateModel();
  void Rescale();
  uint16_t* BinSumm();
  See2* MakeEscFreq2(uint32_t diff, uint32_t* scale);
  void Update1(Ref s);
  void Update1First(Ref s);
  void Update2(Ref s);
  void UpdateBin(Ref s);
  void ClearMask() {
    esc_count_ = 1;
    std::memset(char_mask_, 0, sizeof(char_mask_));
  }
  void AfterSymbol();

  std::unique_ptr<uint8_t[]> heap_;
  uint8_t* b_ = nullptr;
  uint32_t size_ = 0;
  int max_order_ = 0;

  Ref free_list_[kNumIndexes] = {};
  Ref lo_unit_ = 0, hi_unit_ = 0, units_start_ = 0, text_ = 0, heap_end_ = 0;
  int glue_count_ = 0;

  Ref min_context_ = 0, max_context_ = 0, found_state_ = 0;
  int order_fall_ = 0, run_length_ = 0, init_rl_ = 0;
  uint32_t num_masked_ = 0, init_esc_ = 0;
  uint8_t esc_count_ = 0, prev_success_ = 0, hi_bits_flag_ = 0;
  uint8_t char_mask_[256] = {};
  uint16_t bin_summ_[128][64] = {};
  See2 see2_[25][16] = {};
  See2 dummy_see2_ = {0, kPeriodBits, 64};
};

// Heap layout: [text area grows up | units: LoUnit grows up ... HiUnit grows down]. Offset 0 is
// never a record (the text starts at 1), so 0 serves as the null reference.
void Model::InitSubAllocator() {
  std::memset(free_list_, 0, sizeof(free_list_));
  text_ = 1;
  heap_end_ = 1 + size_ / kUnitSize * kUnitSize;
  if (heap_end_ > size_ + 1) heap_end_ = size_ + 1;
  hi_unit_ = heap_end_;
  const uint32_t diff = kUnitSize * (size_ / 8 / kUnitSize * 7);
  lo_unit_ = units_start_ = hi_unit_ - diff;
  glue_count_ = 0;
  // The unit after the heap is a stop mark for the merge of free blocks.
  SetU16(heap_end_, 0);
}

void Model::SplitBlock(Ref p, int old_indx, int new_indx) {
  uint32_t udiff = kTables.indx2units[old_indx] - kTables.indx2units[new_indx];
  p += U2B(kTables.indx2units[new_indx]);
  int i = kTables.units2indx[udiff - 1];
  if (kTables.indx2units[i] != udiff) {
    InsertNode(p, --i);
    p += U2B(kTables.indx2units[i]);
    udiff -= kTables.indx2units[i];
  }
  InsertNode(p, kTables.units2indx[udiff - 1]);
}

// Free block during the merge: Stamp u16 (0xFFFF), NU u16, Next u32, Prev u32.
void Model::GlueFreeBlocks() {
  if (lo_unit_ != hi_unit_) SetU16(lo_unit_, 0);
  // A circular list with its head kept outside the heap (head = 0 stands for the list head).
  Ref head_next = 0, head_prev = 0;
  auto next_of = [&](Ref p) { return p == 0 ? head_next : U32(p + 4); };
  auto prev_of = [&](Ref p) { return p == 0 ? head_prev : U32(p + 8); };
  auto set_next = [&](Ref p, Ref v) {
    if (p == 0)
      head_next = v;
    else
      SetU32(p + 4, v);
  };
  auto set_prev = [&](Ref p, Ref v) {
    if (p == 0)
      head_prev = v;
    else
      SetU32(p + 8, v);
  };
  auto insert_after_head = [&](Ref p) {
    Ref n = head_next;
    SetU32(p + 8, 0);
    SetU32(p + 4, n);
    set_prev(n, p);
    head_next = p;
  };
  auto unlink = [&](Ref p) {
    Ref n = next_of(p), pr = prev_of(p);
    set_next(pr, n);
    set_prev(n, pr);
  };
  for (int i = 0; i < kNumIndexes; ++i) {
    while (free_list_[i] != 0) {
      Ref p = RemoveNode(i);
      insert_after_head(p);
      SetU16(p, 0xFFFF);
      SetU16(p + 2, kTables.indx2units[i]);
    }
  }
  for (Ref p = head_next; p != 0; p = next_of(p)) {
    for (;;) {
      Ref p1 = p + U2B(U16(p + 2));
      if (U16(p1) != 0xFFFF || U16(p + 2) + U16(p1 + 2) >= 0x10000) break;
      unlink(p1);
      SetU16(p + 2, U16(p + 2) + U16(p1 + 2));
    }
  }
  while (head_next != 0) {
    Ref p = head_next;
    unlink(p);
    uint32_t sz = U16(p + 2);
    for (; sz > 128; sz -= 128, p += U2B(128)) InsertNode(p, kNumIndexes - 1);
    int i = kTables.units2indx[sz - 1];
    if (kTables.indx2units[i] != sz) {
      const uint32_t k = sz - kTables.indx2units[--i];
      InsertNode(p + U2B(sz - k), static_cast<int>(k) - 1);
    }
    InsertNode(p, i);
  }
}

Ref Model::AllocUnitsRare(int indx) {
  if (glue_count_ == 0) {
    glue_count_ = 255;
    GlueFreeBlocks();
    if (free_list_[indx] != 0) return RemoveNode(indx);
  }
  int i = indx;
  do {
    if (++i == kNumIndexes) {
      --glue_count_;
      const uint32_t bytes = U2B(kTables.indx2units[indx]);
      if (units_start_ - text_ > bytes) {
        units_start_ -= bytes;
        return units_start_;
      }
      return 0;
    }
  } while (free_list_[i] == 0);
  Ref p = RemoveNode(i);
  SplitBlock(p, i, indx);
  return p;
}

Ref Model::AllocUnits(uint32_t nu) {
  const int indx = kTables.units2indx[nu - 1];
  if (free_list_[indx] != 0) return RemoveNode(indx);
  const uint32_t bytes = U2B(kTables.indx2units[indx]);
  if (hi_unit_ - lo_unit_ >= bytes) {
    Ref p = lo_unit_;
    lo_unit_ += bytes;
    return p;
  }
  return AllocUnitsRare(indx);
}

Ref Model::AllocContext() {
  if (hi_unit_ != lo_unit_) return hi_unit_ -= kUnitSize;
  if (free_list_[0] != 0) return RemoveNode(0);
  return AllocUnitsRare(0);
}

Ref Model::ExpandUnits(Ref old, uint32_t old_nu) {
  const int i0 = kTables.units2indx[old_nu - 1];
  const int i1 = kTables.units2indx[old_nu];
  if (i0 == i1) return old;
  Ref p = AllocUnits(old_nu + 1);
  if (p != 0) {
    std::memcpy(b_ + p, b_ + old, U2B(old_nu));
    InsertNode(old, i0);
  }
  return p;
}

Ref Model::ShrinkUnits(Ref old, uint32_t old_nu, uint32_t new_nu) {
  const int i0 = kTables.units2indx[old_nu - 1];
  const int i1 = kTables.units2indx[new_nu - 1];
  if (i0 == i1) return old;
  if (free_list_[i1] != 0) {
    Ref p = RemoveNode(i1);
    std::memcpy(b_ + p, b_ + old, U2B(new_nu));
    InsertNode(old, i0);
    return p;
  }
  SplitBlock(old, i0, i1);
  return old;
}

void Model::Restart() {
  std::memset(char_mask_, 0, sizeof(char_mask_));
  InitSubAllocator();
  init_rl_ = -(max_order_ < 12 ? max_order_ : 12) - 1;
  run_length_ = init_rl_;
  prev_success_ = 0;
  esc_count_ = 1;
  hi_bits_flag_ = 0;

  Ref root = AllocContext();
  SetSuffix(root, 0);
  SetNumStats(root, 256);
  SetSummFreq(root, 257);
  Ref stats = AllocUnits(128);
  SetStats(root, stats);
  for (uint32_t i = 0; i < 256; ++i) {
    Ref s = stats + 6 * i;
    b_[s] = static_cast<uint8_t>(i);
    b_[s + 1] = 1;
    SetSucc(s, 0);
  }
  min_context_ = max_context_ = root;
  found_state_ = stats;
  order_fall_ = max_order_;
  // The starting model: a chain of one-symbol contexts above order 0 predicting 0x00.
  {
    Ref ctx = root;
    Ref state = stats;
    for (int i = 1; i < max_order_; ++i) {
      uint8_t first[6];
      std::memcpy(first, b_ + state, 6);
      ctx = CreateChild(ctx, state, first);
      state = OneState(ctx);
    }
    min_context_ = max_context_ = ctx;
    order_fall_ = 0;
    found_state_ = state;
  }

  for (int i = 0; i < 128; ++i) {
    for (int k = 0; k < 8; ++k) {
      const uint16_t v = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
      for (int m = 0; m < 64; m += 8) bin_summ_[i][k + m] = v;
    }
  }
  for (int i = 0; i < 25; ++i) {
    for (int k = 0; k < 16; ++k) {
      see2_[i][k].summ = static_cast<uint16_t>((5 * i + 10) << (kPeriodBits - 4));
      see2_[i][k].shift = kPeriodBits - 4;
      see2_[i][k].count = 4;
    }
  }
}

Ref Model::CreateChild(Ref ctx, Ref state, const uint8_t first[6]) {
  Ref c = AllocContext();
  if (c == 0) return 0;
  SetNumStats(c, 1);
  std::memcpy(b_ + OneState(c), first, 6);
  SetSuffix(c, ctx);
  SetSucc(state, c);
  return c;
}

Ref Model::CreateSuccessors(bool skip, Ref p1) {
  Ref pc = min_context_;
  const Ref up_branch = Succ(found_state_);
  const uint8_t fsym = Sym(found_state_);
  Ref ps[kMaxO];
  int n = 0;
  Ref p = 0;
  if (!skip) {
    ps[n++] = found_state_;
    if (Suffix(pc) == 0) goto no_loop;
  }
  if (p1 != 0) {
    p = p1;
    pc = Suffix(pc);
    goto loop_entry;
  }
  do {
    pc = Suffix(pc);
    if (NumStats(pc) != 1) {
      p = Stats(pc);
      while (Sym(p) != fsym) p += 6;
    } else {
      p = OneState(pc);
    }
  loop_entry:
    if (Succ(p) != up_branch) {
      pc = Succ(p);
      break;
    }
    ps[n++] = p;
  } while (Suffix(pc) != 0);
no_loop:
  if (n == 0) return pc;
  uint8_t up[6];
  up[0] = b_[up_branch];
  {
    const Ref succ = up_branch + 1;
    std::memcpy(up + 2, &succ, 4);
  }
  if (NumStats(pc) != 1) {
    Ref q = Stats(pc);
    while (Sym(q) != up[0]) q += 6;
    const uint32_t cf = Freq(q) - 1;
    const uint32_t s0 = SummFreq(pc) - NumStats(pc) - cf;
    up[1] = static_cast<uint8_t>(
        1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
  } else {
    up[1] = b_[OneState(pc) + 1];
  }
  do {
    pc = CreateChild(pc, ps[--n], up);
    if (pc == 0) return 0;
  } while (n != 0);
  return pc;
}

bool Model::UpdateModel() {
  uint8_t fs[6];
  std::memcpy(fs, b_ + found_state_, 6);
  const uint8_t fs_symbol = fs[0];
  const uint32_t fs_freq = fs[1];
  Ref fs_succ;
  std::memcpy(&fs_succ, fs + 2, 4);
  Ref p = 0;
  Ref pc;
  if (fs_freq < kMaxFreq / 4 && (pc = Suffix(min_context_)) != 0) {
    if (NumStats(pc) != 1) {
      p = Stats(pc);
      if (Sym(p) != fs_symbol) {
        do {
          p += 6;
        } while (Sym(p) != fs_symbol);
        if (Freq(p) >= Freq(p - 6)) {
          SwapStates(p, p - 6);
          p -= 6;
        }
      }
      if (Freq(p) < kMaxFreq - 9) {
        SetFreq(p, Freq(p) + 2);
        SetSummFreq(pc, SummFreq(pc) + 2);
      }
    } else {
      p = OneState(pc);
      SetFreq(p, Freq(p) + (Freq(p) < 32));
    }
  }
  if (order_fall_ == 0) {
    min_context_ = max_context_ = CreateSuccessors(true, p);
    if (min_context_ == 0) return false;
    SetSucc(found_state_, min_context_);
    return true;
  }
  b_[text_++] = fs_symbol;
  Ref successor = text_;
  if (text_ >= units_start_) return false;
  if (fs_succ != 0) {
    if (fs_succ <= text_) {
      fs_succ = CreateSuccessors(false, p);
      if (fs_succ == 0) return false;
    }
    if (--order_fall_ == 0) {
      successor = fs_succ;
      text_ -= (max_context_ != min_context_);
    }
  } else {
    SetSucc(found_state_, successor);
    fs_succ = min_context_;
  }
  const uint32_t ns = NumStats(min_context_);
  const uint32_t s0 = SummFreq(min_context_) - ns - (fs_freq - 1);
  for (pc = max_context_; pc != min_context_; pc = Suffix(pc)) {
    uint32_t ns1 = NumStats(pc);
    if (ns1 != 1) {
      if ((ns1 & 1) == 0) {
        Ref st = ExpandUnits(Stats(pc), ns1 >> 1);
        if (st == 0) return false;
        SetStats(pc, st);
      }
      SetSummFreq(pc, SummFreq(pc) + (2 * ns1 < ns) +
                          2 * ((4 * ns1 <= ns) & (SummFreq(pc) <= 8 * ns1)));
    } else {
      Ref st = AllocUnits(1);
      if (st == 0) return false;
      CopyState(st, OneState(pc));
      SetStats(pc, st);
      uint32_t f = Freq(st);
      if (f < kMaxFreq / 4 - 1)
        f += f;
      else
        f = kMaxFreq - 4;
      SetFreq(st, f);
      SetSummFreq(pc, f + init_esc_ + (ns > 3));
    }
    uint32_t cf = 2 * fs_freq * (SummFreq(pc) + 6);
    const uint32_t sf = s0 + SummFreq(pc);
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      SetSummFreq(pc, SummFreq(pc) + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      SetSummFreq(pc, SummFreq(pc) + cf);
    }
    const Ref np = Stats(pc) + 6 * ns1;
    b_[np] = fs_symbol;
    b_[np + 1] = static_cast<uint8_t>(cf);
    SetSucc(np, successor);
    SetNumStats(pc, ++ns1);
  }
  max_context_ = min_context_ = fs_succ;
  return true;
}

void Model::Rescale() {
  const uint32_t old_ns = NumStats(min_context_);
  const Ref stats = Stats(min_context_);
  Ref p;
  for (p = found_state_; p != stats; p -= 6) SwapStates(p, p - 6);
  SetFreq(stats, Freq(stats) + 4);
  SetSummFreq(min_context_, SummFreq(min_context_) + 4);
  uint32_t esc_freq = SummFreq(min_context_) - Freq(p);
  const uint32_t adder = (order_fall_ != 0);
  SetFreq(p, (Freq(p) + adder) >> 1);
  uint32_t summ = Freq(p);
  uint32_t i = old_ns - 1;
  do {
    p += 6;
    esc_freq -= Freq(p);
    SetFreq(p, (Freq(p) + adder) >> 1);
    summ += Freq(p);
    if (Freq(p) > Freq(p - 6)) {
      uint8_t tmp[6];
      std::memcpy(tmp, b_ + p, 6);
      Ref p1 = p;
      do {
        CopyState(p1, p1 - 6);
        p1 -= 6;
      } while (p1 != stats && tmp[1] > Freq(p1 - 6));
      std::memcpy(b_ + p1, tmp, 6);
    }
  } while (--i);
  if (Freq(p) == 0) {
    do {
      ++i;
      p -= 6;
    } while (Freq(p) == 0);
    esc_freq += i;
    const uint32_t ns = old_ns - i;
    SetNumStats(min_context_, ns);
    if (ns == 1) {
      uint8_t tmp[6];
      std::memcpy(tmp, b_ + stats, 6);
      do {
        tmp[1] = static_cast<uint8_t>(tmp[1] - (tmp[1] >> 1));
        esc_freq >>= 1;
      } while (esc_freq > 1);
      FreeUnits(stats, (old_ns + 1) >> 1);
      found_state_ = OneState(min_context_);
      std::memcpy(b_ + found_state_, tmp, 6);
      return;
    }
  }
  esc_freq -= esc_freq >> 1;
  SetSummFreq(min_context_, summ + esc_freq);
  const uint32_t n0 = (old_ns + 1) >> 1, n1 = (NumStats(min_context_) + 1) >> 1;
  if (n0 != n1) SetStats(min_context_, ShrinkUnits(stats, n0, n1));
  found_state_ = Stats(min_context_);
}

uint16_t* Model::BinSumm() {
  const Ref rs = OneState(min_context_);
  hi_bits_flag_ = kTables.hb2flag[Sym(found_state_)];
  return &bin_summ_[Freq(rs) - 1]
                   [prev_success_ + kTables.ns2bs_indx[NumStats(Suffix(min_context_)) - 1] +
                    ((static_cast<uint32_t>(run_length_) >> 26) & 0x20)];
}

See2* Model::MakeEscFreq2(uint32_t diff, uint32_t* scale) {
  const uint32_t ns = NumStats(min_context_);
  if (ns != 256) {
    See2* see = &see2_[kTables.ns2indx[diff - 1]]
                      [(diff < NumStats(Suffix(min_context_)) - ns) +
                       2 * (SummFreq(min_context_) < 11 * ns) + 4 * (num_masked_ > diff) +
                       hi_bits_flag_];
    *scale = see->Mean();
    return see;
  }
  *scale = 1;
  return &dummy_see2_;
}

void Model::Update1(Ref p) {
  found_state_ = p;
  SetFreq(p, Freq(p) + 4);
  SetSummFreq(min_context_, SummFreq(min_context_) + 4);
  if (Freq(p) > Freq(p - 6)) {
    SwapStates(p, p - 6);
    found_state_ = p - 6;
    if (Freq(p - 6) > kMaxFreq) Rescale();
  }
}

void Model::Update1First(Ref p) {
  prev_success_ = (2 * Freq(p) > SummFreq(min_context_));
  run_length_ += prev_success_;
  found_state_ = p;
  SetFreq(p, Freq(p) + 4);
  SetSummFreq(min_context_, SummFreq(min_context_) + 4);
  if (Freq(p) > kMaxFreq) Rescale();
}

void Model::Update2(Ref p) {
  found_state_ = p;
  SetFreq(p, Freq(p) + 4);
  SetSummFreq(min_context_, SummFreq(min_context_) + 4);
  if (Freq(p) > kMaxFreq) Rescale();
  ++esc_count_;
  run_length_ = init_rl_;
}

void Model::AfterSymbol() {
  if (order_fall_ == 0 && Succ(found_state_) > text_) {
    min_context_ = max_context_ = Succ(found_state_);
  } else {
    if (!UpdateModel()) {
      Restart();
      esc_count_ = 0;
    }
    if (esc_count_ == 0) ClearMask();
  }
}

bool Model::EncodeSymbol(RangeEncoder* rc, int c, bool* ended) {
  *ended = false;
  if (NumStats(min_context_) != 1) {
    Ref p = Stats(min_context_);
    const uint32_t total = SummFreq(min_context_);
    if (Sym(p) == c) {
      if (!rc->Encode(0, Freq(p), total)) return false;
      Update1First(p);
    } else {
      prev_success_ = 0;
      uint32_t hi = Freq(p);
      uint32_t i = NumStats(min_context_) - 1;
      bool found = false;
      do {
        p += 6;
        if (Sym(p) == c) {
          if (!rc->Encode(hi, Freq(p), total)) return false;
          Update1(p);
          found = true;
          break;
        }
        hi += Freq(p);
      } while (--i);
      if (!found) {
        hi_bits_flag_ = kTables.hb2flag[Sym(found_state_)];
        if (!rc->Encode(hi, total - hi, total)) return false;
        p = Stats(min_context_);
        for (uint32_t k = NumStats(min_context_); k != 0; --k, p += 6) char_mask_[Sym(p)] = esc_count_;
        num_masked_ = NumStats(min_context_);
        found_state_ = 0;
      }
    }
  } else {
    uint16_t* bs = BinSumm();
    const Ref rs = OneState(min_context_);
    if (Sym(rs) == c) {
      rc->EncodeBin(0, *bs);
      *bs = static_cast<uint16_t>(*bs + kInterval - ((*bs + 32) >> 7));
      UpdateBin(rs);
    } else {
      rc->EncodeBin(*bs, kBinScale - *bs);
      *bs = static_cast<uint16_t>(*bs - ((*bs + 32) >> 7));
      init_esc_ = kExpEscape[*bs >> 10];
      num_masked_ = 1;
      char_mask_[Sym(rs)] = esc_count_;
      prev_success_ = 0;
      found_state_ = 0;
    }
  }
  while (found_state_ == 0) {
    rc->Normalize();
    do {
      ++order_fall_;
      min_context_ = Suffix(min_context_);
      if (min_context_ == 0) {
        *ended = true;
        return true;
      }
    } while (NumStats(min_context_) == num_masked_);
    uint32_t scale;
    See2* see = MakeEscFreq2(NumStats(min_context_) - num_masked_, &scale);
    Ref p = Stats(min_context_);
    uint32_t hi = 0;
    uint32_t i = NumStats(min_context_) - num_masked_;
    Ref hit = 0;
    uint32_t low = 0;
    for (;; p += 6) {
      if (char_mask_[Sym(p)] == esc_count_) continue;
      hi += Freq(p);
      if (hit == 0 && Sym(p) == c) {
        hit = p;
        low = hi - Freq(p);
      }
      if (--i == 0) break;
    }
    if (hit != 0) {
      if (!rc->Encode(low, Freq(hit), scale + hi)) return false;
      see->Update();
      Update2(hit);
    } else {
      if (!rc->Encode(hi, scale, scale + hi)) return false;
      see->summ = static_cast<uint16_t>(see->summ + scale + hi);
      p = Stats(min_context_);
      for (uint32_t k = NumStats(min_context_); k != 0; --k, p += 6) char_mask_[Sym(p)] = esc_count_;
      num_masked_ = NumStats(min_context_);
    }
  }
  AfterSymbol();
  rc->Normalize();
  return true;
}

void Model::UpdateBin(Ref rs) {
  found_state_ = rs;
  SetFreq(rs, Freq(rs) + (Freq(rs) < 128));
  prev_success_ = 1;
  ++run_length_;
}

int Model::DecodeSymbol(RangeDecoder* rc) {
  if (NumStats(min_context_) != 1) {
    Ref p = Stats(min_context_);
    const uint32_t total = SummFreq(min_context_);
    uint32_t count;
    if (!rc->GetCount(total, &count)) return -1;
    uint32_t hi = Freq(p);
    if (count < hi) {
      rc->Decode(0, hi);
      Update1First(p);
    } else {
      prev_success_ = 0;
      uint32_t i = NumStats(min_context_) - 1;
      bool found = false;
      do {
        p += 6;
        if ((hi += Freq(p)) > count) {
          rc->Decode(hi - Freq(p), Freq(p));
          Update1(p);
          found = true;
          break;
        }
      } while (--i);
      if (!found) {
        hi_bits_flag_ = kTables.hb2flag[Sym(found_state_)];
        rc->Decode(hi, total - hi);
        p = Stats(min_context_);
        for (uint32_t k = NumStats(min_context_); k != 0; --k, p += 6) char_mask_[Sym(p)] = esc_count_;
        num_masked_ = NumStats(min_context_);
        found_state_ = 0;
      }
    }
  } else {
    uint16_t* bs = BinSumm();
    const Ref rs = OneState(min_context_);
    if (rc->GetBinCount() < *bs) {
      rc->Decode(0, *bs);
      *bs = static_cast<uint16_t>(*bs + kInterval - ((*bs + 32) >> 7));
      UpdateBin(rs);
    } else {
      rc->Decode(*bs, kBinScale - *bs);
      *bs = static_cast<uint16_t>(*bs - ((*bs + 32) >> 7));
      init_esc_ = kExpEscape[*bs >> 10];
      num_masked_ = 1;
      char_mask_[Sym(rs)] = esc_count_;
      prev_success_ = 0;
      found_state_ = 0;
    }
  }
  while (found_state_ == 0) {
    rc->Normalize();
    do {
      ++order_fall_;
      min_context_ = Suffix(min_context_);
      if (min_context_ == 0) return -1;
    } while (NumStats(min_context_) == num_masked_);
    uint32_t scale;
    See2* see = MakeEscFreq2(NumStats(min_context_) - num_masked_, &scale);
    Ref ps[256];
    uint32_t n = NumStats(min_context_) - num_masked_;
    uint32_t hi = 0;
    Ref p = Stats(min_context_);
    for (uint32_t k = 0; k < n; p += 6) {
      if (char_mask_[Sym(p)] == esc_count_) continue;
      hi += Freq(p);
      ps[k++] = p;
    }
    const uint32_t total = scale + hi;
    uint32_t count;
    if (!rc->GetCount(total, &count)) return -1;
    if (count < hi) {
      uint32_t acc = 0;
      uint32_t k = 0;
      while ((acc += Freq(ps[k])) <= count) ++k;
      rc->Decode(acc - Freq(ps[k]), Freq(ps[k]));
      see->Update();
      Update2(ps[k]);
    } else {
      rc->Decode(hi, scale);
      for (uint32_t k = 0; k < n; ++k) char_mask_[Sym(ps[k])] = esc_count_;
      see->summ = static_cast<uint16_t>(see->summ + total);
      num_masked_ = NumStats(min_context_);
    }
  }
  const int symbol = Sym(found_state_);
  AfterSymbol();
  rc->Normalize();
  return symbol;
}

bool ValidParameters(int order, uint32_t memory) {
  return order >= kPpmMinOrder && order <= kPpmMaxOrder && memory >= (1u << 11) &&
         memory <= 0xFFFFFFFFu - 64;
}

}  // namespace

PpmStatus PpmEncode(const uint8_t* input, size_t size, int order, uint32_t memory_bytes,
                    std::vector<uint8_t>* output, size_t output_limit) {
  if (!ValidParameters(order, memory_bytes)) return PpmStatus::kBadParameters;
  auto model = std::make_unique<Model>();
  if (!model->Allocate(order, memory_bytes)) return PpmStatus::kOutOfMemory;
  model->Restart();
  RangeEncoder rc(output, output_limit);
  bool ended = false;
  for (size_t i = 0; i < size; ++i) {
    if (!model->EncodeSymbol(&rc, input[i], &ended) || ended) return PpmStatus::kCorruptInput;
    if (rc.overflow()) return PpmStatus::kOutputTooSmall;
  }
  if (!model->EncodeSymbol(&rc, -1, &ended) || !ended) return PpmStatus::kCorruptInput;
  rc.Flush();
  if (rc.overflow()) return PpmStatus::kOutputTooSmall;
  return PpmStatus::kOk;
}

PpmStatus PpmDecode(const uint8_t* input, size_t size, int order, uint32_t memory_bytes,
                    uint8_t* output, size_t output_size) {
  if (!ValidParameters(order, memory_bytes)) return PpmStatus::kBadParameters;
  auto model = std::make_unique<Model>();
  if (!model->Allocate(order, memory_bytes)) return PpmStatus::kOutOfMemory;
  model->Restart();
  RangeDecoder rc(input, size);
  for (size_t i = 0; i < output_size; ++i) {
    const int c = model->DecodeSymbol(&rc);
    if (c < 0) return PpmStatus::kCorruptInput;
    output[i] = static_cast<uint8_t>(c);
  }
  return PpmStatus::kOk;
}

}  // namespace engine
