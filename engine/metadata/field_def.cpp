/*
 * Implements field definitions and their collection: a type setter or a load fixes the storage
 * type and declared size, from which the memory and stored data sizes follow, and
 * RecalcFieldOffsets later places each field behind the NULL bitmap. The default value is kept as
 * a value, and a parsed expression is re-derived from it after each change through
 * SetDefaultValue, Assign or LoadFromStream, using the process-wide parser. If no parser is
 * installed when a definition loads, its default stays a constant until RebuildDefaultValueExpr is
 * called again.
 */
#include "engine/metadata/field_def.h"

#include <atomic>
#include <exception>

#include "engine/metadata/meta_stream.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// Field items: save / load codes.
constexpr int kSaveBaseType = 10170;
// Each stream item has one code for writing and another for reading, passed to the meta_stream
// call that handles it.
constexpr int kLoadBaseType = 10187;
constexpr int kSaveAdvancedType = 10171;
constexpr int kLoadAdvancedType = 10188;
constexpr int kSaveFieldSize = 10172;
constexpr int kLoadFieldSize = 10189;
constexpr int kSaveCompressionAlgorithm = 10175;
constexpr int kLoadCompressionAlgorithm = 10192;
constexpr int kSaveCompressionMode = 10176;
constexpr int kLoadCompressionMode = 10193;
constexpr int kSaveBlobBlockSize = 10177;
constexpr int kLoadBlobBlockSize = 10194;
constexpr int kSaveAutoincFirst = 30412;  // increment, initial, minimum, maximum: + 0..3
constexpr int kLoadAutoincFirst = 30407;
constexpr int kSaveAutoincCycled = 30416;
constexpr int kLoadAutoincCycled = 30411;

// LoadFromStream checks a stored size against the same bound, so any size accepted by a type
// setter loads back.
constexpr int32_t kMaxFieldSize = 0x3FFFFFFE;

// A declared size of a string or byte string must be one a stored definition may hold (so that
// its value size fits int32); the other types ignore it.
bool DeclaredSizeFits(engine::BaseFieldType type, int32_t size) {
  // Only string and byte types are checked; a negative size on an integer type passes here and is
  // ignored.
  if (!IsStringDataType(type) && type != bftBytes && type != bftVarBytes) return true;
  return size >= 0 && size <= kMaxFieldSize;
}

// Atomic, so a parser installed at start-up can be read by other threads building defaults without
// a data race.
std::atomic<const DefaultValueExprParser*> g_default_value_parser{nullptr};

}  // namespace

void SetDefaultValueExprParser(const DefaultValueExprParser* parser) {
  g_default_value_parser.store(parser);
}

const DefaultValueExprParser* GetDefaultValueExprParser() { return g_default_value_parser.load(); }

FieldDef::FieldDef() = default;
FieldDef::~FieldDef() = default;

// Used after a load, where the type came from the stream; GetValueDataSize raises for a storage
// type without a size.
void FieldDef::RecalcDataSizes() {
  memory_data_size_ = GetValueDataSize(base_field_type_, field_size_);
  disk_data_size_ = IsBlobDataType(base_field_type_) ? kBlobDiskRefSize : memory_data_size_;
}

void FieldDef::SetFieldDefDataType(engine::AdvancedFieldType type, int32_t size) {
  engine::BaseFieldType base = AdvancedToBaseFieldType(type);
  // Both checks and the size computation come before any member changes, so a refused type leaves
  // the definition as it was.
  if (base == bftUnknown || !DeclaredSizeFits(base, size)) {
    throw EngineException(metadata_error::kUnsupportedAdvancedType, "Unsupported data type '%s'", {AdvancedFieldTypeToSQLName(type)});
  }
  int32_t memory_size = GetValueDataSize(base, size);  // may raise; nothing changed yet
  advanced_field_type_ = type;
  base_field_type_ = base;
  field_size_ = size;
  memory_data_size_ = memory_size;
  // A BLOB keeps its value outside the stored record, so its stored size is the fixed reference
  // size whatever its memory size.
  disk_data_size_ = IsBlobDataType(base) ? kBlobDiskRefSize : memory_size;
}

