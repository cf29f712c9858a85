/*
 * Holds one value of a storage type plus a null flag. The bytes live either in owned storage (an
 * inline buffer for small values, a reusable heap block for larger ones) or in a caller's buffer
 * that the variant points at without owning. StoreOwned is the single path that writes owned
 * bytes. The setters shown here pass through SetTyped, which converts the value to the variant's
 * current type. The getters convert on read through ConvertValueBuffer. Arithmetic, negation,
 * comparison, the stream format (type byte, null flag, int32 size, data) and the host value bridge
 * are all built on these.
 */
#include "engine/types/variant.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"
#include "engine/types/stream.h"
#include "engine/types/value_codec.h"
#include "engine/types/value_errors.h"

namespace engine {
namespace {

// The extended getters, setters and InvertValue move exactly kExtendedSize bytes as a bftExtended
// value, so the fixed size of that type must match.
static_assert(FixedValueDataSize(bftExtended) == kExtendedSize);

// Whether `size` bytes can hold a value of `type`: exactly the fixed size, or a whole string
// with room for its terminator.
bool ValidValueSize(BaseFieldType type, int32_t size) {
  // A negative size never fits; a damaged stream size can be negative.
  if (size < 0) return false;
  int32_t fixed = FixedValueDataSize(type);
  if (fixed >= 0) return size == fixed;
  // Wide strings need at least the two-byte terminator and whole code units, so a size of 3 is
  // rejected.
  if (IsWideStringDataType(type)) return size >= 2 && size % 2 == 0;
  // A wide CLOB has no terminator, so 0 is valid; only an odd byte count fails.
  if (type == bftWideClob) return size % 2 == 0;
  if (IsAnsiStringDataType(type)) return size >= 1;
  // Any other variable-size type accepts every non-negative size.
  return true;
}

// Used with 30054 by SetData and with kLoadSize by LoadFromStream, so each caller raises its own
// code for the same message.
[[noreturn]] void ThrowBadSize(int code, BaseFieldType type, int32_t size) {
  throw EngineException(code, "Invalid data size %d for data type '%s'",
                        {size, BaseFieldTypeToSQLName(type)});
}

// Indexed by Operator: the order of both tables must follow the enum.
constexpr const char* kOperatorNames[4] = {"+", "-", "*", "/"};
constexpr int kOperatorCodes[4] = {30124, 30125, 30126, 30127};
enum Operator { kAdd = 0, kSub = 1, kMul = 2, kDiv = 3 };

// Computes `op` in the width of T with two's-complement wrap-around. The int64 operands are first
// truncated to T. Add, subtract and multiply run in the unsigned type, which avoids signed
// overflow, e.g. int8 100 + 100 = 200, read back as -56.
template <typename T>
T WrapInt(int64_t a, int64_t b, Operator op) {
  using U = std::make_unsigned_t<T>;
  U ua = static_cast<U>(a), ub = static_cast<U>(b);
  switch (op) {
    case kAdd:
      return static_cast<T>(static_cast<U>(ua + ub));
    case kSub:
      return static_cast<T>(static_cast<U>(ua - ub));
    case kMul:
      return static_cast<T>(static_cast<U>(static_cast<uint64_t>(ua) * ub));
    // Both operands are truncated to T before the zero test, so a divisor that truncates to 0 also
    // raises.
    case kDiv: {
      T ta = static_cast<T>(a), tb = static_cast<T>(b);
      if (tb == 0) throw ArithmeticError("Division by zero");
      if constexpr (std::is_signed_v<T>) {
        if (tb == -1 && ta == std::numeric_limits<T>::min()) {
          // The small widths divide in 32 bits and wrap; the full widths overflow.
          if constexpr (sizeof(T) >= 4) throw ArithmeticError("Integer overflow");
          // For int8, -128 / -1 gives 0 - 0x80 = 0x80 in uint8, which is -128 again.
          return static_cast<T>(static_cast<U>(0 - static_cast<U>(ta)));
        }
      }
      // C++ integer division truncates toward zero: -7 / 2 = -3.
      return static_cast<T>(ta / tb);
    }
  }
  return 0;
}

// Plain IEEE arithmetic, so overflow in +, - or * gives infinity unchecked. Only division by zero
// raises: 0/0 and NaN/0 with one message, any other x/0 with the other.
template <typename F>
F FloatOp(F a, F b, Operator op) {
  switch (op) {
    case kAdd:
      return a + b;
    case kSub:
      return a - b;
    case kMul:
      return a * b;
    case kDiv:
      if (b == 0) {
        throw ArithmeticError(a == 0 || std::isnan(a) ? "Invalid floating point operation"
                                                      : "Floating point division by zero");
      }
      return a / b;
  }
  return 0;
}

// The wrapping 32-bit operation used on the date and time halves.
int32_t Int32Op(int32_t a, int32_t b, Operator op) { return WrapInt<int32_t>(a, b, op); }

}  // namespace

Variant::Variant(BaseFieldType data_type) : data_type_(data_type) {}

Variant::~Variant() = default;

// A null source goes through LinkTo; a non-null one is copied into this variant's own storage.
Variant::Variant(const Variant& other) : data_type_(other.data_type_) { Assign(other, true); }

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) Assign(other, true);
  return *this;
}

