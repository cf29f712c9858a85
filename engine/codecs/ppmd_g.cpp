#include "engine/codecs/ppmd_g.h"

#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/platform/large_buffer.h"

namespace engine {
namespace {

// ---- model constants (they shape the coded format: do not change) ----
constexpr int kMaxO = 255;
constexpr int kIntBits = 7;
constexpr int kPeriodBits = 7;
constexpr int kTotBits = kIntBits + kPeriodBits;
constexpr uint32_t kInterval = 1u << kIntBits;
constexpr uint32_t kBinScale = 1u << kTotBits;
constexpr uint32_t kMaxFreq = 124;
constexpr uint32_t kUnitSize = 12;
constexpr int kNumIndexes = 4 + 4 + 4 + 26;
// Units set aside at start-up and handed over only when the ordinary heap is exhausted.
constexpr uint32_t kReserveUnits = 128 * 128;
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;
constexpr int kSeeRows = 43;

// Initial escape estimates of the binary contexts, one per column of the binary table.
constexpr uint16_t kInitBinEsc[16] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x5FFB, 0x5545,
                                      0x63D1, 0x5D9D, 0x64A1, 0x5ABC, 0x6632, 0x6051,
                                      0x68F6, 0x549B, 0x6BCA, 0x3AB0};
// Escape frequency of a context that grows from one symbol to two, by the binary estimate.
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct Tables {
  uint8_t indx2units[kNumIndexes];
  uint8_t units2indx[128];
  uint8_t ns2indx[256];     // SEE row by the number of symbols left to code (minus one)
  uint8_t ns2bs_indx[256];  // binary column by the suffix's last symbol index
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
    for (i = 0; i < 6; ++i) ns2bs_indx[i] = static_cast<uint8_t>(2 * i);
    for (; i < 50; ++i) ns2bs_indx[i] = 12;
    for (; i < 256; ++i) ns2bs_indx[i] = 14;
    for (i = 0; i < 4; ++i) ns2indx[i] = static_cast<uint8_t>(i);
    for (; i < 12; ++i) ns2indx[i] = static_cast<uint8_t>(4 + ((i - 4) >> 1));
    for (; i < 44; ++i) ns2indx[i] = static_cast<uint8_t>(8 + ((i - 12) >> 2));
    for (; i < 256; ++i) ns2indx[i] = static_cast<uint8_t>(16 + ((i - 44) >> 3));
  }
};
const Tables kTables;

// Secondary escape estimation: an adaptive escape frequency for contexts with masked symbols.
struct See2 {
  uint16_t summ;
  uint8_t shift;
  uint8_t count;
  uint32_t Mean() {
    uint32_t r = static_cast<uint32_t>(summ >> shift);
    summ = static_cast<uint16_t>(summ - r);
    r &= 0x3FF;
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

// From this many plain bytes on, the model heap is asked for large pages: the model then spreads
// over megabytes, and the saved address translation outweighs clearing whole large pages, which a
// small block (a BLOB's 100 kB) would mostly leave unused.
constexpr size_t kLargePagesFrom = size_t{1} << 20;

// Bytes readable past the last unit of the heap, so that a symbol list can be scanned eight states
// (48 bytes) at a time without a bounds check per chunk.
constexpr uint32_t kHeapSlack = 64;

// The index of the first of the `n` 6-byte states at `s` whose symbol is `c`, or `n` when none
// is. May read up to 42 bytes past the last state; what it finds there is ignored.
inline uint32_t FindSymbol(const uint8_t* s, uint32_t n, uint8_t c) {
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi8(static_cast<char>(c));
  for (uint32_t i = 0; i < n; i += 8, s += 48) {
    const uint64_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), key)));
    const uint64_t m1 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), key)));
    const uint64_t m2 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), key)));
    // Bits 0, 6, ..., 42 are the symbol bytes of the eight states.
    const uint64_t hits = (m0 | (m1 << 16) | (m2 << 32)) & 0x041041041041ull;
    if (hits != 0) {
      const uint32_t k = i + static_cast<uint32_t>(__builtin_ctzll(hits)) / 6;
      return k < n ? k : n;
    }
  }
  return n;