// Mirrors the declared-type overload with the table lookup reversed; its distinct error code tells
// the two overloads apart.
void FieldDef::SetFieldDefDataType(engine::BaseFieldType type, int32_t size) {
  engine::AdvancedFieldType advanced = BaseToAdvancedFieldType(type);
  if (advanced == aftUnknown || !DeclaredSizeFits(type, size)) {
    throw EngineException(metadata_error::kUnsupportedBaseType, "Unsupported data type '%s'", {BaseFieldTypeToSQLName(type)});
  }
  int32_t memory_size = GetValueDataSize(type, size);
  base_field_type_ = type;
  advanced_field_type_ = advanced;
  field_size_ = size;
  memory_data_size_ = memory_size;
  disk_data_size_ = IsBlobDataType(type) ? kBlobDiskRefSize : memory_size;
}

void FieldDef::SetDefaultValue(const Variant& value) {
  default_value_ = value;
  RebuildDefaultValueExpr();
}

void FieldDef::RebuildDefaultValueExpr() {
  // Cleared first, so every early return below leaves the default a constant.
  default_value_expr_.reset();
  // Only a non-NULL text value can be an expression; a numeric default is always a constant.
  if (default_value_.IsNull() || !IsStringDataType(default_value_.DataType())) return;
  const DefaultValueExprParser* parser = GetDefaultValueExprParser();
  if (parser == nullptr) return;
  // A default that does not parse, refers to a field, fails to evaluate or evaluates to its own
  // text is a constant: those failures are expected here and only decide that.
  try {
    std::string text = default_value_.AsUtf8String();
    std::unique_ptr<DefaultValueExpr> expr = parser->Parse(text);
    if (!expr || expr->RefersToFields()) return;
    Variant value;
    // Evaluated once here only to test the expression; the kept expression is evaluated again for
    // each new record.
    expr->Evaluate(&value);
    if (value.IsNull() || value.AsUtf8String() == text) return;
    default_value_expr_ = std::move(expr);
  } catch (const std::exception&) {
    // Any std::exception from conversion, parsing or evaluation makes the default a constant
    // rather than failing the caller.
    default_value_expr_.reset();
  }
}

void FieldDef::Assign(const MetaObjectDef& source) {
  // The reference cast throws std::bad_cast when the source is not a FieldDef.
  const auto& src = dynamic_cast<const FieldDef&>(source);
  if (&src == this) return;
  MetaObjectDef::Assign(source);
  base_field_type_ = src.base_field_type_;
  advanced_field_type_ = src.advanced_field_type_;
  field_size_ = src.field_size_;
  disk_data_size_ = src.disk_data_size_;
  memory_data_size_ = src.memory_data_size_;
  disk_offset_ = src.disk_offset_;
  memory_offset_ = src.memory_offset_;
  field_no_reference_ = src.field_no_reference_;
  default_value_ = src.default_value_;
  // Copies the auto-increment and BLOB settings through their shared base.
  AutoincAndBlobSettings::operator=(src);
  // The expression is owned, so it is rebuilt from the copied value rather than shared with the
  // source.
  RebuildDefaultValueExpr();
}

void FieldDef::LoadFromStream(Stream& stream) {
  // Cleared before reading, so a load that raises part-way leaves no expression belonging to the
  // earlier default.
  default_value_.SetNull();
  default_value_expr_.reset();
  MetaObjectDef::LoadFromStream(stream);
  base_field_type_ =
      static_cast<engine::BaseFieldType>(meta_stream::ReadUInt8(stream, kLoadBaseType));
  advanced_field_type_ =
      static_cast<engine::AdvancedFieldType>(meta_stream::ReadUInt8(stream, kLoadAdvancedType));
  field_size_ = meta_stream::ReadInt32(stream, kLoadFieldSize);
  // A declared size is never negative, and a damaged one must not overflow the data sizes.
  if (field_size_ < 0 || field_size_ > kMaxFieldSize) {
    meta_stream::RaiseDamaged(stream, kLoadFieldSize, 4, 4);
  }
  // The BLOB settings are present only for BLOB storage types; for other types the members keep
  // their current values.
  if (IsBlobDataType(base_field_type_)) {
    blob_compression_algorithm_ = static_cast<CompressionAlgorithm>(
        meta_stream::ReadUInt8(stream, kLoadCompressionAlgorithm));
    blob_compression_mode_ = meta_stream::ReadUInt8(stream, kLoadCompressionMode);
    blob_block_size_ = meta_stream::ReadInt32(stream, kLoadBlobBlockSize);
  }
  autoinc_increment_ = meta_stream::ReadInt64(stream, kLoadAutoincFirst + 0);
  autoinc_initial_value_ = meta_stream::ReadInt64(stream, kLoadAutoincFirst + 1);
  autoinc_min_value_ = meta_stream::ReadInt64(stream, kLoadAutoincFirst + 2);
  autoinc_max_value_ = meta_stream::ReadInt64(stream, kLoadAutoincFirst + 3);
  autoinc_cycled_ = meta_stream::ReadBool(stream, kLoadAutoincCycled);
  default_value_.LoadFromStream(stream);
  RebuildDefaultValueExpr();
  // Data sizes only; offsets are set by FieldDefs::RecalcFieldOffsets.
  RecalcDataSizes();
}

