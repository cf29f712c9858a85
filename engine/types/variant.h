// Variant: the engine's value holder, used for parameters, defaults, constraint bounds and
// expression results.
//
// A Variant holds one value of a storage type (BaseFieldType) in that type's value encoding
// (engine/types/value_codec.h). It owns its buffer unless it is linked: a linked variant points
// into memory it does not own (typically a record buffer) and never frees or resizes it; the
// caller keeps that memory alive and unchanged while the variant refers to it.
//
// The variant keeps its type: a typed setter converts the value into the variant's type
// (setting AsInteger to 5 on a bftVarchar variant stores the text "5"), and a getter converts
// the held value into the getter's type. A variant of type bftUnknown adopts the setter's type.
//
// String values: ANSI strings are Windows-1252 bytes (std::string), wide strings are UTF-16
// (std::u16string). The held buffer of a string value includes its terminating zero, except for
// bftClob / bftWideClob, whose buffers hold the text without a terminator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/platform/coding.h"
#include "engine/types/field_types.h"

namespace engine {

class Stream;

// A bftDateTime value: engine date then engine time.
struct EngineDateTime {
  int32_t date = 0;
  int32_t time = 0;
  bool operator==(const EngineDateTime&) const = default;
};

// A value of the host data-access layer (dataset field values and parameters), as far as the
// engine exchanges values with it.
struct HostValue {
  enum Kind : uint8_t {
    kEmpty,     // unassigned
    kNull,      // SQL NULL
    kSmallint,  // int16
    kInteger,   // int32
    kSingle,
    kDouble,
    kCurrency,  // double amount
    kDate,      // floating date-time
    kOleStr,    // UTF-16 text
    kBoolean,
    kShortint,  // int8
    kByte,      // uint8
    kWord,      // uint16
    kLongWord,  // uint32
    kInt64,
    kAnsiString,     // Windows-1252 text
    kUnicodeString,  // UTF-16 text (the native string)
    kUnsupported,    // any other host kind (arrays, interfaces, ...)
  };
  Kind kind = kEmpty;
  int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  std::string ansi_value;
  std::u16string wide_value;
};

class Variant {
 public:
  // An empty (NULL) variant of the given type.
  explicit Variant(BaseFieldType data_type = bftUnknown);
  ~Variant();
  // Copies hold their own copy of the bytes (never linked).
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;

  BaseFieldType DataType() const { return data_type_; }
  // Bytes in the data buffer (strings include the terminating zero).
  int32_t DataSize() const { return data_size_; }
  bool IsNull() const { return is_null_ || data_ == nullptr; }
  const uint8_t* PData() const { return data_; }
  bool IsDataLinked() const { return is_data_linked_; }

  // Frees an owned buffer; the variant becomes a NULL of `data_type`, size 0, not linked.
  void Clear(BaseFieldType data_type);
  // Marks the variant NULL, keeping type and buffer (the argument is not used).
  void SetNull(BaseFieldType data_type = bftUnknown);
  // On a NULL variant changes the type (dropping any buffer); otherwise casts, and when the
  // conversion fails becomes a NULL of the new type.
  void SetDataType(BaseFieldType data_type);
  // Takes type, size and NULL state of `source`; copies the bytes, or links to them.
  void Assign(const Variant& source, bool copy_data);
  // Assign(source, false): inline, for reading a row's values once per evaluation.
  void LinkTo(const Variant& source) {
    if (this == &source) return;
    data_type_ = source.data_type_;
    is_data_linked_ = false;
    if (source.IsNull()) {
      data_ = nullptr;
      data_size_ = 0;
      is_null_ = true;
      return;
    }
    data_ = source.data_;
    data_size_ = source.data_size_;
    is_data_linked_ = true;
    is_null_ = false;
  }
  // Makes the variant a non-NULL value of `data_type` over the given bytes, copied or linked.
  void SetData(const void* buffer, int32_t size, BaseFieldType data_type, bool copy_data);
  // False for NULL and (without copying) for an empty string (data size <= 1); raises 20056
  // "Buffer size exceeded" when max_size is not -1 and smaller than the data size.
  bool CopyDataToAddress(void* buffer, int32_t max_size) const;
  // Converts the held value to `new_data_type` (no-op for the same type).
  void Cast(BaseFieldType new_data_type);

  // Compares this value (left) with `value` (right). Without true_false_null_logic NULL sorts
  // lowest and the result is one of cmprEqual / cmprLower / cmprGreater. With partial_key only
  // the first StrLen() characters of `value` are compared.
  CompareResult Compare(const Variant& value, bool true_false_null_logic = false,
                        bool case_insensitive = false, bool partial_key = false) const;

  // Arithmetic in place: this = this <op> value (see the rules on NULL, result types and wrap).
  void Add(const Variant& value);
  void Sub(const Variant& value);
  void Mul(const Variant& value);
  void Division(const Variant& value);
  // Negates a numeric value (unsigned types become signed; logical NOT for bftLogical).
  void InvertValue();

  bool IsNumericDataType() const { return engine::IsNumericDataType(data_type_); }
  bool IsStringDataType() const { return engine::IsStringDataType(data_type_); }
  bool IsWideStringDataType() const { return engine::IsWideStringDataType(data_type_); }
  bool IsBlobDataType() const { return engine::IsBlobDataType(data_type_); }
  bool IsDateTimeDataType() const { return engine::IsDateTimeDataType(data_type_); }

  // -1 for NULL or non-string values, else the number of characters.
  int32_t StrLen() const;
  // Replaces a wide-string value by the ANSI string when the text survives the round trip.
  void TryToReduceWideStringToAnsiString();

