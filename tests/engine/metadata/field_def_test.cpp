/*
 * Checks FieldDef and FieldDefs. A declared type and size yield a storage type plus memory and
 * disk sizes, and RecalcFieldOffsets places the fields behind a null bitmap. SaveToStream writes
 * exact bytes, and each item reports its own code when a stream is cut short. Damaged streams and
 * records too large for the layout must raise instead of loading, and Assign must copy every
 * field. A pluggable DefaultValueExprParser decides whether a string default is kept as an
 * expression, and loading or assigning derives that decision again.
 */
#include "engine/metadata/field_def.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"
#include "engine/types/stream.h"
#include "support/definition_bytes.h"

namespace engine {
namespace {

using testing::AppendBase;
using testing::ByteBuilder;
using testing::CodesForEveryShortWrite;
using testing::CodesForEveryTruncation;
using testing::Hex;
using testing::Saved;

class FieldDefTest : public ::testing::Test {
 protected:
  // Holds the da_DK locale for the whole of each test.
  locale::ScopedLocale locale_{"da_DK"};
};

// The expected bytes of a field, item by item with their load / save codes.
void AppendAutoinc(ByteBuilder& b, int64_t inc, int64_t init, int64_t min, int64_t max,
                   bool cycled) {
  // The autoinc block is four int64 values plus a flag byte, 255 for true and 0 for false: 33
  // bytes. Integer, BLOB and string fields all carry it.
  b.I64(inc, 30407, 30412)
      .I64(init, 30408, 30413)
      .I64(min, 30409, 30414)
      .I64(max, 30410, 30415)
      .U8(cycled ? 255 : 0, 30411, 30416);
}

void AppendNullValue(ByteBuilder& b, uint8_t type) {
  // A NULL value is its type byte followed by 255, with no size and no data.
  b.U8(type, 10183, 10179).U8(255, 10184, 10180);
}

// Worked sizes: a string of 20 takes 21 bytes, one extra; a wide string of 20 takes (20 + 1) * 2 =
// 42; bytes of 16 take 17. A GUID declared at 38 becomes a char of 39, and BLOB-stored types take
// 10 bytes in memory but 6 on disk.
TEST_F(FieldDefTest, SetFieldDefDataTypeDerivesTypesAndSizes) {
  struct Case {
    AdvancedFieldType declared;
    int32_t size;
    BaseFieldType storage;
    int32_t memory_size;
    int32_t disk_size;
  };
  const Case cases[] = {
      {aftString, 20, bftVarchar, 21, 21},   {aftWideString, 20, bftWideVarchar, 42, 42},
      {aftBytes, 16, bftBytes, 17, 17},      {aftInteger, 0, bftSignedInt32, 4, 4},
      {aftAutoInc, 0, bftSignedInt32, 4, 4}, {aftBlob, 0, bftBlob, 10, 6},
      {aftMemo, 0, bftClob, 10, 6},          {aftWideMemo, 0, bftWideClob, 10, 6},
      {aftGuid, 38, bftChar, 39, 39},        {aftDateTime, 0, bftDateTime, 8, 8},
      {aftExtended, 0, bftExtended, 10, 10}, {aftBoolean, 0, bftLogical, 2, 2},
  };
  for (const Case& c : cases) {
    FieldDef def;
    def.SetFieldDefDataType(c.declared, c.size);
    EXPECT_EQ(def.AdvancedFieldType(), c.declared);
    EXPECT_EQ(def.BaseFieldType(), c.storage) << AdvancedFieldTypeToSQLName(c.declared);
    EXPECT_EQ(def.FieldSize(), c.size);
    EXPECT_EQ(def.MemoryDataSize(), c.memory_size) << AdvancedFieldTypeToSQLName(c.declared);
    EXPECT_EQ(def.DiskDataSize(), c.disk_size) << AdvancedFieldTypeToSQLName(c.declared);
  }
  // The storage-type form takes the first declared type of the type table.
  const std::pair<BaseFieldType, AdvancedFieldType> by_storage[] = {
      {bftSignedInt32, aftInteger}, {bftVarchar, aftString}, {bftClob, aftMemo},
      {bftBlob, aftBlob},           {bftChar, aftChar},      {bftDouble, aftDouble}};
  // Thus bftSignedInt32 yields aftInteger rather than aftAutoInc, although both are stored as
  // bftSignedInt32.
  for (const auto& [storage, declared] : by_storage) {
    FieldDef def;
    def.SetFieldDefDataType(storage, 5);
    EXPECT_EQ(def.BaseFieldType(), storage);
    EXPECT_EQ(def.AdvancedFieldType(), declared);
  }
}

// The declared-type form raises 30007 and the storage-type form raises 30008, both with the same
// message; after every failure the definition keeps its earlier aftString 30 settings.
TEST_F(FieldDefTest, UnsupportedTypeRaisesAndChangesNothing) {
  FieldDef def;
  def.SetFieldDefDataType(aftString, 30);
  try {
    def.SetFieldDefDataType(aftUnknown, 5);
    FAIL() << "expected 30007";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 30007);
    EXPECT_EQ(e.Message(), "Unsupported data type 'Unknown'");
  }
  for (BaseFieldType storage : {bftUnknown, bftBFile}) {
    try {
      def.SetFieldDefDataType(storage, 5);
      FAIL() << "expected 30008";
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), 30008);
      EXPECT_EQ(e.Message(), "Unsupported data type 'Unknown'");
    }
  }
  // A string or byte size that is negative or whose value size would overflow int32.
  struct SizeCase {
    AdvancedFieldType declared;
    BaseFieldType storage;
    int32_t size;
  };
  // Worked limits: a varchar of INT32_MAX would need INT32_MAX + 1 bytes, and a wide string of
  // 0x40000000 needs (0x40000000 + 1) * 2, which is beyond INT32_MAX.
  const SizeCase sizes[] = {
      {aftString, bftVarchar, -1},
      {aftString, bftVarchar, INT32_MAX},
      {aftWideString, bftWideVarchar, 0x40000000},
      {aftBytes, bftBytes, INT32_MAX},
      {aftString, bftVarchar, 0x3FFFFFFF},  // more than a stored definition may declare
  };
  for (const SizeCase& c : sizes) {
    try {
      def.SetFieldDefDataType(c.declared, c.size);
      ADD_FAILURE() << "expected 30007 for size " << c.size;
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), 30007);
    }
    try {
      def.SetFieldDefDataType(c.storage, c.size);
      ADD_FAILURE() << "expected 30008 for size " << c.size;
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), 30008);
    }
  }
  // Ten refused calls later, the aftString 30 definition is intact, and its memory size is still
  // 30 + 1 = 31.
  EXPECT_EQ(def.AdvancedFieldType(), aftString);
  EXPECT_EQ(def.BaseFieldType(), bftVarchar);
  EXPECT_EQ(def.FieldSize(), 30);
  EXPECT_EQ(def.MemoryDataSize(), 31);
  // The largest sizes that fit.
  def.SetFieldDefDataType(aftWideString, 0x3FFFFFFE);
  // As a wide string, 0x3FFFFFFE takes (0x3FFFFFFE + 1) * 2 = 0x7FFFFFFE bytes, one below
  // INT32_MAX; as varbytes it takes 0x3FFFFFFE + 1.
  EXPECT_EQ(def.MemoryDataSize(), 0x7FFFFFFE);
  def.SetFieldDefDataType(bftVarBytes, 0x3FFFFFFE);
  EXPECT_EQ(def.MemoryDataSize(), 0x3FFFFFFF);
}

