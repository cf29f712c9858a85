/*
 * Serializes the constraint definitions (NOT NULL, CHECK, UNIQUE and primary key) and the
 * collection that creates them by type. The collection writes an int32 count, then for each item a
 * type byte followed by that item's own layout, and rebuilds the items from those bytes on load.
 * Each item writes its MetaObjectDef part first, then its object IDs, then its names. CHECK adds
 * two Variants to the NOT NULL layout, and UNIQUE adds a column list. Every read and write carries
 * a numeric code, and that code is passed to meta_stream::RaiseDamaged when a stored length is
 * damaged.
 */
#include "engine/metadata/constraint_def.h"


#include "engine/metadata/meta_names.h"
#include "engine/metadata/meta_stream.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// Longest name the NOT NULL / CHECK layout can hold: its count byte holds length + 1.
constexpr size_t kMaxByteCountedName = 254;

// UNIQUE / PRIMARY KEY items: save / load codes. The three names share the codes of the
// object IDs they belong to.
constexpr int kSaveUniqueSchemaId = 30313;
// Schema, table and index names reuse the code of their ID for both the count and the name bytes;
// column names have separate count and name codes.
constexpr int kLoadUniqueSchemaId = 30303;
constexpr int kSaveUniqueTableId = 30314;
constexpr int kLoadUniqueTableId = 30304;
constexpr int kSaveUniqueIndexId = 30318;
constexpr int kLoadUniqueIndexId = 30317;
constexpr int kSaveUniqueColumnCount = 30319;
constexpr int kLoadUniqueColumnCount = 30309;
constexpr int kSaveUniqueColumnId = 30320;
constexpr int kLoadUniqueColumnId = 30310;
constexpr int kSaveUniqueColumnNameCount = 30321;
constexpr int kLoadUniqueColumnNameCount = 30311;
constexpr int kSaveUniqueColumnName = 30322;
constexpr int kLoadUniqueColumnName = 30312;

// Collection items.
constexpr int kSaveCount = 10158;
constexpr int kLoadCount = 10159;
constexpr int kSaveType = 10219;
constexpr int kLoadType = 10220;

// The short string of a name: its length byte, then its ANSI characters.
std::string ShortString(std::string_view utf8_name, size_t max_length) {
  // Names are converted to ANSI and cut to max_length so the length fits in a single byte. A
  // 300-character name with max_length 254 becomes 254 characters, a length byte of 254, and 255
  // bytes in all.
  std::string ansi = meta_stream::NameToAnsi(utf8_name);
  if (ansi.size() > max_length) ansi.resize(max_length);
  std::string bytes(1, static_cast<char>(ansi.size()));
  bytes += ansi;
  return bytes;
}

// The name held in `bytes` (a short string read whole, `bytes.size()` >= 1). A length byte that
// claims more characters than were stored is damage.
std::string FromShortString(Stream& stream, const std::string& bytes, int code) {
  // The length byte is read as unsigned, and bytes past the stated length are ignored. For
  // example, 5 bytes whose first byte says 7 report damage with 8 and 5.
  size_t length = static_cast<uint8_t>(bytes[0]);
  if (length + 1 > bytes.size()) {
    meta_stream::RaiseDamaged(stream, code, static_cast<int64_t>(length + 1),
                              static_cast<int64_t>(bytes.size()));
  }
  return meta_stream::AnsiToName(std::string_view(bytes).substr(1, length));
}

// NOT NULL / CHECK form: count byte (length + 1), then the short string.
void WriteByteCountedName(Stream& stream, std::string_view name, int count_code, int name_code) {
  std::string bytes = ShortString(name, kMaxByteCountedName);
  // The count byte is the ANSI length + 1. Names are cut to 254 characters, so the count is at
  // most 255 and never wraps.
  meta_stream::WriteUInt8(stream, static_cast<uint8_t>(bytes.size()), count_code);
  meta_stream::WriteBytes(stream, bytes, name_code);
}

std::string ReadByteCountedName(Stream& stream, int count_code, int name_code) {
  uint8_t count = meta_stream::ReadUInt8(stream, count_code);
  // A zero count would leave no length byte for FromShortString, so it is reported as damage
  // before any name bytes are read.
  if (count == 0) meta_stream::RaiseDamaged(stream, count_code, 1, 1);
  return FromShortString(stream, meta_stream::ReadBytes(stream, count, name_code), name_code);
}