// Delegates to move assignment; the members start from their declared initializers, so the
// self-check there never fires here.
Variant::Variant(Variant&& other) noexcept { *this = std::move(other); }

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this == &other) return *this;
  if (other.is_data_linked_ && other.data_ != nullptr && InOwnStorage(other.data_)) {
    // The source points into this variant's own storage, which taking over the source's
    // storage would free: the value is copied into place instead (no allocation: it fits the
    // storage it lies in).
    if (other.is_null_) {
      ReleaseBuffer();
      data_type_ = other.data_type_;
      is_null_ = true;
    } else {
      StoreOwned(other.data_, other.data_size_, other.data_type_);
    }
    other.data_ = nullptr;
    other.data_size_ = 0;
    other.is_null_ = true;
    other.is_data_linked_ = false;
    return *this;
  }
  // Otherwise the source's heap block and pointer are taken over. A pointer into that block stays
  // valid because the block moves with it; a linked pointer refers to outside memory.
  data_type_ = other.data_type_;
  data_size_ = other.data_size_;
  is_null_ = other.is_null_;
  is_data_linked_ = other.is_data_linked_;
  heap_ = std::move(other.heap_);
  heap_capacity_ = other.heap_capacity_;
  // Inline bytes do not move with the heap block: they are copied, and data_ is pointed at this
  // variant's inline_, or it would refer to the source's array.
  if (other.data_ == other.inline_) {
    std::memcpy(inline_, other.inline_, kInlineSize);
    data_ = inline_;
  } else {
    data_ = other.data_;
  }
  // The source is left as null with no storage, so nothing it gave away is used or freed through
  // it.
  other.data_ = nullptr;
  other.data_size_ = 0;
  other.is_null_ = true;
  other.is_data_linked_ = false;
  other.heap_capacity_ = 0;
  return *this;
}

// True when `p` lies in the inline buffer or anywhere in the heap block up to its capacity, not
// just up to data_size_.
bool Variant::InOwnStorage(const uint8_t* p) const {
  // Compared as addresses: `p` may point anywhere.
  auto address = reinterpret_cast<uintptr_t>(p);
  auto inside = [address](const uint8_t* block, int32_t size) {
    auto begin = reinterpret_cast<uintptr_t>(block);
    return block != nullptr && address >= begin && address < begin + static_cast<uintptr_t>(size);
  };
  return inside(inline_, kInlineSize) || inside(heap_.get(), heap_capacity_);
}

// Only the pointer is dropped; is_null_ and data_type_ are left for the caller to set.
void Variant::ReleaseBuffer() {
  data_ = nullptr;
  data_size_ = 0;
  is_data_linked_ = false;
  // The heap block is kept for reuse; it is freed with the variant.
}

// Sizes up to kInlineSize go inline. Larger ones reuse the heap block when its capacity suffices,
// else a block of exactly `size` bytes is allocated. For example, with capacity 100, storing 200
// bytes allocates 200, and the old block stays alive in `replaced` until the function returns.
void Variant::StoreOwned(const void* bytes, int32_t size, BaseFieldType type) {
  // The source may lie in this variant's own storage (a pointer taken from it, a variant linked
  // to it, the variant itself): the bytes are moved, not copied, and a block that is replaced is
  // freed only after the copy.
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  std::unique_ptr<uint8_t[]> replaced;
  uint8_t* dest = inline_;
  if (size > kInlineSize) {
    if (heap_capacity_ < size) {
      replaced = std::move(heap_);
      heap_ = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
      heap_capacity_ = size;
    }
    dest = heap_.get();
  }
  // memmove, since source and destination may overlap.
  if (size > 0) std::memmove(dest, src, static_cast<size_t>(size));
  data_ = dest;
  data_size_ = size;
  data_type_ = type;
  is_data_linked_ = false;
  is_null_ = false;
}

// Unlike ReleaseBuffer this also frees the heap block, leaving a null value of `data_type`.
void Variant::Clear(BaseFieldType data_type) {
  ReleaseBuffer();
  heap_.reset();
  heap_capacity_ = 0;
  data_type_ = data_type;
  is_null_ = true;
}

// Only the flag changes; the type and storage stay for later setters to reuse.
void Variant::SetNull(BaseFieldType /*data_type*/) { is_null_ = true; }

// A null value is only retyped. Otherwise it is converted, and any exception from the conversion
// turns it into a null of the new type instead of propagating.
void Variant::SetDataType(BaseFieldType data_type) {
  if (IsNull()) {
    Clear(data_type);
    return;
  }
  try {
    Cast(data_type);
  } catch (const std::exception&) {
    // The one place where a failed conversion is not an error: the value is dropped.
    Clear(data_type);
  }
}