// A new definition has no type, ObjectID and SchemaID of -1, a NULL default with no parsed
// expression and no compression. Its autoinc and block-size defaults match those of AdvFieldDef.
TEST_F(FieldDefTest, CreationValues) {
  FieldDef def;
  EXPECT_EQ(def.Name(), "");
  EXPECT_EQ(def.ObjectID(), -1);
  EXPECT_EQ(def.SchemaID(), -1);
  EXPECT_EQ(def.BaseFieldType(), bftUnknown);
  EXPECT_EQ(def.AdvancedFieldType(), aftUnknown);
  EXPECT_TRUE(def.DefaultValue().IsNull());
  EXPECT_EQ(def.GetDefaultValueExpr(), nullptr);
  EXPECT_EQ(def.BLOBCompressionAlgorithm(), acaNone);
  EXPECT_EQ(def.BLOBCompressionMode(), 0);
  EXPECT_EQ(def.BLOBBlockSize(), 102400);
  EXPECT_EQ(def.AutoincIncrement(), 1);
  EXPECT_EQ(def.AutoincInitialValue(), 0);
  EXPECT_EQ(def.AutoincMinValue(), 0);
  EXPECT_EQ(def.AutoincMaxValue(), INT64_MAX);
  EXPECT_FALSE(def.AutoincCycled());
}

