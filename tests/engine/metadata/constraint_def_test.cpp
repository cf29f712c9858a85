/*
 * Checks the byte layout that ConstraintDefs writes and reads. A list holds a count, then for each
 * constraint a type byte, the shared base part and type-specific IDs and names. NOT NULL and CHECK
 * store each name behind a count byte of length + 1, while PRIMARY KEY and UNIQUE use an int32
 * count. ByteBuilder records each expected item with the code a failed load and a failed save
 * report at it. ExpectPersistedForm receives those expected bytes along with the save and load
 * routines and returns the saved bytes, which each test then loads back or compares. Other tests
 * feed damaged streams and copy lists with Assign.
 */
#include "engine/metadata/constraint_def.h"

#include <gtest/gtest.h>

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
using testing::ExpectPersistedForm;
using testing::Saved;

class ConstraintDefTest : public ::testing::Test {
 protected:
  // Holds the da_DK locale for the whole of each test.
  locale::ScopedLocale locale_{"da_DK"};
};

// Count byte (length + 1), then the short string (length byte and characters).
void AppendByteCounted(ByteBuilder& b, const std::string& s, int load_count, int load_name,
                       int save_count, int save_name) {
  // For "ID" this appends 03, 02, 'I', 'D'. Both the count and the length are single bytes.
  b.U8(static_cast<uint8_t>(s.size() + 1), load_count, save_count)
      .U8(static_cast<uint8_t>(s.size()), load_name, save_name)
      .Raw(s, load_name, save_name);
}

// Int32 count (length + 1), then the short string.
void AppendIntCounted(ByteBuilder& b, const std::string& s, int load_count, int load_name,
                      int save_count, int save_name) {
  // For "ID" this appends the int32 3, then 02, 'I', 'D'. The wider count leaves room for a
  // 255-character name, which a count byte could not hold as length + 1.
  b.I32(static_cast<int32_t>(s.size() + 1), load_count, save_count)
      .U8(static_cast<uint8_t>(s.size()), load_name, save_name)
      .Raw(s, load_name, save_name);
}

// The expected layout is list count 1, the type byte, the base, then the schema, table and column
// IDs. The names follow in schema, table, column order, which is the reverse of the SetNames
// arguments.
TEST_F(ConstraintDefTest, NotNullStreamIsByteExact) {
  ConstraintDefs defs;
  ConstraintDefNotNull* def = defs.AddNotNull();
  def->SetName("NN_ID");
  def->SetObjectID(21);
  def->SetNames("ID", "T", "S");
  def->SetTableSchemaObjectID(1);
  def->SetTableObjectID(2);
  def->SetColumnObjectID(3);

  ByteBuilder expected;
  // In each item the first number after the value is the load code and the second is the save
  // code; for example, the list count fails with 10159 on load and 10158 on save.
  expected.I32(1, 10159, 10158).U8(ctNotNull, 10220, 10219);
  AppendBase(expected, "NN_ID", 21);
  expected.I32(1, 10249, 10240).I32(2, 10250, 10241).I32(3, 10251, 10242);
  AppendByteCounted(expected, "S", 10252, 10253, 10243, 10244);
  AppendByteCounted(expected, "T", 10254, 10255, 10245, 10246);
  AppendByteCounted(expected, "ID", 10256, 10257, 10247, 10248);
  std::vector<uint8_t> bytes = ExpectPersistedForm(
      expected, [&](Stream& s) { defs.SaveToStream(s); },
      [](Stream& s) { ConstraintDefs().LoadFromStream(s); });
  // The names read 02 01 'S', 02 01 'T', 03 02 'I' 'D'.
  const std::vector<uint8_t> tail{2, 1, 'S', 2, 1, 'T', 3, 2, 'I', 'D'};
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 10, bytes.end()), tail);

  ConstraintDefs loaded;
  MemoryStream in(bytes);
  loaded.LoadFromStream(in);
  // The load must consume the stream exactly; stopping short of the end would show that save and
  // load disagree on the layout.
  EXPECT_EQ(in.Position(), in.Size());
  ASSERT_EQ(loaded.Count(), 1);
  auto* l = dynamic_cast<ConstraintDefNotNull*>(loaded.GetDef(0));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->ConstraintType(), ctNotNull);
  EXPECT_EQ(l->Name(), "NN_ID");
  EXPECT_EQ(l->ObjectID(), 21);
  EXPECT_EQ(l->TableSchemaName(), "S");
  EXPECT_EQ(l->TableName(), "T");
  EXPECT_EQ(l->ColumnName(), "ID");
  EXPECT_EQ(l->TableSchemaObjectID(), 1);
  EXPECT_EQ(l->TableObjectID(), 2);
  EXPECT_EQ(l->ColumnObjectID(), 3);
}