// UNIQUE / PRIMARY KEY form: int32 count (length + 1), then the short string.
void WriteIntCountedName(Stream& stream, std::string_view name, int count_code, int name_code) {
  std::string bytes = ShortString(name, kMaxShortStringLength);
  meta_stream::WriteInt32(stream, static_cast<int32_t>(bytes.size()), count_code);
  meta_stream::WriteBytes(stream, bytes, name_code);
}

std::string ReadIntCountedName(Stream& stream, int count_code, int name_code) {
  int32_t count = meta_stream::ReadInt32(stream, count_code);
  // A count outside 1 to kMaxShortStringLength + 1 is rejected before the name bytes are read, so
  // a damaged count never becomes the size of a read.
  if (count < 1 || count > static_cast<int32_t>(kMaxShortStringLength) + 1) {
    meta_stream::RaiseDamaged(stream, count_code, 4, 4);
  }
  return FromShortString(
      stream, meta_stream::ReadBytes(stream, static_cast<size_t>(count), name_code), name_code);
}

}  // namespace

void ConstraintDef::Assign(const MetaObjectDef& source) {
  // The class fixes the type: a primary key assigned from a unique constraint stays a primary
  // key.
  (void)dynamic_cast<const ConstraintDef&>(source);
  MetaObjectDef::Assign(source);
}

// --- NOT NULL ---

void ConstraintDefNotNull::SetNames(std::string_view column_name, std::string_view table_name,
                                    std::string_view schema_name) {
  column_name_ = CutName(column_name);
  table_name_ = CutName(table_name);
  table_schema_name_ = CutName(schema_name);
}

ConstraintDefNotNull::Codes ConstraintDefNotNull::SaveCodes() const {
  // ConstraintDefCheck returns its own nine codes for this same layout.
  return {10240, 10241, 10242, 10243, 10244, 10245, 10246, 10247, 10248};
}

ConstraintDefNotNull::Codes ConstraintDefNotNull::LoadCodes() const {
  return {10249, 10250, 10251, 10252, 10253, 10254, 10255, 10256, 10257};
}

void ConstraintDefNotNull::Assign(const MetaObjectDef& source) {
  // The reference dynamic_cast throws std::bad_cast for a source that is not a
  // ConstraintDefNotNull; a CHECK source qualifies.
  const auto& src = dynamic_cast<const ConstraintDefNotNull&>(source);
  if (&src == this) return;
  ConstraintDef::Assign(source);
  table_schema_name_ = src.table_schema_name_;
  table_schema_object_id_ = src.table_schema_object_id_;
  table_name_ = src.table_name_;
  table_object_id_ = src.table_object_id_;
  column_name_ = src.column_name_;
  column_object_id_ = src.column_object_id_;
}

void ConstraintDefNotNull::LoadFromStream(Stream& stream) {
  const Codes c = LoadCodes();
  // Reading mirrors SaveToStream field for field: the base part, the schema, table and column IDs,
  // then the three names. Changing the order breaks reading of data saved earlier.
  MetaObjectDef::LoadFromStream(stream);
  table_schema_object_id_ = meta_stream::ReadInt32(stream, c.schema_id);
  table_object_id_ = meta_stream::ReadInt32(stream, c.table_id);
  column_object_id_ = meta_stream::ReadInt32(stream, c.column_id);
  table_schema_name_ = ReadByteCountedName(stream, c.schema_count, c.schema_name);
  table_name_ = ReadByteCountedName(stream, c.table_count, c.table_name);
  column_name_ = ReadByteCountedName(stream, c.column_count, c.column_name);
}

void ConstraintDefNotNull::SaveToStream(Stream& stream) const {
  const Codes c = SaveCodes();
  MetaObjectDef::SaveToStream(stream);
  meta_stream::WriteInt32(stream, table_schema_object_id_, c.schema_id);
  meta_stream::WriteInt32(stream, table_object_id_, c.table_id);
  meta_stream::WriteInt32(stream, column_object_id_, c.column_id);
  WriteByteCountedName(stream, table_schema_name_, c.schema_count, c.schema_name);
  WriteByteCountedName(stream, table_name_, c.table_count, c.table_name);
  WriteByteCountedName(stream, column_name_, c.column_count, c.column_name);
}

// --- CHECK ---

ConstraintDefNotNull::Codes ConstraintDefCheck::SaveCodes() const {
  // The NOT NULL layout is reused with these codes; CHECK only appends its minimum and maximum.
  return {10227, 10228, 10229, 10221, 10222, 10223, 10224, 10225, 10226};
}