// Copying is skipped for self-assignment and for a null source, which go through LinkTo like an
// uncopied assignment.
void Variant::Assign(const Variant& source, bool copy_data) {
  if (!copy_data || this == &source || source.IsNull()) {
    LinkTo(source);
    return;
  }
  StoreOwned(source.data_, source.data_size_, source.data_type_);
}

// A null buffer makes a NULL of `data_type`.
void Variant::SetData(const void* buffer, int32_t size, BaseFieldType data_type, bool copy_data) {
  if (buffer == nullptr) {
    ReleaseBuffer();
    data_type_ = data_type;
    is_null_ = true;
    return;
  }
  // The size is checked before anything changes, so a bad size leaves the old value.
  if (!ValidValueSize(data_type, size)) ThrowBadSize(30054, data_type, size);
  if (copy_data) {
    StoreOwned(buffer, size, data_type);
  } else {
    // Uncopied data points at the caller's buffer, which must outlive the variant. is_data_linked_
    // keeps SetTyped from writing into that buffer in place.
    ReleaseBuffer();
    data_ = static_cast<uint8_t*>(const_cast<void*>(buffer));
    data_size_ = size;
    data_type_ = data_type;
    is_data_linked_ = true;
    is_null_ = false;
  }
}

// Returns false without writing for NULL and for empty strings. A `max_size` of -1 skips the
// bound.
bool Variant::CopyDataToAddress(void* buffer, int32_t max_size) const {
  if (IsNull()) return false;
  // The bound is tested before the empty-string case, so a one-byte empty ANSI string with
  // max_size 0 still raises.
  if (max_size != -1 && max_size < data_size_) throw EngineException(value_error::kBufferSizeExceeded, "Buffer size exceeded");
  // An empty string is stored as NULL (a wide empty string is its terminator alone).
  if (IsAnsiStringDataType(data_type_) && data_size_ <= 1) return false;
  if (engine::IsWideStringDataType(data_type_) && data_size_ <= 2) return false;
  std::memcpy(buffer, data_, static_cast<size_t>(data_size_));
  return true;
}

// Conversion goes into a temporary first, so a ConvertError or cast error leaves the value and its
// type unchanged.
void Variant::Cast(BaseFieldType new_data_type) {
  if (new_data_type == data_type_) return;
  if (IsNull()) {
    Clear(new_data_type);
    return;
  }
  std::vector<uint8_t> converted = ConvertValueBuffer(data_, data_size_, data_type_, new_data_type);
  StoreOwned(converted.data(), static_cast<int32_t>(converted.size()), new_data_type);
}

// With `partial_key`, only as many characters as `value` holds are compared (StrLen; -1, meaning
// whole strings, when it is null or not a string). For example, "abc" against "ab" compares just
// "ab".
CompareResult Variant::Compare(const Variant& value, bool true_false_null_logic,
                               bool case_insensitive, bool partial_key) const {
  int32_t char_count = partial_key ? value.StrLen() : -1;
  CompareResult r = CompareValueBuffers(data_, value.data_, data_type_, value.data_type_, IsNull(),
                                        value.IsNull(), case_insensitive, char_count, data_size_,
                                        value.data_size_);
  if (true_false_null_logic) return r;
  // Without three-valued null logic, NULL sorts below every value and two NULLs are equal.
  switch (r) {
    case cmprLeftNull:
      return cmprLower;
    case cmprRightNull:
      return cmprGreater;
    case cmprBothNull:
      return cmprEqual;
    default:
      return r;
  }
}