// CHECK uses the NOT NULL shape with its own codes and adds two variants for the bounds. The
// minimum is written as type bftSignedInt32, a 0 byte marking a present value, size 4 and the
// value. The unset maximum is written as bftUnknown followed by 255 marking NULL.
TEST_F(ConstraintDefTest, CheckStreamIsByteExactWithItsBounds) {
  ConstraintDefs defs;
  ConstraintDefCheck* def = defs.AddCheck();
  def->SetName("CK");
  def->SetObjectID(5);
  def->SetNames("Qty", "Orders", "");
  def->SetTableSchemaObjectID(-1);
  def->SetTableObjectID(8);
  def->SetColumnObjectID(9);
  def->MutableMinValue().Clear(bftSignedInt32);
  def->MutableMinValue().SetAsInteger(0);
  // The maximum stays an empty variant of type bftUnknown.

  ByteBuilder expected;
  expected.I32(1, 10159, 10158).U8(ctCheck, 10220, 10219);
  AppendBase(expected, "CK", 5);
  expected.I32(-1, 10230, 10227).I32(8, 10231, 10228).I32(9, 10232, 10229);
  // The empty schema name still takes two bytes: a count of 1 and a length of 0.
  AppendByteCounted(expected, "", 10233, 10234, 10221, 10222);
  AppendByteCounted(expected, "Orders", 10235, 10236, 10223, 10224);
  AppendByteCounted(expected, "Qty", 10237, 10238, 10225, 10226);
  expected.U8(bftSignedInt32, 10183, 10179)
      .U8(0, 10184, 10180)
      .I32(4, 10185, 10181)
      .I32(0, 10186, 10182);
  expected.U8(bftUnknown, 10183, 10179).U8(255, 10184, 10180);
  std::vector<uint8_t> bytes = ExpectPersistedForm(
      expected, [&](Stream& s) { defs.SaveToStream(s); },
      [](Stream& s) { ConstraintDefs().LoadFromStream(s); });

  ConstraintDefs loaded;
  MemoryStream in(bytes);
  loaded.LoadFromStream(in);
  auto* l = dynamic_cast<ConstraintDefCheck*>(loaded.GetDef(0));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->ColumnName(), "Qty");
  EXPECT_EQ(l->TableName(), "Orders");
  EXPECT_EQ(l->TableSchemaName(), "");
  EXPECT_EQ(l->MinValue().DataType(), bftSignedInt32);
  EXPECT_EQ(l->MinValue().AsInteger(), 0);
  EXPECT_TRUE(l->MaxValue().IsNull());
}