TEST_F(FieldDefTest, RecordLayoutBehindTheNullBitmap) {
  struct Case {
    int fields;
    int32_t bitmap;
  };
  // The bitmap takes one byte per eight fields, rounded up: 1 to 8 fields need 1 byte, 9 to 16
  // need 2 and 17 need 3. The first field starts right after it and each integer adds 4, so 17
  // fields need 3 + 68 = 71 bytes.
  for (const Case& c : {Case{1, 1}, Case{8, 1}, Case{9, 2}, Case{16, 2}, Case{17, 3}}) {
    FieldDefs defs;
    for (int i = 0; i < c.fields; ++i) defs.AddCreated()->SetFieldDefDataType(aftInteger, 0);
    defs.RecalcFieldOffsets();
    EXPECT_EQ(defs.GetDef(0)->MemoryOffset(), c.bitmap) << c.fields;
    EXPECT_EQ(defs.GetDef(0)->DiskOffset(), c.bitmap) << c.fields;
    EXPECT_EQ(defs.GetMemoryRecordBufferSize(), c.bitmap + 4 * c.fields);
    EXPECT_EQ(defs.GetDiskRecordBufferSize(), c.bitmap + 4 * c.fields);
  }

  // Nine fields: a 2-byte bitmap; the BLOB takes 10 bytes in memory and 6 on disk.
  FieldDefs defs;
  defs.AddCreated()->SetFieldDefDataType(aftInteger, 0);                               // 4
  defs.AddCreated()->SetFieldDefDataType(aftBlob, 0);                                  // 10 / 6
  defs.AddCreated()->SetFieldDefDataType(aftString, 20);                               // 21
  for (int i = 0; i < 6; ++i) defs.AddCreated()->SetFieldDefDataType(aftShortint, 0);  // 1
  defs.RecalcFieldOffsets();
  // In memory the offsets run 2, then +4 = 6, then +10 = 16, then +21 = 37, then six 1-byte fields
  // up to 42, for a total of 43. On disk the BLOB takes only 6, so 6 + 6 = 12; every later field
  // sits 4 bytes earlier, for a total of 39.
  const int32_t memory_offsets[] = {2, 6, 16, 37, 38, 39, 40, 41, 42};
  const int32_t disk_offsets[] = {2, 6, 12, 33, 34, 35, 36, 37, 38};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(defs.GetDef(i)->MemoryOffset(), memory_offsets[i]) << i;
    EXPECT_EQ(defs.GetDef(i)->DiskOffset(), disk_offsets[i]) << i;
  }
  EXPECT_EQ(defs.GetMemoryRecordBufferSize(), 43);
  EXPECT_EQ(defs.GetDiskRecordBufferSize(), 39);
  // An empty list reports 0 even without a RecalcFieldOffsets call; it has no bitmap byte.
  FieldDefs empty;
  EXPECT_EQ(empty.GetMemoryRecordBufferSize(), 0);
}

// An integer field holds the base, the storage type, the declared type, an int32 declared size,
// the 33-byte autoinc block and a two-byte NULL default, with no compression items.
TEST_F(FieldDefTest, IntegerFieldStreamIsByteExact) {
  FieldDef def;
  def.SetName("ID");
  def.SetObjectID(7);
  def.SetFieldDefDataType(aftInteger, 0);
  ByteBuilder expected;
  AppendBase(expected, "ID", 7);
  expected.U8(bftSignedInt32, 10187, 10170).U8(aftInteger, 10188, 10171).I32(0, 10189, 10172);
  AppendAutoinc(expected, 1, 0, 0, INT64_MAX, false);
  AppendNullValue(expected, bftUnknown);  // a NULL default takes two bytes
  std::vector<uint8_t> bytes = Saved([&](Stream& s) { def.SaveToStream(s); });
  EXPECT_EQ(bytes, expected.Bytes()) << Hex(bytes);
}