#else
  uint32_t k = 0;
  while (k < n && s[6 * k] != c) ++k;
  return k;
#endif
}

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
    return range_ == 0 ? kBinScale : (code_ - low_) / range_;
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
//
// Records in the heap (12-byte units):
//   context: LastIndex u8 (number of symbols - 1), Flags u8, SummFreq u16, Stats u32, Suffix u32.
//            A context with one symbol keeps that state inline at offset 2.
//   state:   Symbol u8, Freq u8, Successor u32 (6 bytes; two share a unit).
// A context with Flags = 1 is pending: made for text the model has seen once, it holds only the
// symbol that followed and the pending context after that one, so that a chain of them plays the
// part of the text. MakeRoot turns it into a real context when the model comes back to it.
// Records are never shared with the caller and never stored; the layout is the coder's own, but
// the unit counts are part of the format (they decide where the model restarts).
class Model {
 public:
  // `large_pages`: the heap will be filled far enough for large pages to pay (see LargeBuffer).
  bool Allocate(int order, uint32_t memory, bool large_pages) {
    max_order_ = order;
    size_ = memory;
    if (!heap_.Allocate(static_cast<size_t>(memory) + 2 * kUnitSize + kHeapSlack, large_pages)) {
      return false;
    }
    b_ = heap_.data();
    return true;
  }

  bool Restart();

  // Encoder side: codes `c` (or, with c < 0, the end marker). Returns false on coder failure.
  bool EncodeSymbol(RangeEncoder* rc, int c, bool* ended);
  // Decoder side: the decoded symbol, or -1 (end marker / corrupt input).
  int DecodeSymbol(RangeDecoder* rc);

 private:
  // -- raw record access (host layout; the heap never leaves the process) --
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

  uint32_t LastIndex(Ref c) const { return b_[c]; }
  void SetLastIndex(Ref c, uint32_t v) { b_[c] = static_cast<uint8_t>(v); }
  uint32_t Flags(Ref c) const { return b_[c + 1]; }
  void SetFlags(Ref c, uint32_t v) { b_[c + 1] = static_cast<uint8_t>(v); }
  uint32_t NumStates(Ref c) const { return Flags(c) != 0 ? 0 : LastIndex(c) + 1; }
  uint32_t SummFreq(Ref c) const { return U16(c + 2); }
  void SetSummFreq(Ref c, uint32_t v) { SetU16(c + 2, v); }
  Ref Stats(Ref c) const { return U32(c + 4); }
  void SetStats(Ref c, Ref v) { SetU32(c + 4, v); }
  Ref Suffix(Ref c) const { return U32(c + 8); }
  void SetSuffix(Ref c, Ref v) { SetU32(c + 8, v); }
  static Ref OneState(Ref c) { return c + 2; }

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

  // -- sub-allocator: contexts from the top down, symbol lists from the bottom up --
  static uint32_t U2B(uint32_t nu) { return nu * kUnitSize; }
  void InitSubAllocator();
  void InsertNode(Ref p, int indx) {
    SetU32(p, free_list_[indx]);
    free_list_[indx] = p;
  }
  Ref RemoveNode(int indx) {
    Ref p = free_list_[indx];
    free_list_[indx] = U32(p);
    return p;
  }
  void SplitBlock(Ref p, int old_indx, int new_indx);
  Ref AllocUnits(uint32_t nu);
  Ref AllocContext();
  Ref ExpandUnits(Ref old, uint32_t old_nu);
  Ref ShrinkUnits(Ref old, uint32_t old_nu, uint32_t new_nu);
  void FreeUnits(Ref p, uint32_t nu) { InsertNode(p, kTables.units2indx[nu - 1]); }