// After the base, a PRIMARY KEY or UNIQUE holds the schema, table and index IDs, then those three
// names behind int32 counts. Next comes an int32 column count, followed by an ID and a name for
// each column.
TEST_F(ConstraintDefTest, UniqueAndPrimaryStreamsUseIntCounts) {
  ConstraintDefs defs;
  ConstraintDefPrimary* pk = defs.AddPK();
  pk->SetName("PK");
  pk->SetObjectID(30);
  pk->SetTableSchemaName("S");
  pk->SetTableName("T");
  pk->SetIndexName("ID");
  pk->SetTableSchemaObjectID(1);
  pk->SetTableObjectID(2);
  pk->SetIndexObjectID(4);
  pk->Columns().push_back({"ID", 3});
  pk->Columns().push_back({"Name", 6});
  ConstraintDefUnique* uq = defs.AddUnique();
  uq->SetName("UQ");
  uq->SetObjectID(31);

  ByteBuilder expected;
  expected.I32(2, 10159, 10158).U8(ctPK, 10220, 10219);
  AppendBase(expected, "PK", 30);
  // In this layout an ID and its name share a code; the schema ID, the schema name count and the
  // schema name all fail with 30303 on load.
  expected.I32(1, 30303, 30313).I32(2, 30304, 30314).I32(4, 30317, 30318);
  AppendIntCounted(expected, "S", 30303, 30303, 30313, 30313);
  AppendIntCounted(expected, "T", 30304, 30304, 30314, 30314);
  AppendIntCounted(expected, "ID", 30317, 30317, 30318, 30318);
  expected.I32(2, 30309, 30319);
  expected.I32(3, 30310, 30320);
  AppendIntCounted(expected, "ID", 30311, 30312, 30321, 30322);
  expected.I32(6, 30310, 30320);
  AppendIntCounted(expected, "Name", 30311, 30312, 30321, 30322);
  expected.U8(ctUnique, 10220, 10219);
  AppendBase(expected, "UQ", 31);
  // A UNIQUE with nothing set saves IDs of -1, empty names and a column count of 0.
  expected.I32(-1, 30303, 30313).I32(-1, 30304, 30314).I32(-1, 30317, 30318);
  AppendIntCounted(expected, "", 30303, 30303, 30313, 30313);
  AppendIntCounted(expected, "", 30304, 30304, 30314, 30314);
  AppendIntCounted(expected, "", 30317, 30317, 30318, 30318);
  expected.I32(0, 30309, 30319);

  std::vector<uint8_t> bytes = ExpectPersistedForm(
      expected, [&](Stream& s) { defs.SaveToStream(s); },
      [](Stream& s) { ConstraintDefs().LoadFromStream(s); });

  ConstraintDefs loaded;
  MemoryStream in(bytes);
  loaded.LoadFromStream(in);
  ASSERT_EQ(loaded.Count(), 2);
  auto* l = dynamic_cast<ConstraintDefPrimary*>(loaded.GetDef(0));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->ConstraintType(), ctPK);
  EXPECT_EQ(l->TableSchemaName(), "S");
  EXPECT_EQ(l->TableName(), "T");
  EXPECT_EQ(l->IndexName(), "ID");
  EXPECT_EQ(l->IndexObjectID(), 4);
  // The vector comparison checks every (name, ID) pair and their order.
  EXPECT_EQ(l->Columns(), pk->Columns());
  EXPECT_EQ(loaded.GetDef(1)->ConstraintType(), ctUnique);
  // The second item comes back with type ctUnique and as a class other than ConstraintDefPrimary.
  EXPECT_EQ(dynamic_cast<ConstraintDefPrimary*>(loaded.GetDef(1)), nullptr);
}

// None of the bytes 1, 5 and 255 is a known type, so the load stops at the type byte and raises
// 30316, naming the byte in decimal.
TEST_F(ConstraintDefTest, UnknownConstraintTypeFailsTheLoad) {
  for (uint8_t type : {uint8_t{1}, uint8_t{5}, uint8_t{255}}) {
    MemoryStream in(ByteBuilder().I32(1).U8(type).U8(0).I32(0).Bytes());
    ConstraintDefs defs;
    try {
      defs.LoadFromStream(in);
      ADD_FAILURE() << "expected 30316";
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), 30316);
      EXPECT_EQ(e.Message(), "Unknown Constraint Type: '" + std::to_string(type) + "'");
    }
  }
}

// Each stream is valid up to one damaged count or name, and the load must fail with the code of
// that item.
TEST_F(ConstraintDefTest, DamagedNamesRaise) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int code;
  };
  ByteBuilder zero_count;  // NOT NULL schema name with a count byte of 0
  // After an empty base and three zero IDs, the schema name count byte is 0, which cannot be
  // length + 1 of any name, so the load fails at 10252.
  zero_count.I32(1).U8(ctNotNull).U8(0).I32(0).I32(0).I32(0).I32(0).U8(0);
  ByteBuilder long_length;  // count byte 2, but the short string claims 9 characters
  // A count byte of 2 allows one character, but the length byte claims 9, so the name item fails
  // with 10253.
  long_length.I32(1).U8(ctNotNull).U8(0).I32(0).I32(0).I32(0).I32(0).U8(2).U8(9).Raw("S");
  ByteBuilder negative;  // UNIQUE table schema name count -1
  // A negative int32 count fails at the schema name item, 30303.
  negative.I32(1).U8(ctUnique).U8(0).I32(0).I32(0).I32(0).I32(0).I32(-1);
  ByteBuilder too_big;  // UNIQUE column name count larger than a short string
  too_big.I32(1).U8(ctUnique).U8(0).I32(0).I32(0).I32(0).I32(0);
  for (int i = 0; i < 3; ++i) too_big.I32(1).U8(0);
  // The schema, table and index names are empty; then come column count 1, column ID 7 and a name
  // count of 300, which exceeds what a one-byte length can describe, so the load fails at 30311.
  too_big.I32(1).I32(7).I32(300);
  ByteBuilder negative_columns;
  negative_columns.I32(1).U8(ctPK).U8(0).I32(0).I32(0).I32(0).I32(0);
  for (int i = 0; i < 3; ++i) negative_columns.I32(1).U8(0);
  // A column count of -2 fails at the column count item, 30309.
  negative_columns.I32(-2);
  const Case cases[] = {
      {"zero count byte", zero_count.Bytes(), 10252},
      {"length beyond count", long_length.Bytes(), 10253},
      {"negative int count", negative.Bytes(), 30303},
      {"oversized column name", too_big.Bytes(), 30311},
      {"negative column count", negative_columns.Bytes(), 30309},
  };
  for (const Case& c : cases) {
    MemoryStream in(c.bytes);
    ConstraintDefs defs;
    try {
      defs.LoadFromStream(in);
      ADD_FAILURE() << "no exception: " << c.what;
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), c.code) << c.what << ": " << e.what();
    }
  }
}