void FieldDef::SaveToStream(Stream& stream) const {
  // Must write the items in exactly the order LoadFromStream reads them.
  MetaObjectDef::SaveToStream(stream);
  meta_stream::WriteUInt8(stream, base_field_type_, kSaveBaseType);
  meta_stream::WriteUInt8(stream, advanced_field_type_, kSaveAdvancedType);
  meta_stream::WriteInt32(stream, field_size_, kSaveFieldSize);
  if (IsBlobDataType(base_field_type_)) {
    meta_stream::WriteUInt8(stream, blob_compression_algorithm_, kSaveCompressionAlgorithm);
    meta_stream::WriteUInt8(stream, blob_compression_mode_, kSaveCompressionMode);
    meta_stream::WriteInt32(stream, blob_block_size_, kSaveBlobBlockSize);
  }
  meta_stream::WriteInt64(stream, autoinc_increment_, kSaveAutoincFirst + 0);
  meta_stream::WriteInt64(stream, autoinc_initial_value_, kSaveAutoincFirst + 1);
  meta_stream::WriteInt64(stream, autoinc_min_value_, kSaveAutoincFirst + 2);
  meta_stream::WriteInt64(stream, autoinc_max_value_, kSaveAutoincFirst + 3);
  meta_stream::WriteBool(stream, autoinc_cycled_, kSaveAutoincCycled);
  default_value_.SaveToStream(stream);
}

FieldDef* FieldDefs::AddCreated() { return static_cast<FieldDef*>(InternalAddCreated()); }

MetaObjectDef* FieldDefs::InternalAddCreated() {
  // The collection owns each definition; the returned pointer stays valid while it holds it.
  defs_list_.push_back(std::make_unique<FieldDef>());
  return defs_list_.back().get();
}

void FieldDefs::CheckItemClass(const MetaObjectDef* def) const {
  if (dynamic_cast<const FieldDef*>(def) == nullptr) {
    throw EngineException(kErrDefinitionRequired, "A field definition is required");
  }
}

void FieldDefs::LoadFromStream(Stream& stream) {
  MetaObjectDefs::LoadFromStream(stream);
  // Every field's size was checked on its own; together they must still fit the layout.
  int64_t memory_size = GetNullBitmapSize();
  int64_t disk_size = memory_size;
  for (int i = 0; i < Count(); ++i) {
    memory_size += GetDef(i)->MemoryDataSize();
    disk_size += GetDef(i)->DiskDataSize();
  }
  if (memory_size > INT32_MAX || disk_size > INT32_MAX) {
    meta_stream::RaiseDamaged(stream, kLoadFieldSize, 4, 4);
  }
}

// For example, 9 fields take (9 + 7) / 8 = 2 bytes; no fields take 0.
int32_t FieldDefs::GetNullBitmapSize() const { return (Count() + 7) / 8; }

void FieldDefs::RecalcFieldOffsets() {
  // With a 1-byte bitmap and fields of 4 and 8 bytes, the offsets are 1 and 5; memory and stored
  // offsets differ only after a BLOB field.
  int32_t memory_offset = GetNullBitmapSize();
  int32_t disk_offset = memory_offset;
  for (int i = 0; i < Count(); ++i) {
    FieldDef* def = GetDef(i);
    def->SetMemoryOffset(memory_offset);
    def->SetDiskOffset(disk_offset);
    memory_offset += def->MemoryDataSize();
    disk_offset += def->DiskDataSize();
  }
}

int32_t FieldDefs::GetMemoryRecordBufferSize() const {
  // Equals the last field's offset plus its size, as laid out by RecalcFieldOffsets.
  int32_t size = GetNullBitmapSize();
  for (int i = 0; i < Count(); ++i) size += GetDef(i)->MemoryDataSize();
  return size;
}

int32_t FieldDefs::GetDiskRecordBufferSize() const {
  int32_t size = GetNullBitmapSize();
  for (int i = 0; i < Count(); ++i) size += GetDef(i)->DiskDataSize();
  return size;
}

}  // namespace engine