  // -- model operations --
  Ref NewContext();
  Ref NewChild(Ref suffix, Ref state);
  bool MakeRoot(int skip, Ref state);
  bool UpdateModel();
  void Rescale();
  uint16_t* BinSumm(Ref rs) {
    return &bin_summ_[Freq(rs) - 1]
                     [prev_success_ + kTables.ns2bs_indx[LastIndex(Suffix(min_context_))]];
  }
  See2* MakeEscFreq(uint32_t diff, uint32_t* scale);
  void Update1(Ref s);
  void Update1First(Ref s, uint32_t total);
  void Update2(Ref s);
  void UpdateBin(Ref s);
  void EscapeBin(Ref rs);
  // The symbols of the contexts escaped from are masked out of the shorter contexts for the rest
  // of the symbol: char_mask_ holds 0 for a masked symbol and 0xFF for an open one, so that
  // `freq & char_mask_[symbol]` is the frequency a shorter context may count.
  void OpenAllSymbols() { std::memset(char_mask_, 0xFF, sizeof(char_mask_)); }
  void MaskAll(Ref ctx) {
    const uint8_t* s = b_ + Stats(ctx);
    uint32_t k = LastIndex(ctx) + 1;
    for (; k >= 2; k -= 2, s += 12) {
      char_mask_[s[0]] = 0;
      char_mask_[s[6]] = 0;
    }
    if (k != 0) char_mask_[s[0]] = 0;
    last_mask_ = static_cast<uint8_t>(LastIndex(ctx));
  }
  // The sum of the frequencies of the `n` states at `s`, without and with the mask.
  static uint32_t FreqSum(const uint8_t* s, uint32_t n) {
    uint32_t a = 0, b = 0;
    for (; n >= 2; n -= 2, s += 12) {
      a += s[1];
      b += s[7];
    }
    if (n != 0) a += s[1];
    return a + b;
  }
  uint32_t MaskedFreqSum(const uint8_t* s, uint32_t n) const {
    uint32_t a = 0, b = 0;
    for (; n >= 2; n -= 2, s += 12) {
      a += s[1] & char_mask_[s[0]];
      b += s[7] & char_mask_[s[6]];
    }
    if (n != 0) a += s[1] & char_mask_[s[0]];
    return a + b;
  }
  // The model's next step reads the record of the found state's successor, which is rarely in
  // the cache: the encoder, which knows the state before it has summed the frequencies below it,
  // starts the load that early.
  void PrefetchSuccessor(Ref s) const { __builtin_prefetch(b_ + Succ(s)); }
  // After a symbol is found: moves to the next context, updating the model as needed.
  // Returns false when the model cannot continue (corrupt state).
  bool AfterSymbol();

  LargeBuffer heap_;
  uint8_t* b_ = nullptr;
  uint32_t size_ = 0;
  int max_order_ = 0;

  Ref free_list_[kNumIndexes] = {};
  Ref lo_unit_ = 0, hi_unit_ = 0, reserve_ = 0;

  Ref min_context_ = 0, med_context_ = 0, max_context_ = 0, found_state_ = 0;
  int order_fall_ = 0;
  uint32_t init_esc_ = 0;
  uint8_t prev_success_ = 0, last_mask_ = 0;
  uint8_t char_mask_[256] = {};
  uint16_t bin_summ_[128][16] = {};
  See2 see2_[kSeeRows][8] = {};
  See2 dummy_see2_ = {0, kPeriodBits, 0};
};