ConstraintDefNotNull::Codes ConstraintDefCheck::LoadCodes() const {
  return {10230, 10231, 10232, 10233, 10234, 10235, 10236, 10237, 10238};
}

void ConstraintDefCheck::Assign(const MetaObjectDef& source) {
  const auto& src = dynamic_cast<const ConstraintDefCheck&>(source);
  if (&src == this) return;
  // The NOT NULL part is assigned through ConstraintDefNotNull::Assign, whose cast accepts this
  // CHECK source.
  ConstraintDefNotNull::Assign(source);
  min_value_ = src.min_value_;
  max_value_ = src.max_value_;
}

void ConstraintDefCheck::LoadFromStream(Stream& stream) {
  ConstraintDefNotNull::LoadFromStream(stream);
  // The minimum and then the maximum follow the NOT NULL fields, in the order SaveToStream writes
  // them.
  min_value_.LoadFromStream(stream);
  max_value_.LoadFromStream(stream);
}

void ConstraintDefCheck::SaveToStream(Stream& stream) const {
  ConstraintDefNotNull::SaveToStream(stream);
  min_value_.SaveToStream(stream);
  max_value_.SaveToStream(stream);
}

// --- UNIQUE / PRIMARY KEY ---

void ConstraintDefUnique::SetTableSchemaName(std::string_view v) {
  table_schema_name_ = CutName(v);
}
void ConstraintDefUnique::SetTableName(std::string_view v) { table_name_ = CutName(v); }
void ConstraintDefUnique::SetIndexName(std::string_view v) { index_name_ = CutName(v); }

void ConstraintDefUnique::Assign(const MetaObjectDef& source) {
  const auto& src = dynamic_cast<const ConstraintDefUnique&>(source);
  if (&src == this) return;
  ConstraintDef::Assign(source);
  table_schema_name_ = src.table_schema_name_;
  table_schema_object_id_ = src.table_schema_object_id_;
  table_name_ = src.table_name_;
  table_object_id_ = src.table_object_id_;
  index_name_ = src.index_name_;
  index_object_id_ = src.index_object_id_;
  // The column list is copied by value; each entry holds a column object ID and a name.
  columns_ = src.columns_;
}

void ConstraintDefUnique::LoadFromStream(Stream& stream) {
  MetaObjectDef::LoadFromStream(stream);
  table_schema_object_id_ = meta_stream::ReadInt32(stream, kLoadUniqueSchemaId);
  table_object_id_ = meta_stream::ReadInt32(stream, kLoadUniqueTableId);
  index_object_id_ = meta_stream::ReadInt32(stream, kLoadUniqueIndexId);
  // The names come after all three IDs, and each uses its ID code for both the count and the
  // bytes.
  table_schema_name_ = ReadIntCountedName(stream, kLoadUniqueSchemaId, kLoadUniqueSchemaId);
  table_name_ = ReadIntCountedName(stream, kLoadUniqueTableId, kLoadUniqueTableId);
  index_name_ = ReadIntCountedName(stream, kLoadUniqueIndexId, kLoadUniqueIndexId);
  int32_t count = meta_stream::ReadCount(stream, kLoadUniqueColumnCount);
  // Clearing first keeps columns from an earlier load out of the list. For each column the ID is
  // read, then the name.
  columns_.clear();
  for (int32_t i = 0; i < count; ++i) {
    ConstraintColumn column;
    column.column_object_id = meta_stream::ReadInt32(stream, kLoadUniqueColumnId);
    column.column_name =
        ReadIntCountedName(stream, kLoadUniqueColumnNameCount, kLoadUniqueColumnName);
    columns_.push_back(std::move(column));
  }
}

void ConstraintDefUnique::SaveToStream(Stream& stream) const {
  MetaObjectDef::SaveToStream(stream);
  meta_stream::WriteInt32(stream, table_schema_object_id_, kSaveUniqueSchemaId);
  meta_stream::WriteInt32(stream, table_object_id_, kSaveUniqueTableId);
  meta_stream::WriteInt32(stream, index_object_id_, kSaveUniqueIndexId);
  WriteIntCountedName(stream, table_schema_name_, kSaveUniqueSchemaId, kSaveUniqueSchemaId);
  WriteIntCountedName(stream, table_name_, kSaveUniqueTableId, kSaveUniqueTableId);
  WriteIntCountedName(stream, index_name_, kSaveUniqueIndexId, kSaveUniqueIndexId);
  // The count is written as int32 and read back through ReadCount.
  meta_stream::WriteInt32(stream, static_cast<int32_t>(columns_.size()), kSaveUniqueColumnCount);
  for (const ConstraintColumn& column : columns_) {
    meta_stream::WriteInt32(stream, column.column_object_id, kSaveUniqueColumnId);
    WriteIntCountedName(stream, column.column_name, kSaveUniqueColumnNameCount,
                        kSaveUniqueColumnName);
  }
}