namespace {

// The result type comes from GetResultDataType without date preference. The left operand is cast
// to it in place, and the right one is read through the typed getters, which convert it. Strings
// only concatenate; unknown and blob results raise the operator's own code.
void Arithmetic(Variant* left, const Variant& right, Operator op) {
  bool left_string = left->IsStringDataType();
  // Right NULL: concatenation keeps the left string unchanged.
  if (right.IsNull()) {
    // NULL is the empty string in a concatenation, and absorbs every other operation.
    if (!(op == kAdd && left_string)) left->SetNull();
    return;
  }
  // Left NULL: concatenation yields a copy of the right value; every other operation leaves NULL.
  if (left->IsNull()) {
    if (op == kAdd && left_string) left->Assign(right, true);
    return;
  }
  BaseFieldType result = GetResultDataType(left->DataType(), right.DataType(), false);
  auto non_numeric = [&]() {
    throw EngineException(kOperatorCodes[op], "Non-numeric argument in numeric operator '%s'",
                          {kOperatorNames[op]});
  };
  if (result == bftUnknown || IsBlobDataType(result)) non_numeric();
  if (IsStringDataType(result) && op != kAdd) non_numeric();
  // The cast happens before the operation, so a later failure leaves the left operand already
  // converted.
  left->Cast(result);
  switch (result) {
    case bftChar:
    case bftVarchar: {
      // AsAnsiString stops at the first zero, so the joined text is re-terminated here.
      std::string s = left->AsAnsiString() + right.AsAnsiString();
      std::vector<uint8_t> bytes(s.begin(), s.end());
      bytes.push_back(0);
      left->SetData(bytes.data(), static_cast<int32_t>(bytes.size()), result, true);
      break;
    }
    case bftWideChar:
    case bftWideVarchar: {
      std::u16string s = left->AsWideString() + right.AsWideString();
      // The buffer is zero-filled, so its last code unit is the terminator.
      std::vector<uint8_t> bytes((s.size() + 1) * 2, 0);
      for (size_t i = 0; i < s.size(); ++i) StoreLE<uint16_t>(bytes.data() + 2 * i, s[i]);
      left->SetData(bytes.data(), static_cast<int32_t>(bytes.size()), result, true);
      break;
    }
    case bftSignedInt8:
      left->SetAsShortint(WrapInt<int8_t>(left->AsShortint(), right.AsShortint(), op));
      break;
    case bftSignedInt16:
      left->SetAsSmallint(WrapInt<int16_t>(left->AsSmallint(), right.AsSmallint(), op));
      break;
    case bftSignedInt32:
      left->SetAsInteger(WrapInt<int32_t>(left->AsInteger(), right.AsInteger(), op));
      break;
    case bftSignedInt64:
      left->SetAsInt64(WrapInt<int64_t>(left->AsInt64(), right.AsInt64(), op));
      break;
    case bftUnsignedInt8:
      left->SetAsByte(WrapInt<uint8_t>(left->AsByte(), right.AsByte(), op));
      break;
    case bftUnsignedInt16:
      left->SetAsWord(WrapInt<uint16_t>(left->AsWord(), right.AsWord(), op));
      break;
    case bftUnsignedInt32:
      left->SetAsCardinal(WrapInt<uint32_t>(left->AsCardinal(), right.AsCardinal(), op));
      break;
    case bftSingle:
      left->SetAsSingle(FloatOp<float>(left->AsSingle(), right.AsSingle(), op));
      break;
    case bftDouble:
      left->SetAsDouble(FloatOp<double>(left->AsDouble(), right.AsDouble(), op));
      break;
    case bftExtended:
      left->SetAsExtended(FloatOp<long double>(left->AsExtended(), right.AsExtended(), op));
      break;
    case bftCurrency:
      left->SetAsCurrency(FloatOp<double>(left->AsCurrency(), right.AsCurrency(), op));
      break;
    case bftDate:
      left->SetAsEngineDate(Int32Op(left->AsEngineDate(), right.AsEngineDate(), op));
      break;
    case bftTime:
      left->SetAsEngineTime(Int32Op(left->AsEngineTime(), right.AsEngineTime(), op));
      break;
    // Both halves are combined separately, each with 32-bit wrap, then normalized. A time of
    // kMSecsPerDay + 5 gives days 1, time 5. A time of -5 gives 0 days and -5, then becomes
    // kMSecsPerDay - 5 with days -1.
    case bftDateTime: {
      EngineDateTime a = left->AsEngineDateTime(), b = right.AsEngineDateTime();
      int64_t date = Int32Op(a.date, b.date, op);
      int64_t time = Int32Op(a.time, b.time, op);
      // Whole days of the time half move into the date half; a negative time borrows days.
      if (time >= kMSecsPerDay || time < 0) {
        int64_t days = time / kMSecsPerDay;
        time %= kMSecsPerDay;
        if (time < 0) {
          time += kMSecsPerDay;
          --days;
        }
        date += days;
      }
      left->SetAsEngineDateTime({static_cast<int32_t>(date), static_cast<int32_t>(time)});
      break;
    }
    // Every operator on logical values yields the OR of both.
    case bftLogical:
      left->SetAsBoolean(left->AsBoolean() || right.AsBoolean());
      break;
    // Any other result type, such as a CLOB, raises the non-numeric error.
    default:
      non_numeric();
  }
}

}  // namespace

// ArithmeticError and ConvertError pass through these three unwrapped.
void Variant::Add(const Variant& value) { Arithmetic(this, value, kAdd); }
void Variant::Sub(const Variant& value) { Arithmetic(this, value, kSub); }
void Variant::Mul(const Variant& value) { Arithmetic(this, value, kMul); }

// EngineException is rethrown as is. Any other std::exception becomes kDivisionError, e.g.
// "Division error: Division by zero".
void Variant::Division(const Variant& value) {
  try {
    Arithmetic(this, value, kDiv);
  } catch (const EngineException&) {
    throw;
  } catch (const std::exception& e) {
    throw EngineException(value_error::kDivisionError, "Division error: %s", {std::string(e.what())});
  }
}