// Heap layout: offset 0 is kept free so that 0 serves as the null reference; the units start at
// offset kUnitSize. The first 128 x 128 units are the reserve.
void Model::InitSubAllocator() {
  std::memset(free_list_, 0, sizeof(free_list_));
  const Ref start = kUnitSize;
  hi_unit_ = start + kUnitSize * (size_ / kUnitSize);
  reserve_ = start;
  lo_unit_ = start + U2B(kReserveUnits);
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

Ref Model::AllocUnits(uint32_t nu) {
  const int indx = kTables.units2indx[nu - 1];
  if (free_list_[indx] != 0) return RemoveNode(indx);
  const uint32_t bytes = U2B(kTables.indx2units[indx]);
  if (hi_unit_ - lo_unit_ >= bytes) {
    const Ref p = lo_unit_;
    lo_unit_ += bytes;
    return p;
  }
  if (reserve_ != 0) {
    Ref p = reserve_;
    for (int i = 0; i < 128; ++i, p += U2B(128)) InsertNode(p, kNumIndexes - 1);
    reserve_ = 0;
  }
  for (int i = indx + 1; i < kNumIndexes; ++i) {
    if (free_list_[i] != 0) {
      const Ref p = RemoveNode(i);
      SplitBlock(p, i, indx);
      return p;
    }
  }
  return 0;
}

Ref Model::AllocContext() {
  if (hi_unit_ != lo_unit_) {
    hi_unit_ -= kUnitSize;
    return hi_unit_;
  }
  return AllocUnits(1);
}

Ref Model::ExpandUnits(Ref old, uint32_t old_nu) {
  const int i0 = kTables.units2indx[old_nu - 1];
  const int i1 = kTables.units2indx[old_nu];
  if (i0 == i1) return old;
  const Ref p = AllocUnits(old_nu + 1);
  if (p != 0) {
    std::memcpy(b_ + p, b_ + old, U2B(kTables.indx2units[i0]));
    InsertNode(old, i0);
  }
  return p;
}

Ref Model::ShrinkUnits(Ref old, uint32_t old_nu, uint32_t new_nu) {
  const int i0 = kTables.units2indx[old_nu - 1];
  const int i1 = kTables.units2indx[new_nu - 1];
  if (i0 == i1) return old;
  if (free_list_[i1] != 0) {
    const Ref p = RemoveNode(i1);
    std::memcpy(b_ + p, b_ + old, U2B(kTables.indx2units[i1]));
    InsertNode(old, i0);
    return p;
  }
  SplitBlock(old, i0, i1);
  return old;
}

Ref Model::NewContext() {
  const Ref c = AllocContext();
  if (c != 0) std::memset(b_ + c, 0, kUnitSize);
  return c;
}

Ref Model::NewChild(Ref suffix, Ref state) {
  const Ref c = NewContext();
  if (c == 0) return 0;
  SetSuffix(c, suffix);
  SetSucc(state, c);
  return c;
}

bool Model::Restart() {
  InitSubAllocator();
  prev_success_ = 0;
  order_fall_ = 1;
  last_mask_ = 0;

  Ref ctx = NewContext();
  if (ctx == 0) return false;
  SetLastIndex(ctx, 255);
  SetSummFreq(ctx, 257);
  const Ref stats = AllocUnits(128);
  if (stats == 0) return false;
  SetStats(ctx, stats);
  for (uint32_t i = 0; i < 256; ++i) {
    const Ref s = stats + 6 * i;
    b_[s] = static_cast<uint8_t>(i);
    b_[s + 1] = 1;
    SetSucc(s, 0);
  }
  // The starting model: a chain of one-symbol contexts above order 0 predicting 0x00, and a
  // pending context at the highest order.
  Ref state = stats;
  for (int i = 1;; ++i) {
    ctx = NewChild(ctx, state);
    if (ctx == 0) return false;
    if (i == max_order_) break;
    state = OneState(ctx);
    b_[state] = 0;
    b_[state + 1] = 1;
  }
  SetFlags(ctx, 1);
  max_context_ = ctx;
  min_context_ = med_context_ = Suffix(ctx);
  found_state_ = 0;

  for (int i = 0; i < 128; ++i) {
    for (int k = 0; k < 16; ++k) {
      bin_summ_[i][k] = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
    }
  }
  for (int i = 0; i < kSeeRows; ++i) {
    for (int k = 0; k < 8; ++k) {
      see2_[i][k].shift = kPeriodBits - 4;
      see2_[i][k].summ = static_cast<uint16_t>((4 * i + 10) << see2_[i][k].shift);
      see2_[i][k].count = 3;
    }
  }
  return true;
}

// Turns the pending contexts of the found symbol's successor into real contexts: creates the
// missing contexts between the current one and the successor, and, at the highest order, makes
// the pending successor itself a context with one symbol.
bool Model::MakeRoot(int skip, Ref state) {
  Ref ctx = min_context_;
  const Ref up_branch = Succ(found_state_);
  const uint8_t fsym = Sym(found_state_);
  Ref ps[kMaxO + 1];
  int n = 0;
  if (skip == 0) {
    ps[n++] = found_state_;
    if (Suffix(ctx) == 0) goto done;
  } else if (skip == 2) {
    ctx = Suffix(ctx);
  }
  if (state != 0) {
    ctx = Suffix(ctx);
    if (Succ(state) != up_branch) {
      ctx = Succ(state);
      goto done;
    }
    ps[n++] = state;
    if (Suffix(ctx) == 0) goto done;
  }
  do {
    ctx = Suffix(ctx);
    if (ctx == 0) return false;
    Ref p;
    if (NumStates(ctx) != 1) {
      p = Stats(ctx);
      const uint32_t k = FindSymbol(b_ + p, LastIndex(ctx) + 1, fsym);
      if (k > LastIndex(ctx)) return false;
      p += 6 * k;
    } else {
      p = OneState(ctx);
    }
    if (Succ(p) != up_branch) {
      ctx = Succ(p);
      break;
    }
    if (n > kMaxO) return false;
    ps[n++] = p;
  } while (Suffix(ctx) != 0);
done:
  if (ctx == 0 || up_branch == 0) return false;
  const Ref up = OneState(up_branch);
  if (NumStates(ctx) != 1) {
    const uint32_t k = FindSymbol(b_ + Stats(ctx), LastIndex(ctx) + 1, Sym(up));
    if (k > LastIndex(ctx)) return false;
    const Ref q = Stats(ctx) + 6 * k;
    const uint32_t cf = Freq(q) - 1;
    const uint32_t s0 = SummFreq(ctx) - LastIndex(ctx) - 1 - cf;
    uint32_t f;
    if (2 * cf <= s0) {
      f = (5 * cf > s0) ? 2 : 1;
    } else {
      f = 1 + (2 * cf + 3 * s0 - 1) / (2 * s0);
    }
    SetFreq(up, f);
  } else {
    SetFreq(up, Freq(OneState(ctx)));
  }
  while (n != 0) {
    const Ref c = NewChild(ctx, ps[--n]);
    if (c == 0) return false;
    CopyState(OneState(c), up);
    ctx = c;
  }
  if (order_fall_ == 0) {
    SetLastIndex(up_branch, 0);
    SetFlags(up_branch, 0);
    SetSuffix(up_branch, ctx);
  }
  return true;
}

bool Model::UpdateModel() {
  uint8_t fs[6];
  std::memcpy(fs, b_ + found_state_, 6);
  const uint8_t fs_symbol = fs[0];
  const uint32_t fs_freq = fs[1];
  Ref fs_succ;
  std::memcpy(&fs_succ, fs + 2, 4);
  // The successor's record is read after the suffix's symbol list is searched: start loading it.
  __builtin_prefetch(b_ + fs_succ);
  Ref state = 0;
  Ref pc = Suffix(min_context_);
  if (fs_freq < kMaxFreq / 4 && pc != 0) {
    if (NumStates(pc) != 1) {
      state = Stats(pc);
      if (Sym(state) != fs_symbol) {
        // The suffix holds every symbol of its longer contexts.
        const uint32_t k = FindSymbol(b_ + state + 6, LastIndex(pc), fs_symbol);
        if (k == LastIndex(pc)) return false;
        state += 6 * k + 6;
        if (Freq(state) >= Freq(state - 6)) {
          SwapStates(state, state - 6);
          state -= 6;
        }
      }
      if (Freq(state) < 7 * kMaxFreq / 8) {
        SetFreq(state, Freq(state) + 2);
        SetSummFreq(pc, SummFreq(pc) + 2);
      }
    } else {
      state = OneState(pc);
      if (Freq(state) < 32) SetFreq(state, Freq(state) + 1);
    }
  }

  Ref successor;
  int skip = 0;
  if (order_fall_ == 0) {
    if (!MakeRoot(2, 0)) return false;
    min_context_ = med_context_ = fs_succ;
    return true;
  } else if (--order_fall_ == 0) {
    successor = fs_succ;
    skip = 1;
  } else {
    successor = NewContext();
    if (successor == 0) return false;
    SetFlags(successor, 1);
  }
  if (Flags(max_context_) == 1) {
    const Ref os = OneState(max_context_);
    b_[os] = fs_symbol;
    SetSucc(os, successor);
  }

  const uint32_t ns = NumStates(min_context_);
  const uint32_t s0 = SummFreq(min_context_) - ns - (fs_freq - 1);
  for (pc = med_context_; pc != min_context_; pc = Suffix(pc)) {
    uint32_t ns1 = NumStates(pc);
    if (ns1 != 1) {
      if ((ns1 & 1) == 0) {
        const Ref st = ExpandUnits(Stats(pc), ns1 >> 1);
        if (st == 0) return false;
        SetStats(pc, st);
      }
      uint32_t sf = SummFreq(pc);
      if (4 * ns1 <= ns && sf <= 8 * ns1) sf += 2;
      if (2 * ns1 < ns) ++sf;
      SetSummFreq(pc, sf);
    } else {
      const Ref st = AllocUnits(1);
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
    SetLastIndex(pc, ns1);
  }

  if (fs_succ != 0) {
    if (Flags(fs_succ) == 1 && !MakeRoot(skip, state)) return false;
    min_context_ = Succ(found_state_);
  } else {
    SetSucc(found_state_, successor);
    ++order_fall_;
  }
  med_context_ = min_context_;
  if (successor == 0) return false;
  max_context_ = successor;
  return true;
}

void Model::Rescale() {
  const uint32_t old_ns = LastIndex(min_context_) + 1;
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
    SetLastIndex(min_context_, ns - 1);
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
  const uint32_t n0 = (old_ns + 1) >> 1, n1 = (LastIndex(min_context_) + 2) >> 1;
  if (n0 != n1) SetStats(min_context_, ShrinkUnits(stats, n0, n1));
  found_state_ = Stats(min_context_);
}

See2* Model::MakeEscFreq(uint32_t diff, uint32_t* scale) {
  const uint32_t last = LastIndex(min_context_);
  if (last != 255) {
    const Ref suffix = Suffix(min_context_);
    const int suffix_last = suffix != 0 ? static_cast<int>(LastIndex(suffix)) : 255;
    See2* see = &see2_[kTables.ns2indx[diff - 1]]
                      [(static_cast<int>(diff) < suffix_last - static_cast<int>(last)) +
                       2 * (SummFreq(min_context_) < 11 * (last + 1)) +
                       4 * (static_cast<uint32_t>(last_mask_) + 1 > diff)];
    *scale = see->Mean();
    return see;
  }
  *scale = 1;
  return &dummy_see2_;
}

void Model::Update1(Ref p) {
  SetFreq(p, Freq(p) + 4);
  SetSummFreq(min_context_, SummFreq(min_context_) + 4);
  if (Freq(p) > Freq(p - 6)) {
    SwapStates(p, p - 6);
    found_state_ = p - 6;
    if (Freq(p - 6) > kMaxFreq) Rescale();
  } else {
    found_state_ = p;
  }
}

void Model::Update1First(Ref p, uint32_t total) {
  prev_success_ = (2 * Freq(p) > total);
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
}

void Model::UpdateBin(Ref rs) {
  found_state_ = rs;
  if (Freq(rs) < 128) SetFreq(rs, Freq(rs) + 1);
  prev_success_ = 1;
}

void Model::EscapeBin(Ref rs) {
  prev_success_ = 0;
  found_state_ = 0;
  last_mask_ = 0;
  OpenAllSymbols();
  char_mask_[Sym(rs)] = 0;
}

bool Model::AfterSymbol() {
  const Ref succ = Succ(found_state_);
  if (order_fall_ == 0 && succ != 0 && Flags(succ) == 0) {
    min_context_ = med_context_ = succ;
    return true;
  }
  if (!UpdateModel()) return Restart();
  return true;
}

bool Model::EncodeSymbol(RangeEncoder* rc, int c, bool* ended) {
  *ended = false;
  if (NumStates(min_context_) != 1) {
    Ref p = Stats(min_context_);
    const uint32_t total = SummFreq(min_context_);
    if (Sym(p) == c) {
      if (!rc->Encode(0, Freq(p), total)) return false;
      Update1First(p, total);
    } else {
      prev_success_ = 0;
      const uint8_t* const first = b_ + p;
      const uint32_t ns = LastIndex(min_context_) + 1;
      const uint32_t k = c >= 0 ? FindSymbol(first + 6, ns - 1, static_cast<uint8_t>(c)) + 1 : ns;
      if (k < ns) {
        PrefetchSuccessor(p + 6 * k);
        if (!rc->Encode(FreqSum(first, k), first[6 * k + 1], total)) return false;
        Update1(p + 6 * k);
      } else {
        const uint32_t hi = FreqSum(first, ns);
        if (!rc->Encode(hi, total - hi, total)) return false;
        OpenAllSymbols();
        MaskAll(min_context_);
        found_state_ = 0;
      }
    }
  } else {
    const Ref rs = OneState(min_context_);
    uint16_t* bs = BinSumm(rs);
    if (Sym(rs) == c) {
      rc->EncodeBin(0, *bs);
      *bs = static_cast<uint16_t>(*bs + kInterval - ((*bs + 32) >> 7));
      UpdateBin(rs);
    } else {
      rc->EncodeBin(*bs, kBinScale - *bs);
      *bs = static_cast<uint16_t>(*bs - ((*bs + 32) >> 7));
      init_esc_ = kExpEscape[*bs >> 10];
      EscapeBin(rs);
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
    } while (LastIndex(min_context_) == last_mask_);
    const uint32_t diff = LastIndex(min_context_) - last_mask_;
    uint32_t scale;
    See2* see = MakeEscFreq(diff, &scale);
    // Masked symbols count as frequency 0: summed without branching on the mask, whose pattern
    // the processor cannot predict. A masked symbol is coded by the escape.
    const Ref stats = Stats(min_context_);
    const uint8_t* const first = b_ + stats;
    const uint32_t ns = LastIndex(min_context_) + 1;
    const uint32_t k =
        c >= 0 && char_mask_[c] != 0 ? FindSymbol(first, ns, static_cast<uint8_t>(c)) : ns;
    if (k < ns) {
      PrefetchSuccessor(stats + 6 * k);
      const uint32_t low = MaskedFreqSum(first, k);
      const uint32_t freq = first[6 * k + 1];
      const uint32_t hi = low + freq + MaskedFreqSum(first + 6 * (k + 1), ns - k - 1);
      if (!rc->Encode(low, freq, scale + hi)) return false;
      see->Update();
      Update2(stats + 6 * k);
    } else {
      const uint32_t hi = MaskedFreqSum(first, ns);
      if (!rc->Encode(hi, scale, scale + hi)) return false;
      see->summ = static_cast<uint16_t>(see->summ + scale + hi);
      MaskAll(min_context_);
    }
  }
  if (!AfterSymbol()) return false;
  rc->Normalize();
  return true;
}

int Model::DecodeSymbol(RangeDecoder* rc) {
  if (NumStates(min_context_) != 1) {
    Ref p = Stats(min_context_);
    const uint32_t total = SummFreq(min_context_);
    uint32_t count;
    if (!rc->GetCount(total, &count)) return -1;
    uint32_t hi = Freq(p);
    if (count < hi) {
      rc->Decode(0, hi);
      Update1First(p, total);
    } else {
      prev_success_ = 0;
      uint32_t i = LastIndex(min_context_);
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
        rc->Decode(hi, total - hi);
        OpenAllSymbols();
        MaskAll(min_context_);
        found_state_ = 0;
      }
    }
  } else {
    const Ref rs = OneState(min_context_);
    uint16_t* bs = BinSumm(rs);
    if (rc->GetBinCount() < *bs) {
      rc->Decode(0, *bs);
      *bs = static_cast<uint16_t>(*bs + kInterval - ((*bs + 32) >> 7));
      UpdateBin(rs);
    } else {
      rc->Decode(*bs, kBinScale - *bs);
      *bs = static_cast<uint16_t>(*bs - ((*bs + 32) >> 7));
      init_esc_ = kExpEscape[*bs >> 10];
      EscapeBin(rs);
    }
  }
  while (found_state_ == 0) {
    rc->Normalize();
    do {
      ++order_fall_;
      min_context_ = Suffix(min_context_);
      if (min_context_ == 0) return -1;
    } while (LastIndex(min_context_) == last_mask_);
    const uint32_t n = LastIndex(min_context_) - last_mask_;
    uint32_t scale;
    See2* see = MakeEscFreq(n, &scale);
    // Masked symbols count as frequency 0 (see the encoder). The running sums are kept so that
    // the decoded state is found by bisection instead of a second pass over the list.
    const uint8_t* const first = b_ + Stats(min_context_);
    const uint32_t ns = LastIndex(min_context_) + 1;
    uint32_t cum[256];
    uint32_t hi = 0;
    uint32_t k = 0;
    for (; k + 2 <= ns; k += 2) {
      const uint32_t f0 = first[6 * k + 1] & char_mask_[first[6 * k]];
      const uint32_t f1 = first[6 * k + 7] & char_mask_[first[6 * k + 6]];
      cum[k] = hi + f0;
      hi += f0 + f1;
      cum[k + 1] = hi;
    }
    if (k < ns) {
      hi += first[6 * k + 1] & char_mask_[first[6 * k]];
      cum[k] = hi;
    }
    const uint32_t total = scale + hi;
    uint32_t count;
    if (!rc->GetCount(total, &count)) return -1;
    if (count < hi) {
      // The first state whose running sum exceeds the count.
      uint32_t lo = 0, len = ns;
      while (len > 1) {
        const uint32_t half = len >> 1;
        lo = cum[lo + half - 1] <= count ? lo + half : lo;
        len -= half;
      }
      const uint8_t* const s = first + 6 * lo;
      const uint32_t acc = cum[lo];
      rc->Decode(acc - s[1], s[1]);
      see->Update();
      Update2(static_cast<Ref>(s - b_));
    } else {
      rc->Decode(hi, scale);
      MaskAll(min_context_);
      see->summ = static_cast<uint16_t>(see->summ + total);
    }
  }
  const int symbol = Sym(found_state_);
  if (!AfterSymbol()) return -1;
  rc->Normalize();
  return symbol;
}

bool ValidParameters(int order, uint32_t memory) {
  // The heap must hold the reserve, the order-0 context and the starting chain.
  return order >= kPpmMinOrder && order <= kPpmMaxOrder &&
         memory >= kReserveUnits * kUnitSize + (1u << 16) && memory <= 0xFFFFFFFFu - 64;
}

}  // namespace

PpmStatus PpmEncode(const uint8_t* input, size_t size, int order, uint32_t memory_bytes,
                    std::vector<uint8_t>* output, size_t output_limit) {
  if (!ValidParameters(order, memory_bytes)) return PpmStatus::kBadParameters;
  auto model = std::make_unique<Model>();
  if (!model->Allocate(order, memory_bytes, size >= kLargePagesFrom)) {
    return PpmStatus::kOutOfMemory;
  }
  if (!model->Restart()) return PpmStatus::kOutOfMemory;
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
  if (output_size > PpmMaxDecodedSize(size)) return PpmStatus::kCorruptInput;
  auto model = std::make_unique<Model>();
  if (!model->Allocate(order, memory_bytes, output_size >= kLargePagesFrom)) {
    return PpmStatus::kOutOfMemory;
  }
  if (!model->Restart()) return PpmStatus::kOutOfMemory;
  RangeDecoder rc(input, size);
  for (size_t i = 0; i < output_size; ++i) {
    const int c = model->DecodeSymbol(&rc);
    if (c < 0) return PpmStatus::kCorruptInput;
    output[i] = static_cast<uint8_t>(c);
  }
  return PpmStatus::kOk;
}

}  // namespace engine