TEST_F(FieldDefTest, BlobFieldStreamAddsCompressionItems) {
  FieldDef def;
  def.SetName("Data");
  def.SetObjectID(0x01020304);
  def.SetFieldDefDataType(aftBlob, 0);
  def.SetBLOBCompressionAlgorithm(acaBZIP);
  def.SetBLOBCompressionMode(9);
  def.SetBLOBBlockSize(4096);
  def.SetAutoincIncrement(-2);
  def.SetAutoincInitialValue(100);
  def.SetAutoincMinValue(INT64_MIN);
  def.SetAutoincMaxValue(5000);
  def.SetAutoincCycled(true);
  ByteBuilder expected;
  AppendBase(expected, "Data", 0x01020304);
  expected.U8(bftBlob, 10187, 10170).U8(aftBlob, 10188, 10171).I32(0, 10189, 10172);
  // Only BLOB storage types add these items after the size: an algorithm byte, a mode byte and an
  // int32 block size, 6 bytes in all.
  expected.U8(acaBZIP, 10192, 10175).U8(9, 10193, 10176).I32(4096, 10194, 10177);
  AppendAutoinc(expected, -2, 100, INT64_MIN, 5000, true);
  AppendNullValue(expected, bftUnknown);
  std::vector<uint8_t> bytes = Saved([&](Stream& s) { def.SaveToStream(s); });
  EXPECT_EQ(bytes, expected.Bytes()) << Hex(bytes);

  // The same definition as an integer field has exactly six bytes fewer.
  def.SetFieldDefDataType(aftInteger, 0);
  EXPECT_EQ(Saved([&](Stream& s) { def.SaveToStream(s); }).size() + 6, bytes.size());

  // The stream holds only the type and the declared size, so loading derives the 10-byte memory
  // size and the 6-byte disk size from the BLOB type.
  FieldDef loaded;
  MemoryStream in(bytes);
  loaded.LoadFromStream(in);
  EXPECT_EQ(in.Position(), in.Size());
  EXPECT_EQ(loaded.BLOBCompressionAlgorithm(), acaBZIP);
  EXPECT_EQ(loaded.BLOBCompressionMode(), 9);
  EXPECT_EQ(loaded.BLOBBlockSize(), 4096);
  EXPECT_EQ(loaded.AutoincIncrement(), -2);
  EXPECT_EQ(loaded.AutoincInitialValue(), 100);
  EXPECT_EQ(loaded.AutoincMinValue(), INT64_MIN);
  EXPECT_EQ(loaded.AutoincMaxValue(), 5000);
  EXPECT_TRUE(loaded.AutoincCycled());
  EXPECT_EQ(loaded.MemoryDataSize(), 10);
  EXPECT_EQ(loaded.DiskDataSize(), 6);
}

TEST_F(FieldDefTest, DefaultValueAndAnsiNameAreStoredByteExact) {
  FieldDef def;
  def.SetName(
      "Bel\xC3\xB8"
      "b");  // UTF-8 in memory, one Windows-1252 byte (F8) on disk
  def.SetObjectID(3);
  def.SetFieldDefDataType(aftString, 10);
  Variant value(bftVarchar);
  value.SetAsAnsiString("ab");
  def.SetDefaultValue(value);
  ByteBuilder expected;
  AppendBase(expected,
             "Bel\xF8"
             "b",
             3);
  expected.U8(bftVarchar, 10187, 10170).U8(aftString, 10188, 10171).I32(10, 10189, 10172);
  AppendAutoinc(expected, 1, 0, 0, INT64_MAX, false);
  // A string default is written as its type, a 0 byte marking a value, an int32 size of 3 and then
  // 'a', 'b' with a terminating zero; the size counts that terminator.
  expected.U8(bftVarchar, 10183, 10179)
      .U8(0, 10184, 10180)
      .I32(3, 10185, 10181)
      .Raw(std::string("ab\0", 3), 10186, 10182);
  std::vector<uint8_t> bytes = Saved([&](Stream& s) { def.SaveToStream(s); });
  EXPECT_EQ(bytes, expected.Bytes()) << Hex(bytes);

  FieldDef loaded;
  MemoryStream in(bytes);
  loaded.LoadFromStream(in);
  EXPECT_EQ(loaded.Name(),
            "Bel\xC3\xB8"
            "b");
  EXPECT_EQ(loaded.DefaultValue().DataType(), bftVarchar);
  EXPECT_EQ(loaded.DefaultValue().AsAnsiString(), "ab");
  // The memory size of 11 comes from the declared size 10 plus one.
  EXPECT_EQ(loaded.MemoryDataSize(), 11);

  // Every truncation fails with the load code of the item it cuts; every short write with the
  // save code.
  EXPECT_EQ(CodesForEveryTruncation(bytes, [](Stream& s) { FieldDef().LoadFromStream(s); }),
            expected.LoadCodes());
  EXPECT_EQ(CodesForEveryShortWrite(bytes.size(), [&](Stream& s) { def.SaveToStream(s); }),
            expected.SaveCodes());
}