// Negates in place. int8 and int16 wrap (-(-128) = -128); the int32 and int64 minimums raise. NULL
// is left alone.
void Variant::InvertValue() {
  if (IsNull()) return;
  switch (data_type_) {
    case bftSignedInt8:
      SetAsShortint(static_cast<int8_t>(0 - static_cast<uint8_t>(AsShortint())));
      break;
    case bftSignedInt16:
      SetAsSmallint(static_cast<int16_t>(0 - static_cast<uint16_t>(AsSmallint())));
      break;
    case bftSignedInt32: {
      int32_t v = AsInteger();
      if (v == INT32_MIN) throw ArithmeticError("Integer overflow");
      SetAsInteger(-v);
      break;
    }
    case bftSignedInt64: {
      int64_t v = AsInt64();
      if (v == INT64_MIN) throw ArithmeticError("Integer overflow");
      SetAsInt64(-v);
      break;
    }
    // Unsigned values become the signed type of the same width, negated with wrap. Byte 200 gives
    // 0 - 200 = -200, stored in int8 as 56; byte 5 gives -5. Clear sets the type first because
    // SetTyped converts to the current type.
    case bftUnsignedInt8: {
      int8_t v = static_cast<int8_t>(0 - static_cast<uint8_t>(AsByte()));
      Clear(bftSignedInt8);
      SetAsShortint(v);
      break;
    }
    case bftUnsignedInt16: {
      int16_t v = static_cast<int16_t>(0 - static_cast<uint16_t>(AsWord()));
      Clear(bftSignedInt16);
      SetAsSmallint(v);
      break;
    }
    case bftUnsignedInt32: {
      // Unsigned subtraction: cardinal 5 gives 4294967291, read as int32 -5.
      int32_t v = static_cast<int32_t>(0 - AsCardinal());
      Clear(bftSignedInt32);
      SetAsInteger(v);
      break;
    }
    case bftSingle:
      SetAsSingle(-AsSingle());
      break;
    case bftDouble:
      SetAsDouble(-AsDouble());
      break;
    case bftExtended: {
      // Flip the sign bit: exact for every value.
      uint8_t bytes[kExtendedSize];
      std::memcpy(bytes, data_, kExtendedSize);
      // The sign is the top bit of the last byte in the little-endian 80-bit layout.
      bytes[9] ^= 0x80;
      StoreOwned(bytes, kExtendedSize, bftExtended);
      break;
    }
    case bftCurrency:
      SetAsCurrency(-AsCurrency());
      break;
    case bftDate:
      // The day number is negated with 32-bit wrap; bftTime has no case and raises below.
      SetAsEngineDate(static_cast<int32_t>(0u - static_cast<uint32_t>(AsEngineDate())));
      break;
    case bftLogical:
      SetAsBoolean(!AsBoolean());
      break;
    default:
      throw EngineException(value_error::kInvertNonNumeric, "Cannot invert value with non-numeric type '%s'",
                            {BaseFieldTypeToSQLName(data_type_)});
  }
}

// Characters without the terminator: ANSI size 4 gives 3, wide size 8 gives 3. Returns -1 for NULL
// and for non-strings.
int32_t Variant::StrLen() const {
  if (IsNull()) return -1;
  if (IsAnsiStringDataType(data_type_)) return data_size_ - 1;
  if (engine::IsWideStringDataType(data_type_)) return data_size_ / 2 - 1;
  return -1;
}

// Narrows to bftVarchar only when the text survives a round trip through the ANSI code page;
// otherwise the wide value stays as it is.
void Variant::TryToReduceWideStringToAnsiString() {
  if (IsNull() || !engine::IsWideStringDataType(data_type_)) return;
  std::u16string wide = AsWideString();
  std::string ansi = locale::WideToAnsi(wide);
  if (locale::AnsiToWide(ansi) != wide) return;
  std::vector<uint8_t> bytes(ansi.begin(), ansi.end());
  bytes.push_back(0);
  StoreOwned(bytes.data(), static_cast<int32_t>(bytes.size()), bftVarchar);
}

// A NULL writes 2 bytes: the type, then 255. A value writes the type, 0, its int32 little-endian
// size, and the bytes.
void Variant::SaveToStream(Stream& stream) const {
  uint8_t type = data_type_;
  WriteBufferChecked(stream, &type, 1, value_error::kSaveDataType);
  uint8_t null_flag = IsNull() ? 255 : 0;
  WriteBufferChecked(stream, &null_flag, 1, value_error::kSaveNullFlag);
  if (IsNull()) return;
  uint8_t size[4];
  StoreLE<int32_t>(size, data_size_);
  WriteBufferChecked(stream, size, 4, value_error::kSaveSize);
  WriteBufferChecked(stream, data_, data_size_, value_error::kSaveData);
}