  // The value stream: type byte, NULL byte (255 when NULL), then int32 size and the bytes when
  // not NULL. Stored in files: do not change.
  void SaveToStream(Stream& stream) const;
  void LoadFromStream(Stream& stream);

  // Typed getters. Non-string getters raise 30016 "Value is Null" on a NULL variant; string
  // getters return the empty string.
  int8_t AsShortint() const;
  int16_t AsSmallint() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint8_t AsByte() const;
  uint16_t AsWord() const;
  uint32_t AsCardinal() const;
  uint32_t AsLongWord() const { return AsCardinal(); }
  float AsSingle() const;
  double AsDouble() const;
  // The held 80-bit value as the widest host float (exact where long double is x87 extended).
  long double AsExtended() const;
  std::string AsAnsiString() const;     // Windows-1252 bytes
  std::u16string AsWideString() const;  // UTF-16
  std::string AsUtf8String() const;     // the text as UTF-8 (via the wide string)
  int32_t AsEngineDate() const;
  int32_t AsEngineTime() const;
  EngineDateTime AsEngineDateTime() const;
  double AsTDate() const;  // floating date-time
  double AsTTime() const;
  double AsTDateTime() const;
  bool AsBoolean() const;
  bool AsLogical() const { return AsBoolean(); }
  double AsCurrency() const;

  // Typed setters: the value is carried in the setter's own type and converted into the
  // variant's type (an empty string leaves the variant NULL). An owned non-NULL value of the
  // setter's own fixed-size type is overwritten in place (inline: expression results are set
  // this way once per row).
  void SetAsShortint(int8_t value) { SetFixed(bftSignedInt8, value); }
  void SetAsSmallint(int16_t value) { SetFixed(bftSignedInt16, value); }
  void SetAsInteger(int32_t value) { SetFixed(bftSignedInt32, value); }
  void SetAsInt64(int64_t value) { SetFixed(bftSignedInt64, value); }
  void SetAsByte(uint8_t value) { SetFixed(bftUnsignedInt8, value); }
  void SetAsWord(uint16_t value) { SetFixed(bftUnsignedInt16, value); }
  void SetAsCardinal(uint32_t value) { SetFixed(bftUnsignedInt32, value); }
  void SetAsLongWord(uint32_t value) { SetAsCardinal(value); }
  void SetAsSingle(float value) { SetFixed(bftSingle, value); }
  void SetAsDouble(double value) { SetFixed(bftDouble, value); }
  void SetAsExtended(long double value);
  void SetAsAnsiString(std::string_view value);     // Windows-1252 bytes
  void SetAsWideString(std::u16string_view value);  // UTF-16
  void SetAsUtf8String(std::string_view value);     // stored as a wide string
  void SetAsEngineDate(int32_t value) { SetFixed(bftDate, value); }
  void SetAsEngineTime(int32_t value) { SetFixed(bftTime, value); }
  void SetAsEngineDateTime(EngineDateTime value);
  void SetAsTDate(double value);
  void SetAsTTime(double value);
  void SetAsTDateTime(double value);
  void SetAsBoolean(bool value) { SetFixed<int16_t>(bftLogical, value ? -1 : 0); }
  void SetAsLogical(bool value) { SetAsBoolean(value); }
  void SetAsCurrency(double value) { SetFixed(bftCurrency, value); }

  // Host value bridge. Unsupported kinds raise 30113 / 30114 "Unsupported Variant Type %s".
  void SetAsHostValue(const HostValue& value);
  HostValue AsHostValue() const;

 private:
  // Replaces the value by `size` bytes of `type` at `bytes` (copied, owned), reusing an owned
  // buffer that is large enough. `bytes` may lie in this variant's own storage.
  void StoreOwned(const void* bytes, int32_t size, BaseFieldType type);
  // Frees an owned buffer (a linked one is just forgotten).
  void ReleaseBuffer();
  // Whether `p` points into this variant's inline or heap storage.
  bool InOwnStorage(const uint8_t* p) const;
  // The typed setter protocol: `bytes` hold a value of `setter_type`.
  void SetTyped(const void* bytes, int32_t size, BaseFieldType setter_type);
  // The typed setters of fixed-size types: `value` is the host form of a `type` value. An owned
  // non-NULL value of exactly that type is replaced in place; anything else goes through
  // SetTyped.
  template <typename T>
  void SetFixed(BaseFieldType type, T value) {
    if (data_type_ == type && !is_null_ && !is_data_linked_ && data_ != nullptr) {
      StoreLE<T>(data_, value);
      return;
    }
    uint8_t bytes[sizeof(T)];
    StoreLE<T>(bytes, value);
    SetTyped(bytes, static_cast<int32_t>(sizeof(T)), type);
  }
  // The value converted to `type`, into `out` (owned by the caller); returns a pointer to the
  // bytes of the value (either into this variant or into `out`) and its size.
  const uint8_t* GetTyped(BaseFieldType type, std::unique_ptr<uint8_t[]>* out, int32_t* size) const;
  void RequireNotNull() const;
  template <typename T>
  T GetFixed(BaseFieldType type) const;

  BaseFieldType data_type_ = bftUnknown;
  int32_t data_size_ = 0;
  uint8_t* data_ = nullptr;
  bool is_data_linked_ = false;
  bool is_null_ = true;
  // Owned storage: values up to kInlineSize bytes live inline, larger ones on the heap.
  static constexpr int32_t kInlineSize = 16;
  alignas(8) uint8_t inline_[kInlineSize];
  std::unique_ptr<uint8_t[]> heap_;
  int32_t heap_capacity_ = 0;
};

}  // namespace engine