TEST_F(FieldDefTest, NamesAreCutToShortStrings) {
  FieldDef def;
  // A 300-character ASCII name keeps its first 255 characters.
  def.SetName(std::string(300, 'x'));
  EXPECT_EQ(def.Name(), std::string(255, 'x'));
  // 200 two-byte UTF-8 characters are 200 ANSI characters: they fit.
  std::string danish;
  for (int i = 0; i < 200; ++i) danish += "\xC3\xA6";
  def.SetName(danish);
  EXPECT_EQ(def.Name(), danish);
}

// Sixteen types get per-index names, IDs and autoinc starts. Only string and byte types and GUID
// get a size (5 + index). Every definition asks for ZLIB with mode index % 10, so the round trip
// shows which types keep compression.
TEST_F(FieldDefTest, CollectionRoundTripsEveryItem) {
  FieldDefs defs;
  const AdvancedFieldType types[] = {aftChar,          aftString,    aftWideString, aftSmallint,
                                     aftLargeint,      aftAutoInc,   aftCardinal,   aftCurrency,
                                     aftDate,          aftTimeStamp, aftVarBytes,   aftWideMemo,
                                     aftFormattedMemo, aftGraphic,   aftGuid,       aftSingle};
  int n = 0;
  for (AdvancedFieldType t : types) {
    FieldDef* def = defs.AddCreated();
    def->SetName("F" + std::to_string(n));
    def->SetObjectID(100 + n);
    // aftGuid takes a declared size like the string types, since its stored size follows from it.
    def->SetFieldDefDataType(t, IsStringOrBytesFieldType(t) || t == aftGuid ? 5 + n : 0);
    def->SetAutoincInitialValue(n * 1000);
    def->SetBLOBCompressionAlgorithm(acaZLIB);
    def->SetBLOBCompressionMode(static_cast<uint8_t>(n % 10));
    ++n;
  }
  Variant int_default(bftSignedInt16);
  int_default.SetAsSmallint(-12);
  // Index 3 is aftSmallint, so a bftSignedInt16 default matches its type.
  defs.GetDef(3)->SetDefaultValue(int_default);
  defs.RecalcFieldOffsets();

  std::vector<uint8_t> bytes = Saved([&](Stream& s) { defs.SaveToStream(s); });
  FieldDefs loaded;
  MemoryStream in(bytes);
  loaded.LoadFromStream(in);
  EXPECT_EQ(in.Position(), in.Size());
  ASSERT_EQ(loaded.Count(), defs.Count());
  // LoadedItemCount reports how many items the stream held, here the same as Count.
  EXPECT_EQ(loaded.LoadedItemCount(), defs.Count());
  // RecalcFieldOffsets runs on the loaded list just as on the source, so offsets and buffer sizes
  // are compared after the same step.
  loaded.RecalcFieldOffsets();
  for (int i = 0; i < defs.Count(); ++i) {
    const FieldDef* a = defs.GetDef(i);
    const FieldDef* b = loaded.GetDef(i);
    SCOPED_TRACE(a->Name());
    EXPECT_EQ(b->Name(), a->Name());
    EXPECT_EQ(b->ObjectID(), a->ObjectID());
    EXPECT_EQ(b->BaseFieldType(), a->BaseFieldType());
    EXPECT_EQ(b->AdvancedFieldType(), a->AdvancedFieldType());
    EXPECT_EQ(b->FieldSize(), a->FieldSize());
    EXPECT_EQ(b->MemoryDataSize(), a->MemoryDataSize());
    EXPECT_EQ(b->DiskDataSize(), a->DiskDataSize());
    EXPECT_EQ(b->MemoryOffset(), a->MemoryOffset());
    EXPECT_EQ(b->DiskOffset(), a->DiskOffset());
    EXPECT_EQ(b->AutoincInitialValue(), a->AutoincInitialValue());
    // Compression settings are stored for BLOB storage types only.
    if (IsBlobDataType(a->BaseFieldType())) {
      EXPECT_EQ(b->BLOBCompressionAlgorithm(), acaZLIB);
      EXPECT_EQ(b->BLOBCompressionMode(), a->BLOBCompressionMode());
    } else {
      EXPECT_EQ(b->BLOBCompressionAlgorithm(), acaNone);
    }
    EXPECT_EQ(b->DefaultValue().IsNull(), a->DefaultValue().IsNull());
  }
  EXPECT_EQ(loaded.GetDef(3)->DefaultValue().AsSmallint(), -12);
  EXPECT_EQ(loaded.GetMemoryRecordBufferSize(), defs.GetMemoryRecordBufferSize());
  EXPECT_EQ(loaded.GetDiskRecordBufferSize(), defs.GetDiskRecordBufferSize());

  // The collection count is its own item.
  std::vector<int> codes =
      CodesForEveryTruncation(bytes, [](Stream& s) { FieldDefs().LoadFromStream(s); });
  // The first four bytes are the int32 count, so a cut inside them gives 10159 on load, and a
  // short write there gives 10158 on save; every later cut must still report some positive code.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(codes[i], 10159);
  for (int code : codes) EXPECT_GT(code, 0);
  std::vector<int> save_codes =
      CodesForEveryShortWrite(bytes.size(), [&](Stream& s) { defs.SaveToStream(s); });
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(save_codes[i], 10158);
  for (int code : save_codes) EXPECT_GT(code, 0);
}