// The names of 255 and 300 characters both come back with 254, while the 254-character schema name
// returns unchanged.
TEST_F(ConstraintDefTest, LongNamesStayLoadable) {
  ConstraintDefs defs;
  ConstraintDefNotNull* nn = defs.AddNotNull();
  nn->SetNames(std::string(300, 'c'), std::string(255, 't'), std::string(254, 's'));
  EXPECT_EQ(nn->ColumnName().size(), 255u);  // names are cut to 255 characters
  ConstraintDefUnique* uq = defs.AddUnique();
  uq->SetTableName(std::string(255, 't'));
  std::vector<uint8_t> bytes = Saved([&](Stream& s) { defs.SaveToStream(s); });
  ConstraintDefs loaded;
  MemoryStream in(bytes);
  loaded.LoadFromStream(in);
  EXPECT_EQ(in.Position(), in.Size());
  auto* l = dynamic_cast<ConstraintDefNotNull*>(loaded.GetDef(0));
  ASSERT_NE(l, nullptr);
  // The count byte holds length + 1, so this layout keeps at most 254 characters.
  EXPECT_EQ(l->ColumnName(), std::string(254, 'c'));
  EXPECT_EQ(l->TableName(), std::string(254, 't'));
  EXPECT_EQ(l->TableSchemaName(), std::string(254, 's'));
  // The int32 counts of the UNIQUE layout hold all 255.
  EXPECT_EQ(dynamic_cast<ConstraintDefUnique*>(loaded.GetDef(1))->TableName(),
            std::string(255, 't'));
}

// Assign drops the existing "old" item, leaving a count of 4, and rebuilds each item with its own
// class, so dynamic_cast recovers each subclass together with its own data.
TEST_F(ConstraintDefTest, AssignRecreatesEachClass) {
  ConstraintDefs source;
  source.AddNotNull()->SetName("A");
  ConstraintDefCheck* ck = source.AddCheck();
  ck->SetName("B");
  ck->MutableMaxValue().Clear(bftDouble);
  ck->MutableMaxValue().SetAsDouble(2.5);
  ConstraintDefPrimary* pk = source.AddPK();
  pk->SetName("C");
  pk->Columns().push_back({"X", 1});
  source.AddUnique()->SetName("D");

  ConstraintDefs copy;
  copy.AddNotNull()->SetName("old");
  copy.Assign(source);
  ASSERT_EQ(copy.Count(), 4);
  EXPECT_NE(dynamic_cast<ConstraintDefNotNull*>(copy.GetDef(0)), nullptr);
  auto* ck_copy = dynamic_cast<ConstraintDefCheck*>(copy.GetDef(1));
  ASSERT_NE(ck_copy, nullptr);
  EXPECT_DOUBLE_EQ(ck_copy->MaxValue().AsDouble(), 2.5);
  auto* pk_copy = dynamic_cast<ConstraintDefPrimary*>(copy.GetDef(2));
  ASSERT_NE(pk_copy, nullptr);
  EXPECT_EQ(pk_copy->Columns(), pk->Columns());
  EXPECT_EQ(copy.GetDef(3)->ConstraintType(), ctUnique);
  EXPECT_EQ(copy.GetDef(3)->Name(), "D");

  // A foreign key has no class.
  ConstraintDefs with_fk;
  with_fk.Add(std::make_unique<ConstraintDef>(ctFK));
  try {
    copy.Assign(with_fk);
    ADD_FAILURE() << "expected 30035";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 30035);
    EXPECT_EQ(e.Message(), "Not implemented yet");
  }
}

}  // namespace
}  // namespace engine