// Clear comes first, so any failure after it leaves a null variant.
void Variant::LoadFromStream(Stream& stream) {
  Clear(bftUnknown);
  uint8_t type = 0;
  ReadBufferChecked(stream, &type, 1, value_error::kLoadDataType);
  if (type >= kBaseFieldTypeCount) {
    throw EngineException(value_error::kLoadDataType, "Unknown DataType: '%s'", {std::to_string(type)});
  }
  data_type_ = static_cast<BaseFieldType>(type);
  uint8_t null_flag = 0;
  ReadBufferChecked(stream, &null_flag, 1, value_error::kLoadNullFlag);
  // Any non-zero flag reads as NULL, not just 255.
  if (null_flag != 0) return;
  uint8_t size_bytes[4];
  ReadBufferChecked(stream, size_bytes, 4, value_error::kLoadSize);
  int32_t size = LoadLE<int32_t>(size_bytes);
  if (!ValidValueSize(data_type_, size)) ThrowBadSize(value_error::kLoadSize, data_type_, size);
  // The buffer grows with the bytes actually delivered, so that a damaged size never allocates
  // ahead of the data and a stream's own idea of its size is never trusted for a buffer bound.
  constexpr int64_t kChunk = 64 * 1024;
  const int64_t position = stream.Position();
  std::vector<uint8_t> bytes;
  int64_t total = 0;
  // A size of 150,000 reads 65,536 + 65,536 + 18,928. A short or failed read raises, reporting the
  // bytes gathered so far.
  while (total < size) {
    int64_t want = std::min<int64_t>(kChunk, size - total);
    bytes.resize(static_cast<size_t>(total + want));
    int64_t got = stream.Read(bytes.data() + total, want);
    // The min keeps a stream that reports more than requested from pushing `total` past the
    // buffer.
    if (got > 0) total += std::min(got, want);
    if (got != want) {
      throw EngineException(value_error::kLoadData,
                            "Cannot read from stream. Position = %d, Stream size = %d, Block size "
                            "= %d, Bytes Read = %d",
                            {position, stream.Size(), static_cast<int64_t>(size), total});
    }
  }
  StoreOwned(bytes.data(), size, data_type_);
}

// --- Typed access ---

void Variant::RequireNotNull() const {
  // The fixed-type getters raise on NULL, whereas the string getters return an empty string.
  if (IsNull()) throw EngineException(value_error::kGetNull, "Value is Null");
}

// Returns either data_ itself or a converted copy owned by `*out`, which must outlive the pointer.
const uint8_t* Variant::GetTyped(BaseFieldType type, std::unique_ptr<uint8_t[]>* out,
                                 int32_t* size) const {
  if (type == data_type_) {
    *size = data_size_;
    return data_;
  }
  std::vector<uint8_t> converted = ConvertValueBuffer(data_, data_size_, data_type_, type);
  *size = static_cast<int32_t>(converted.size());
  *out = std::make_unique<uint8_t[]>(converted.size() + 1);
  // make_unique value-initializes the block, so a zero byte follows the converted bytes.
  std::memcpy(out->get(), converted.data(), converted.size());
  return out->get();
}

template <typename T>
T Variant::GetFixed(BaseFieldType type) const {
  RequireNotNull();
  // Reads the little-endian T directly, or from a converted temporary; conversion errors
  // propagate.
  if (type == data_type_) return LoadLE<T>(data_);
  std::vector<uint8_t> converted = ConvertValueBuffer(data_, data_size_, data_type_, type);
  return LoadLE<T>(converted.data());
}

int8_t Variant::AsShortint() const { return GetFixed<int8_t>(bftSignedInt8); }
int16_t Variant::AsSmallint() const { return GetFixed<int16_t>(bftSignedInt16); }
int32_t Variant::AsInteger() const { return GetFixed<int32_t>(bftSignedInt32); }
int64_t Variant::AsInt64() const { return GetFixed<int64_t>(bftSignedInt64); }
uint8_t Variant::AsByte() const { return GetFixed<uint8_t>(bftUnsignedInt8); }
uint16_t Variant::AsWord() const { return GetFixed<uint16_t>(bftUnsignedInt16); }
uint32_t Variant::AsCardinal() const { return GetFixed<uint32_t>(bftUnsignedInt32); }
float Variant::AsSingle() const { return GetFixed<float>(bftSingle); }
double Variant::AsDouble() const { return GetFixed<double>(bftDouble); }
double Variant::AsCurrency() const { return GetFixed<double>(bftCurrency); }
int32_t Variant::AsEngineDate() const { return GetFixed<int32_t>(bftDate); }
int32_t Variant::AsEngineTime() const { return GetFixed<int32_t>(bftTime); }
// Any non-zero logical value is true; true is stored as -1.
bool Variant::AsBoolean() const { return GetFixed<int16_t>(bftLogical) != 0; }

long double Variant::AsExtended() const {
  RequireNotNull();
  std::unique_ptr<uint8_t[]> holder;
  int32_t size = 0;
  const uint8_t* p = GetTyped(bftExtended, &holder, &size);
  // Goes through the host long double, which rounds where that is not the x87 format.
  return ExtendedToLongDouble(p);
}

EngineDateTime Variant::AsEngineDateTime() const {
  RequireNotNull();
  std::unique_ptr<uint8_t[]> holder;
  int32_t size = 0;
  const uint8_t* p = GetTyped(bftDateTime, &holder, &size);
  // The first four bytes are the date and the next four the time.
  return {LoadLE<int32_t>(p), LoadLE<int32_t>(p + 4)};
}