// A valid string field "A" is patched in place. type_at skips a name length byte, the name 'A' and
// a four-byte object ID, and size_at skips the storage and declared type bytes after that.
TEST_F(FieldDefTest, DamagedFieldStreamsRaise) {
  FieldDef def;
  def.SetName("A");
  def.SetFieldDefDataType(aftString, 10);
  std::vector<uint8_t> good = Saved([&](Stream& s) { def.SaveToStream(s); });
  const size_t type_at = 1 + 1 + 4;
  const size_t size_at = type_at + 2;
  struct Case {
    size_t offset;
    std::vector<uint8_t> patch;
    int code;
  };
  const Case cases[] = {
      {type_at, {bftUnknown}, 30050},  // a storage type without a size
      {type_at, {bftBFile}, 30050},
      {type_at, {200}, 30050},                     // not a storage type at all
      {size_at, {0xFF, 0xFF, 0xFF, 0xFF}, 10189},  // negative declared size
      {size_at, {0xFF, 0xFF, 0xFF, 0x7F}, 10189},  // a size that would overflow the layout
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + static_cast<long>(c.offset));
    MemoryStream in(bytes);
    FieldDef loaded;
    try {
      loaded.LoadFromStream(in);
      ADD_FAILURE() << "no exception for patch at " << c.offset;
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), c.code) << e.what();
    }
  }
  // A negative field count.
  MemoryStream in(ByteBuilder().I32(-1).Bytes());
  // A count of -1 fails at the count item, 10159, before any field is read.
  FieldDefs defs;
  try {
    defs.LoadFromStream(in);
    ADD_FAILURE() << "no exception for a negative count";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 10159);
  }
}