// --- The collection ---

ConstraintDef* ConstraintDefs::AddOfType(ConstraintType type) {
  // Builds the class that matches the type and appends it. An unknown type adds nothing and
  // returns null, which AddCopyOf and LoadFromStream turn into their own errors.
  std::unique_ptr<ConstraintDef> def;
  switch (type) {
    case ctPK:
      def = std::make_unique<ConstraintDefPrimary>();
      break;
    case ctUnique:
      def = std::make_unique<ConstraintDefUnique>();
      break;
    case ctNotNull:
      def = std::make_unique<ConstraintDefNotNull>();
      break;
    case ctCheck:
      def = std::make_unique<ConstraintDefCheck>();
      break;
    default:
      return nullptr;
  }
  defs_list_.push_back(std::move(def));
  return static_cast<ConstraintDef*>(defs_list_.back().get());
}

ConstraintDefNotNull* ConstraintDefs::AddNotNull() {
  // The typed adders rely on AddOfType building exactly the class named by the type.
  return static_cast<ConstraintDefNotNull*>(AddOfType(ctNotNull));
}

ConstraintDefCheck* ConstraintDefs::AddCheck() {
  return static_cast<ConstraintDefCheck*>(AddOfType(ctCheck));
}

ConstraintDefPrimary* ConstraintDefs::AddPK() {
  return static_cast<ConstraintDefPrimary*>(AddOfType(ctPK));
}

ConstraintDefUnique* ConstraintDefs::AddUnique() {
  return static_cast<ConstraintDefUnique*>(AddOfType(ctUnique));
}

void ConstraintDefs::CheckItemClass(const MetaObjectDef* def) const {
  // A null pointer also fails, because dynamic_cast of a null pointer yields null.
  if (dynamic_cast<const ConstraintDef*>(def) == nullptr) {
    throw EngineException(kErrDefinitionRequired, "A constraint definition is required");
  }
}

MetaObjectDef* ConstraintDefs::AddCopyOf(const MetaObjectDef& source) {
  const auto& src = dynamic_cast<const ConstraintDef&>(source);
  // The copy keeps the source's constraint type. A type that AddOfType cannot build raises
  // kConstraintNotImplemented, and nothing is added.
  ConstraintDef* def = AddOfType(src.ConstraintType());
  if (def == nullptr) throw EngineException(metadata_error::kConstraintNotImplemented, "Not implemented yet");
  def->Assign(source);
  return def;
}

void ConstraintDefs::LoadFromStream(Stream& stream) {
  Clear();
  // Existing items are cleared first. The count read is kept in loaded_item_count_ and bounds the
  // loop.
  loaded_item_count_ = meta_stream::ReadCount(stream, kLoadCount);
  for (int32_t i = 0; i < loaded_item_count_; ++i) {
    // The type byte written by SaveToStream selects the class. Any value AddOfType does not build
    // raises kUnknownConstraintType naming that value, and the items read before it stay in the
    // list.
    uint8_t type = meta_stream::ReadUInt8(stream, kLoadType);
    ConstraintDef* def = AddOfType(static_cast<ConstraintType>(type));
    if (def == nullptr) {
      throw EngineException(metadata_error::kUnknownConstraintType, "Unknown Constraint Type: '%d'", {static_cast<int>(type)});
    }
    def->LoadFromStream(stream);
  }
}

void ConstraintDefs::SaveToStream(Stream& stream) const {
  meta_stream::WriteInt32(stream, Count(), kSaveCount);
  for (int i = 0; i < Count(); ++i) {
    const ConstraintDef* def = GetDef(i);
    // The type byte comes before each item so LoadFromStream can build the right class before
    // reading its layout.
    meta_stream::WriteUInt8(stream, def->ConstraintType(), kSaveType);
    def->SaveToStream(stream);
  }
}

}  // namespace engine