double Variant::AsTDate() const { return EngineDateToDateTime(AsEngineDate()); }
double Variant::AsTTime() const { return EngineTimeToDateTime(AsEngineTime()); }
double Variant::AsTDateTime() const {
  EngineDateTime v = AsEngineDateTime();
  return EngineDateTimeToDateTime(v.date, v.time);
}

std::string Variant::AsAnsiString() const {
  if (IsNull()) return std::string();
  std::unique_ptr<uint8_t[]> holder;
  int32_t size = 0;
  const uint8_t* p = GetTyped(bftVarchar, &holder, &size);
  size_t n = 0;
  while (n < static_cast<size_t>(size) && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::u16string Variant::AsWideString() const {
  if (IsNull()) return std::u16string();
  std::unique_ptr<uint8_t[]> holder;
  int32_t size = 0;
  const uint8_t* p = GetTyped(bftWideVarchar, &holder, &size);
  std::u16string s;
  // An odd trailing byte is ignored, and a zero unit ends the text.
  for (int32_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(LoadLE<uint16_t>(p + i));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

std::string Variant::AsUtf8String() const { return locale::WideToUtf8(AsWideString()); }

// The variant keeps its type: the incoming value is converted to it, and only a bftUnknown variant
// adopts the setter's type. The first branch overwrites owned storage of the same fixed type in
// place, with no allocation.
void Variant::SetTyped(const void* bytes, int32_t size, BaseFieldType setter_type) {
  if (!IsNull() && !is_data_linked_ && data_type_ == setter_type &&
      FixedValueDataSize(setter_type) >= 0) {
    std::memcpy(data_, bytes, static_cast<size_t>(size));
    return;
  }
  BaseFieldType target = data_type_ == bftUnknown ? setter_type : data_type_;
  // An empty string (no bytes, or just its terminator) becomes a NULL of the target type, without
  // conversion: setting "" on an integer variant gives a null integer.
  bool empty_string =
      engine::IsStringDataType(setter_type) &&
      (bytes == nullptr || size <= (engine::IsWideStringDataType(setter_type) ? 2 : 1));
  if (empty_string) {
    ReleaseBuffer();
    data_type_ = target;
    is_null_ = true;
    return;
  }
  if (target == setter_type) {
    StoreOwned(bytes, size, target);
    return;
  }
  // Convert first, so that a failed conversion leaves the old value in place.
  std::vector<uint8_t> converted = ConvertValueBuffer(bytes, size, setter_type, target);
  StoreOwned(converted.data(), static_cast<int32_t>(converted.size()), target);
}

void Variant::SetAsExtended(long double value) {
  uint8_t b[kExtendedSize];
  LongDoubleToExtended(value, b);
  SetTyped(b, kExtendedSize, bftExtended);
}
void Variant::SetAsEngineDateTime(EngineDateTime value) {
  uint8_t b[8];
  // Eight bytes: the date, then the time.
  StoreLE(b, value.date);
  StoreLE(b + 4, value.time);
  SetTyped(b, 8, bftDateTime);
}
// These three turn host date/time doubles into engine values before storing.
void Variant::SetAsTDate(double value) { SetAsEngineDate(DateTimeToEngineDate(value)); }
void Variant::SetAsTTime(double value) { SetAsEngineTime(DateTimeToEngineTime(value)); }
void Variant::SetAsTDateTime(double value) {
  EngineDateTime v;
  DateTimeToEngineDateTime(value, &v.date, &v.time);
  SetAsEngineDateTime(v);
}

void Variant::SetAsAnsiString(std::string_view value) {
  // An empty text becomes a NULL, as SetTyped does for terminator-only strings.
  if (value.empty()) {
    SetTyped(nullptr, 0, bftVarchar);
    return;
  }
  std::vector<uint8_t> bytes(value.begin(), value.end());
  bytes.push_back(0);
  SetTyped(bytes.data(), static_cast<int32_t>(bytes.size()), bftVarchar);
}

void Variant::SetAsWideString(std::u16string_view value) {
  if (value.empty()) {
    SetTyped(nullptr, 0, bftWideVarchar);
    return;
  }
  // UTF-16LE code units; the final zero unit from the fill is the terminator.
  std::vector<uint8_t> bytes((value.size() + 1) * 2, 0);
  for (size_t i = 0; i < value.size(); ++i) StoreLE<uint16_t>(bytes.data() + 2 * i, value[i]);
  SetTyped(bytes.data(), static_cast<int32_t>(bytes.size()), bftWideVarchar);
}

void Variant::SetAsUtf8String(std::string_view value) {
  // Converted to UTF-16 first, so the value is stored as a wide string unless the variant's type
  // converts it.
  SetAsWideString(locale::Utf8ToWide(value));
}

// --- Host value bridge ---

void Variant::SetAsHostValue(const HostValue& value) {
  // Empty and null kinds make the value NULL but keep its type. The other kinds call the typed
  // setters, which convert to the current type. int_value is truncated to each setter's width.
  switch (value.kind) {
    case HostValue::kEmpty:
    case HostValue::kNull:
      ReleaseBuffer();
      is_null_ = true;
      break;
    case HostValue::kSmallint:
      SetAsSmallint(static_cast<int16_t>(value.int_value));
      break;
    case HostValue::kInteger:
      SetAsInteger(static_cast<int32_t>(value.int_value));
      break;
    case HostValue::kSingle:
      SetAsSingle(static_cast<float>(value.float_value));
      break;
    case HostValue::kDouble:
      SetAsDouble(value.float_value);
      break;
    case HostValue::kCurrency:
      SetAsCurrency(value.float_value);
      break;
    case HostValue::kDate:
      // kDate carries a full host date-time, so it goes through the date-time setter.
      SetAsTDateTime(value.float_value);
      break;
    case HostValue::kOleStr:
    case HostValue::kUnicodeString:
      SetAsWideString(value.wide_value);
      break;
    case HostValue::kBoolean:
      SetAsBoolean(value.bool_value);
      break;
    case HostValue::kShortint:
      SetAsShortint(static_cast<int8_t>(value.int_value));
      break;
    case HostValue::kByte:
      SetAsByte(static_cast<uint8_t>(value.int_value));
      break;
    case HostValue::kWord:
      SetAsWord(static_cast<uint16_t>(value.int_value));
      break;
    case HostValue::kLongWord:
      SetAsCardinal(static_cast<uint32_t>(value.int_value));
      break;
    case HostValue::kInt64:
      SetAsInt64(value.int_value);
      break;
    case HostValue::kAnsiString:
      SetAsAnsiString(value.ansi_value);
      break;
    default:
      throw EngineException(value_error::kUnsupportedHostSet, "Unsupported Variant Type %s",
                            {std::to_string(static_cast<int>(value.kind))});
  }
}

// Maps each storage type to the nearest host kind. Date, time and date-time all become kDate
// doubles. Types without a case raise kUnsupportedHostGet.
HostValue Variant::AsHostValue() const {
  HostValue v;
  if (IsNull()) {
    v.kind = HostValue::kNull;
    return v;
  }
  switch (data_type_) {
    case bftChar:
    case bftVarchar:
    case bftClob:
    case bftBlob:
      v.kind = HostValue::kAnsiString;
      // A BLOB is taken as raw bytes up to its first zero or its end, without conversion.
      v.ansi_value = data_type_ == bftBlob
                         ? std::string(reinterpret_cast<const char*>(data_),
                                       strnlen(reinterpret_cast<const char*>(data_),
                                               static_cast<size_t>(data_size_)))
                         : AsAnsiString();
      break;
    case bftWideChar:
    case bftWideVarchar:
    case bftWideClob:
      v.kind = HostValue::kUnicodeString;
      v.wide_value = AsWideString();
      break;
    case bftSignedInt8:
      v.kind = HostValue::kShortint;
      v.int_value = AsShortint();
      break;
    case bftSignedInt16:
      v.kind = HostValue::kSmallint;
      v.int_value = AsSmallint();
      break;
    case bftSignedInt32:
      v.kind = HostValue::kInteger;
      v.int_value = AsInteger();
      break;
    case bftSignedInt64:
      v.kind = HostValue::kInt64;
      v.int_value = AsInt64();
      break;
    case bftUnsignedInt8:
      v.kind = HostValue::kByte;
      v.int_value = AsByte();
      break;
    case bftUnsignedInt16:
      v.kind = HostValue::kWord;
      v.int_value = AsWord();
      break;
    case bftUnsignedInt32:
      v.kind = HostValue::kLongWord;
      v.int_value = AsCardinal();
      break;
    case bftSingle:
      v.kind = HostValue::kSingle;
      v.float_value = AsSingle();
      break;
    case bftDouble:
      v.kind = HostValue::kDouble;
      v.float_value = AsDouble();
      break;
    case bftExtended:
      v.kind = HostValue::kDouble;
      // Narrowed straight from the stored bytes, rounding to nearest, ties to even.
      v.float_value = ExtendedToDouble(data_);
      break;
    case bftCurrency:
      v.kind = HostValue::kCurrency;
      v.float_value = AsCurrency();
      break;
    case bftDate:
      v.kind = HostValue::kDate;
      v.float_value = AsTDate();
      break;
    case bftTime:
      v.kind = HostValue::kDate;
      v.float_value = AsTTime();
      break;
    case bftDateTime:
      v.kind = HostValue::kDate;
      v.float_value = AsTDateTime();
      break;
    case bftLogical:
      v.kind = HostValue::kBoolean;
      v.bool_value = AsBoolean();
      break;
    default:
      throw EngineException(value_error::kUnsupportedHostGet, "Unsupported Variant Type %s",
                            {BaseFieldTypeToSQLName(data_type_)});
  }
  return v;
}

}  // namespace engine