// Each field of a damaged stream may have a valid size while the record they make up together
// does not fit the int32 offsets of the layout; the load fails instead of overflowing them.
TEST_F(FieldDefTest, RecordTooLargeForTheLayoutRaises) {
  // Each field is a wide string of 0x3FFFFFFE taking 0x7FFFFFFE bytes. One field plus its 1-byte
  // bitmap makes exactly INT32_MAX. Two or three fields would pass INT32_MAX, so the load fails at
  // the size item, 10189, although each size alone is valid.
  for (int fields : {1, 2, 3}) {
    ByteBuilder b;
    b.I32(fields);
    for (int i = 0; i < fields; ++i) {
      AppendBase(b, "W" + std::to_string(i), i);
      b.U8(bftWideVarchar).U8(aftWideString).I32(0x3FFFFFFE);
      AppendAutoinc(b, 1, 0, 0, INT64_MAX, false);
      AppendNullValue(b, bftUnknown);
    }
    MemoryStream in(b.Bytes());
    FieldDefs defs;
    if (fields == 1) {
      // One field of the largest size still fits behind its one-byte bitmap.
      defs.LoadFromStream(in);
      defs.RecalcFieldOffsets();
      EXPECT_EQ(defs.GetMemoryRecordBufferSize(), 1 + 0x7FFFFFFE);
      continue;
    }
    try {
      defs.LoadFromStream(in);
      ADD_FAILURE() << "no exception for " << fields << " fields";
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), 10189) << e.what();
    }
  }
}

// Assign copies every value set here, including the offsets and the field number. The copy's sizes
// of 10 and 6 follow from the wide memo type.
TEST_F(FieldDefTest, AssignCopiesEveryField) {
  FieldDef source;
  source.SetName("Amount");
  source.SetObjectID(12);
  source.SetSchemaName("S");
  source.SetSchemaID(4);
  source.SetFieldDefDataType(aftWideMemo, 0);
  source.SetBLOBCompressionAlgorithm(acaPPM);
  source.SetBLOBCompressionMode(3);
  source.SetBLOBBlockSize(999);
  source.SetAutoincIncrement(5);
  source.SetAutoincInitialValue(6);
  source.SetAutoincMinValue(7);
  source.SetAutoincMaxValue(8);
  source.SetAutoincCycled(true);
  source.SetMemoryOffset(33);
  source.SetDiskOffset(22);
  source.SetFieldNoReference(4);
  Variant value(bftSignedInt32);
  value.SetAsInteger(77);
  source.SetDefaultValue(value);

  FieldDef copy;
  copy.Assign(source);
  EXPECT_EQ(copy.Name(), "Amount");
  EXPECT_EQ(copy.ObjectID(), 12);
  EXPECT_EQ(copy.SchemaName(), "S");
  EXPECT_EQ(copy.SchemaID(), 4);
  EXPECT_EQ(copy.BaseFieldType(), bftWideClob);
  EXPECT_EQ(copy.AdvancedFieldType(), aftWideMemo);
  EXPECT_EQ(copy.MemoryDataSize(), 10);
  EXPECT_EQ(copy.DiskDataSize(), 6);
  EXPECT_EQ(copy.BLOBCompressionAlgorithm(), acaPPM);
  EXPECT_EQ(copy.BLOBCompressionMode(), 3);
  EXPECT_EQ(copy.BLOBBlockSize(), 999);
  EXPECT_EQ(copy.AutoincIncrement(), 5);
  EXPECT_EQ(copy.AutoincInitialValue(), 6);
  EXPECT_EQ(copy.AutoincMinValue(), 7);
  EXPECT_EQ(copy.AutoincMaxValue(), 8);
  EXPECT_TRUE(copy.AutoincCycled());
  EXPECT_EQ(copy.MemoryOffset(), 33);
  EXPECT_EQ(copy.DiskOffset(), 22);
  EXPECT_EQ(copy.FieldNoReference(), 4);
  EXPECT_EQ(copy.DefaultValue().AsInteger(), 77);
  // The default is a copy, not shared.
  source.MutableDefaultValue().SetAsInteger(1);
  EXPECT_EQ(copy.DefaultValue().AsInteger(), 77);
}

// --- Default-value expressions ---

// A parser that understands a few fixed texts.
class FakeExpr : public DefaultValueExpr {
 public:
  // refers tells whether the expression names a field; a null result makes Evaluate yield an empty
  // varchar, which the tests treat as NULL; raises makes evaluation throw.
  FakeExpr(bool refers, const char* result, bool raises)
      : refers_(refers), result_(result), raises_(raises) {}
  bool RefersToFields() const override { return refers_; }
  void Evaluate(Variant* result) const override {
    if (raises_) throw EngineException(1, "evaluation failed");
    if (result_ == nullptr) {
      result->Clear(bftVarchar);
      return;
    }
    result->Clear(bftVarchar);
    result->SetAsAnsiString(result_);
  }

 private:
  bool refers_;
  const char* result_;
  bool raises_;
};

class FakeParser : public DefaultValueExprParser {
 public:
  // Any unknown text returns nullptr, meaning "not an expression", and "RAISE" throws to act as a
  // parse failure. calls counts every attempt so a test can tell whether parsing happened at all.
  std::unique_ptr<DefaultValueExpr> Parse(const std::string& text) const override {
    ++calls;
    if (text == "TODAY") return std::make_unique<FakeExpr>(false, "2026-12-12", false);
    if (text == "42") return std::make_unique<FakeExpr>(false, "42", false);
    if (text == "OtherField") return std::make_unique<FakeExpr>(true, "x", false);
    if (text == "NULLISH") return std::make_unique<FakeExpr>(false, nullptr, false);
    if (text == "BROKEN") return std::make_unique<FakeExpr>(false, "y", true);
    if (text == "RAISE") throw EngineException(2, "syntax error");
    return nullptr;
  }
  // mutable because Parse is a const override yet must count its calls.
  mutable int calls = 0;
};

class DefaultExprTest : public FieldDefTest {
 protected:
  // SetDefaultValueExprParser takes no FieldDef, so the parser serves every definition; TearDown
  // resets it to nullptr so that later tests run without this fixture's parser.
  void SetUp() override { SetDefaultValueExprParser(&parser_); }
  void TearDown() override { SetDefaultValueExprParser(nullptr); }
  FakeParser parser_;
};

// A text is kept as an expression only if it parses, names no field, and evaluates without error
// to a non-NULL value that differs from its own text. For example, "42" evaluates to "42" and so
// counts as a constant.
TEST_F(DefaultExprTest, KeptOnlyForTextThatEvaluatesToSomethingElse) {
  struct Case {
    const char* text;
    bool kept;
  };
  const Case cases[] = {
      {"TODAY", true},         // evaluates to other text: an expression
      {"42", false},           // evaluates to its own text: a constant
      {"OtherField", false},   // refers to a field
      {"NULLISH", false},      // evaluates to NULL
      {"BROKEN", false},       // evaluation fails
      {"RAISE", false},        // parsing fails
      {"plain words", false},  // not an expression
  };
  for (const Case& c : cases) {
    FieldDef def;
    def.SetFieldDefDataType(aftString, 20);
    Variant value(bftVarchar);
    value.SetAsAnsiString(c.text);
    def.SetDefaultValue(value);
    EXPECT_EQ(def.GetDefaultValueExpr() != nullptr, c.kept) << c.text;

    // Loading and assigning derive it again.
    FieldDef loaded;
    MemoryStream stream(Saved([&](Stream& s) { def.SaveToStream(s); }));
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded.GetDefaultValueExpr() != nullptr, c.kept) << c.text;
    FieldDef assigned;
    assigned.Assign(loaded);
    EXPECT_EQ(assigned.GetDefaultValueExpr() != nullptr, c.kept) << c.text;
  }
}

// Non-string defaults and NULL string defaults never reach the parser, so calls stays 0; replacing
// a kept expression with an integer value drops it.
TEST_F(DefaultExprTest, OnlyStringDefaultsAreParsed) {
  FieldDef def;
  def.SetFieldDefDataType(aftInteger, 0);
  Variant value(bftSignedInt32);
  value.SetAsInteger(5);
  def.SetDefaultValue(value);
  FieldDef null_default;
  null_default.SetDefaultValue(Variant(bftVarchar));
  EXPECT_EQ(parser_.calls, 0);
  EXPECT_EQ(def.GetDefaultValueExpr(), nullptr);

  // A string default that was an expression stops being one when replaced by a constant.
  FieldDef text;
  Variant today(bftVarchar);
  today.SetAsAnsiString("TODAY");
  text.SetDefaultValue(today);
  ASSERT_NE(text.GetDefaultValueExpr(), nullptr);
  text.SetDefaultValue(value);
  EXPECT_EQ(text.GetDefaultValueExpr(), nullptr);
}

}  // namespace
}  // namespace engine
