/*
 * Tests the field manager that lays out a table's records: a NULL bitmap of one bit per field,
 * followed by the fields at their offsets, with different memory and disk sizes for BLOB fields
 * and conversions between the two layouts. Further tests cover field-by-field comparison of record
 * buffers, applying default and auto-increment values to a new record, and the per-field
 * auto-increment counters with their limits and cycling. The counters' binary save and load and
 * the metadata round trip are also covered. RecalcFieldOffsets and InitLastAutoIncValues run after
 * the fields are defined and before any offset, size or counter is read.
 */
#include "engine/storage/base_field_manager.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/metadata/default_value_expr.h"
#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "engine/types/stream.h"
#include "engine/types/variant.h"
#include "support/test_files.h"
#include "support/test_table.h"

namespace engine {
namespace {

using testing::AddField;
using testing::CodeOf;
using testing::ExpectEngineException;
using testing::MessageOf;

// The session's sequence values, as the front keeps them: one value per sequence object.
class SessionValues : public SessionSequenceValues {
 public:
  // Keeps the latest value per object id; the name is kept only so the test can inspect it.
  void SetSequenceLastValue(int32_t object_id, const std::string& name, int64_t value) override {
    values_[object_id] = value;
    names_[object_id] = name;
  }
  // Lookup is by object id alone; false means the session holds no value for that sequence.
  bool GetSequenceLastValue(int32_t object_id, const std::string&, int64_t* value) const override {
    auto it = values_.find(object_id);
    if (it == values_.end()) return false;
    *value = it->second;
    return true;
  }
  std::map<int32_t, int64_t> values_;
  std::map<int32_t, std::string> names_;
};

class FieldManagerTest : public ::testing::Test {
 protected:
  // Offsets and counters are computed from the current field definitions, so each test calls this
  // after adding its fields.
  void Layout() {
    fm_.RecalcFieldOffsets();
    fm_.InitLastAutoIncValues();
  }
  // Returns a zeroed buffer in the memory layout; a cleared bitmap bit means the field is not
  // NULL.
  std::vector<uint8_t> Buffer() const {
    return std::vector<uint8_t>(static_cast<size_t>(fm_.GetMemoryRecordBufferSize()), 0);
  }
  uint8_t* At(std::vector<uint8_t>& b, int field) {
    return b.data() + fm_.FieldDefs().GetDef(field)->MemoryOffset();
  }
  BaseFieldManager fm_;
};

TEST_F(FieldManagerTest, BuffersConvertBetweenLayoutsAcrossANullBitmapOfTwoBytes) {
  // Nine fields: the bitmap takes two bytes; the BLOB takes 10 bytes in memory, 6 on disk.
  FieldDefs& defs = fm_.FieldDefs();
  for (int i = 0; i < 4; ++i) AddField(defs, "I" + std::to_string(i), aftInteger);
  AddField(defs, "Memo", aftMemo);
  for (int i = 5; i < 9; ++i) AddField(defs, "S" + std::to_string(i), aftSmallint);
  Layout();
  // Nine fields need 2 bitmap bytes. The four Integers take 16 bytes, the memo 10 in memory and 6
  // on disk, and the four Smallints 8, giving 36 and 32 bytes.
  EXPECT_EQ(2 + 16 + 10 + 8, fm_.GetMemoryRecordBufferSize());
  EXPECT_EQ(2 + 16 + 6 + 8, fm_.GetDiskRecordBufferSize());
  // The memo starts at 2 + 16 = 18. The first Smallint is at 18 + 10 = 28 in memory, but at 18 + 6
  // = 24 on disk.
  EXPECT_EQ(18, defs.GetDef(4)->MemoryOffset());
  EXPECT_EQ(28, defs.GetDef(5)->MemoryOffset());
  EXPECT_EQ(24, defs.GetDef(5)->DiskOffset());

  std::vector<uint8_t> mem = Buffer();
  // Distinct byte values show where each byte lands after conversion.
  for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(i + 1);
  SetRecordFieldNull(mem.data(), 8, true);
  EXPECT_TRUE(IsRecordFieldNull(mem.data(), 8));
  EXPECT_EQ(0x01, mem[1] & 0x01) << "field 8 is bit 0 of byte 1";
  std::vector<uint8_t> disk(static_cast<size_t>(fm_.GetDiskRecordBufferSize()), 0xEE);
  fm_.MemRecordBufferToDiskRecordBuffer(mem.data(), disk.data());
  // The first 24 bytes, up to the end of the memo's disk part, copy unchanged; the Smallints move
  // from offset 28 to 24.
  EXPECT_EQ(0, std::memcmp(disk.data(), mem.data(), 2 + 16 + 6));
  EXPECT_EQ(0, std::memcmp(disk.data() + 24, mem.data() + 28, 8));

  std::vector<uint8_t> back(mem.size(), 0xEE);
  fm_.DiskRecordBufferToMemRecordBuffer(disk.data(), back.data());
  // Going back, every byte returns except the memo's last 4 memory bytes.
  EXPECT_EQ(0, std::memcmp(back.data(), mem.data(), 24));
  EXPECT_EQ(0, std::memcmp(back.data() + 28, mem.data() + 28, 8));
  EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(back.begin() + 24, back.begin() + 28))
      << "the BLOB's cache link is not stored and comes back as 0";
}

TEST_F(FieldManagerTest, ATableWithoutFieldsHasNoRecordLayout) {
  // Both size getters refuse an empty field list.
  ExpectEngineException([&] { fm_.GetMemoryRecordBufferSize(); }, kErrNoFieldsSpecified,
                        "Error creating table - no fields were specified");
  ExpectEngineException([&] { fm_.GetDiskRecordBufferSize(); }, kErrNoFieldsSpecified,
                        "Error creating table - no fields were specified");
}

// Rows compare per type: a comparison of every field as text would find Int32 256 equal to 512
// (both start with a zero byte) and lose another session's change.
TEST_F(FieldManagerTest, CompareRecordBuffersComparesEachFieldAsItsTypeIsStored) {
  FieldDefs& defs = fm_.FieldDefs();
  AddField(defs, "N", aftInteger);
  AddField(defs, "A", aftString, 5);
  AddField(defs, "W", aftWideString, 3);
  AddField(defs, "B", aftBytes, 4);
  AddField(defs, "D", aftDouble);
  Layout();
  // N is 4 bytes, A holds 5 characters plus a terminator, and W holds 3 UTF-16 units plus a
  // terminator unit. Text fields compare only up to their terminator, so differing bytes after it
  // do not count. The Bytes field compares past a zero byte.
  struct Case {
    const char* name;
    int field;
    std::vector<uint8_t> left, right;
    bool equal;
  } const cases[] = {
      {"Int32 256 and 512", 0, {0, 1, 0, 0}, {0, 2, 0, 0}, false},
      {"Int32 equal", 0, {7, 1, 0, 0}, {7, 1, 0, 0}, true},
      {"ANSI bytes after the terminator",
       1,
       {'A', 'B', 0, 'x', 0, 0},
       {'A', 'B', 0, 'y', 0, 0},
       true},
      {"ANSI AB and AC", 1, {'A', 'B', 0, 0, 0, 0}, {'A', 'C', 0, 0, 0, 0}, false},
      {"ANSI full length", 1, {'A', 'B', 'C', 'D', 'E', 0}, {'A', 'B', 'C', 'D', 'F', 0}, false},
      {"UTF-16 AB and AC", 2, {'A', 0, 'B', 0, 0, 0, 0, 0}, {'A', 0, 'C', 0, 0, 0, 0, 0}, false},
      {"UTF-16 high byte", 2, {'A', 0, 'B', 1, 0, 0, 0, 0}, {'A', 0, 'B', 2, 0, 0, 0, 0}, false},
      {"UTF-16 after a zero unit",
       2,
       {'A', 0, 0, 0, 'x', 0, 0, 0},
       {'A', 0, 0, 0, 'y', 0, 0, 0},
       true},
      {"bytes past a zero byte", 3, {1, 0, 2, 0, 0}, {1, 0, 3, 0, 0}, false},
      {"double", 4, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, {0, 0, 0, 0, 0, 0, 0, 0x40}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> a = Buffer(), b = Buffer();
    // Each case writes only its own field, so all other fields are equal zeros in both buffers.
    std::memcpy(At(a, c.field), c.left.data(), c.left.size());
    std::memcpy(At(b, c.field), c.right.data(), c.right.size());
    // CompareRecordBuffers returns true when the buffers are equal.
    EXPECT_EQ(c.equal, fm_.CompareRecordBuffers(a.data(), b.data()));
    // NULL in both is equal whatever the bytes; NULL in one is not.
    SetRecordFieldNull(a.data(), c.field, true);
    EXPECT_FALSE(fm_.CompareRecordBuffers(a.data(), b.data()));
    SetRecordFieldNull(b.data(), c.field, true);
    EXPECT_TRUE(fm_.CompareRecordBuffers(a.data(), b.data()));
  }
}

// A default is cast to the field's type and cut to its size; a default longer than the field
// would otherwise run into the next field or past the buffer.
class UpperExpr : public DefaultValueExpr {
 public:
  bool RefersToFields() const override { return false; }
  void Evaluate(Variant* result) const override {
    Variant v(bftVarchar);
    // Returns a fixed text longer than the 6-character field it is the default of.
    v.SetAsAnsiString("EVALUATED-TEXT-LONGER-THAN-THE-FIELD");
    *result = v;
  }
};
class TestParser : public DefaultValueExprParser {
 public:
  std::unique_ptr<DefaultValueExpr> Parse(const std::string& text) const override {
    // Only "EXPR()" becomes an expression; any other default stays a literal value.
    if (text == "EXPR()") return std::make_unique<UpperExpr>();
    return nullptr;
  }
};

TEST_F(FieldManagerTest, DefaultsAreCastAndCutToTheField) {
  TestParser parser;
  // The parser must be in place when Layout runs; the check after its removal shows the field kept
  // the parsed expression.
  SetDefaultValueExprParser(&parser);
  FieldDefs& defs = fm_.FieldDefs();
  Variant text(bftVarchar);
  text.SetAsAnsiString("ABCDEFGHIJ");
  AddField(defs, "Short", aftString, 4)->SetDefaultValue(text);
  Variant wide(bftWideVarchar);
  wide.SetAsWideString(u"KLMNOPQ");
  AddField(defs, "Wide", aftWideString, 3)->SetDefaultValue(wide);
  Variant number(bftVarchar);
  number.SetAsAnsiString("1234");
  AddField(defs, "Number", aftSmallint)->SetDefaultValue(number);
  Variant expr(bftVarchar);
  expr.SetAsAnsiString("EXPR()");
  AddField(defs, "Expr", aftString, 6)->SetDefaultValue(expr);
  AddField(defs, "Memo", aftMemo)->SetDefaultValue(text);
  AddField(defs, "None", aftInteger);
  Layout();
  SetDefaultValueExprParser(nullptr);
  ASSERT_NE(nullptr, defs.GetDef(3)->GetDefaultValueExpr());

  std::vector<uint8_t> row = Buffer();
  // Filling the field bytes with 0x5A shows which bytes the defaults write, terminators included.
  std::memset(row.data() + 1, 0x5A, row.size() - 1);
  row[0] = 0x3F;  // all six NULL
  fm_.ApplyDefaultValuesToRecordBuffer(row.data());
  // The four applied defaults clear bits 0 to 3. Bits 4 and 5, the memo and the field without a
  // default, stay set: 0x30.
  EXPECT_EQ(0x30, row[0]) << "the BLOB and the field without a default stay NULL";
  // "ABCDEFGHIJ" is cut to the 4-character field and terminated; the wide default keeps "KLM" and
  // a zero unit.
  EXPECT_EQ(std::string("ABCD") + '\0', std::string(reinterpret_cast<char*>(At(row, 0)), 5));
  EXPECT_EQ((std::vector<uint8_t>{'K', 0, 'L', 0, 'M', 0, 0, 0}),
            std::vector<uint8_t>(At(row, 1), At(row, 1) + 8));
  // The text "1234" is cast to the Smallint's number.
  EXPECT_EQ(1234, LoadLE<int16_t>(At(row, 2)));
  // The evaluated expression is also cut to 6 characters.
  EXPECT_EQ(std::string("EVALUA") + '\0', std::string(reinterpret_cast<char*>(At(row, 3)), 7));
  EXPECT_EQ(0x5A, *At(row, 4)) << "the BLOB field is untouched";
}

// Auto-increment counters: the next value, the maximum with and without cycling, the storage
// type's range and the overflow of last + increment.
TEST_F(FieldManagerTest, AutoincrementsStayInsideTheMaximumAndTheStorageType) {
  // Each row sets the counter's last value, then asks for the next one. An increment of 0 acts as
  // 1, and a maximum of 0 means no maximum. Cycling restarts at the minimum: a Word at 65530 + 7 =
  // 65537 > 65535 gives 0. The storage type's range limits the value as well as the maximum, and a
  // cycle minimum outside that range (-1 for a Byte) still fails.
  struct Case {
    const char* name;
    AdvancedFieldType type;
    int64_t increment, min, max;
    bool cycled;
    int64_t last;
    int64_t next;  // INT64_MIN: "Autoinc max value exceeded"
  } const cases[] = {
      {"first value", aftAutoInc, 1, 0, INT64_MAX, false, 0, 1},
      {"increment 0 counts as 1", aftAutoInc, 0, 0, INT64_MAX, false, 5, 6},
      {"increment 5", aftAutoInc, 5, 0, INT64_MAX, false, 5, 10},
      {"up to the maximum", aftAutoInc, 1, 0, 10, false, 9, 10},
      {"beyond the maximum", aftAutoInc, 1, 0, 10, false, 10, INT64_MIN},
      {"beyond the maximum, cycled", aftAutoInc, 1, 3, 10, true, 10, 3},
      {"maximum 0 means none", aftAutoIncLargeint, 1, 0, 0, false, 1000, 1001},
      {"Int32 at its top", aftAutoInc, 1, 0, INT64_MAX, false, INT32_MAX - 1, INT32_MAX},
      {"Int32 beyond its top", aftAutoInc, 1, 0, INT64_MAX, false, INT32_MAX, INT64_MIN},
      {"Int32 beyond its top, cycled", aftAutoIncInteger, 1, 1, INT64_MAX, true, INT32_MAX, 1},
      {"Byte beyond 255", aftAutoIncByte, 1, 0, INT64_MAX, false, 255, INT64_MIN},
      {"Word beyond 65535, cycled", aftAutoIncWord, 7, 0, INT64_MAX, true, 65530, 0},
      {"Shortint beyond 127", aftAutoIncShortint, 1, 0, INT64_MAX, false, 127, INT64_MIN},
      {"Cardinal beyond 2^32 - 1", aftAutoIncCardinal, 2, 0, INT64_MAX, false, 4294967294,
       INT64_MIN},
      {"Int64 overflow", aftAutoIncLargeint, 10, 0, 0, false, INT64_MAX - 5, INT64_MIN},
      {"Int64 overflow, cycled", aftAutoIncLargeint, 10, -4, 0, true, INT64_MAX - 5, -4},
      {"a cycle minimum outside the type", aftAutoIncByte, 1, -1, INT64_MAX, true, 255, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseFieldManager fm;
    FieldDef* def = AddField(fm.FieldDefs(), "Counter", c.type);
    def->SetAutoincIncrement(c.increment);
    def->SetAutoincMinValue(c.min);
    def->SetAutoincMaxValue(c.max);
    def->SetAutoincCycled(c.cycled);
    // The initial value becomes the last value once InitLastAutoIncValues runs.
    def->SetAutoincInitialValue(c.last);
    fm.RecalcFieldOffsets();
    fm.InitLastAutoIncValues();
    if (c.next == INT64_MIN) {
      // The call passes no session and field index 0; a refused value must leave the counter
      // unchanged.
      ExpectEngineException([&] { fm.GetNextAutoinc(nullptr, 0); }, kErrAutoincMaxExceeded,
                            "Autoinc max value exceeded for field 'Counter'");
      EXPECT_EQ(c.last, fm.LastAutoIncValues()[0]) << "the counter stays";
    } else {
      EXPECT_EQ(c.next, fm.GetNextAutoinc(nullptr, 0));
      EXPECT_EQ(c.next, fm.LastAutoIncValues()[0]);
    }
  }
}

TEST_F(FieldManagerTest, InsertedValuesRaiseTheCounterAndTheSessionRemembersIt) {
  FieldDefs& defs = fm_.FieldDefs();
  AddField(defs, "Name", aftString, 3);
  AddField(defs, "Id", aftAutoIncSmallint)->SetAutoincInitialValue(5);
  Layout();
  // There is one counter per field: 0 for the text field, and 5 from the initial value.
  EXPECT_EQ((std::vector<int64_t>{0, 5}), fm_.LastAutoIncValues());
  SessionValues session;

  // A NULL field gets the next value, written at the field's width.
  std::vector<uint8_t> row = Buffer();
  // Bits 0 and 1 are set, so both fields start NULL.
  row[0] = 0x03;
  fm_.ApplyAutoincsToRecordBuffer(&session, row.data());
  EXPECT_FALSE(IsRecordFieldNull(row.data(), 1));
  EXPECT_TRUE(IsRecordFieldNull(row.data(), 0));
  EXPECT_EQ(6, LoadLE<int16_t>(At(row, 1)));
  // The session records the value and the field name under the key the manager passes, here 2.
  EXPECT_EQ(6, session.values_[2]);
  EXPECT_EQ("Id", session.names_[2]);

  // 100 inserted explicitly: the next generated value is 101; a lower one changes nothing.
  StoreLE<int16_t>(At(row, 1), 100);
  fm_.ApplyAutoincsToRecordBuffer(&session, row.data());
  // An explicit value above the counter raises the counter to 100.
  EXPECT_EQ(100, fm_.LastAutoIncValues()[1]);
  StoreLE<int16_t>(At(row, 1), -3);
  fm_.ApplyAutoincsToRecordBuffer(&session, row.data());
  EXPECT_EQ(100, fm_.LastAutoIncValues()[1]) << "-3 read as a signed Int16 is below the counter";
  EXPECT_EQ(100, session.values_[2]);
  // This also gives the session 101, which GetLastAutoinc returns next.
  EXPECT_EQ(101, fm_.GetNextAutoinc(&session, 1));

  // The last value: the session's own, else the counter (single user) or an error (multi user).
  EXPECT_EQ(101, fm_.GetLastAutoinc(&session, 1));
  SessionValues other;
  // A session without a value falls back to the counter while the manager is single-user. Field 0,
  // which is not an auto-increment field, gives 0.
  EXPECT_EQ(101, fm_.GetLastAutoinc(&other, 1));
  EXPECT_EQ(0, fm_.GetLastAutoinc(&other, 0)) << "not an auto-increment field";
  fm_.SetMultiUser(true);
  // In multi-user mode only the session's own value counts; without one, the call throws.
  EXPECT_EQ(101, fm_.GetLastAutoinc(&session, 1));
  ExpectEngineException([&] { fm_.GetLastAutoinc(&other, 1); }, kErrNoSequenceLastValue,
                        "No SequenceLastValue in session for sequence 'Id'. Call GetNextVal "
                        "first");
  // Field indexes outside 0..1 are refused.
  for (int bad : {-1, 2}) {
    ExpectEngineException([&] { fm_.GetNextAutoinc(&session, bad); }, kErrAutoincFieldNotFound,
                          "Field #" + std::to_string(bad) + " not found");
  }
}

TEST_F(FieldManagerTest, CountersRoundTripThroughTheMostUpdatedBytes) {
  FieldDefs& defs = fm_.FieldDefs();
  AddField(defs, "A", aftInteger);
  AddField(defs, "B", aftAutoIncLargeint)->SetAutoincInitialValue(0x0102030405060708);
  Layout();
  // Saving appends to the vector, keeping the existing 0xAA byte.
  std::vector<uint8_t> bytes = {0xAA};
  fm_.SaveMostUpdated(&bytes);
  // After 0xAA comes the count 2 as 4 little-endian bytes, then one 8-byte little-endian counter
  // per field: 0 for A and 0x0102030405060708 for B, 21 bytes in all.
  EXPECT_EQ(
      (std::vector<uint8_t>{0xAA, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}),
      bytes);
  BaseFieldManager loaded;
  size_t offset = 1;
  // Loading starts at offset 1 and moves the offset past what it read, here to the end.
  loaded.LoadMostUpdated(bytes.data(), bytes.size(), &offset);
  EXPECT_EQ(bytes.size(), offset);
  EXPECT_EQ(fm_.LastAutoIncValues(), loaded.LastAutoIncValues());
  // Every cut-off and an impossible count are refused without changing the counters.
  for (size_t size = 1; size < bytes.size(); ++size) {
    size_t at = 1;
    // Each truncated size fails and leaves the offset at 1.
    ExpectEngineException([&] { loaded.LoadMostUpdated(bytes.data(), size, &at); },
                          kErrInvalidTableHeaderData, "Invalid table header data");
    EXPECT_EQ(1u, at);
  }
  // Byte 4 is the highest byte of the little-endian count.
  bytes[4] = 0x80;  // count negative
  size_t at = 1;
  EXPECT_EQ(kErrInvalidTableHeaderData,
            CodeOf([&] { loaded.LoadMostUpdated(bytes.data(), bytes.size(), &at); }));
  // The failed loads leave the counters from the earlier successful load.
  EXPECT_EQ(fm_.LastAutoIncValues(), loaded.LastAutoIncValues());
}

TEST_F(FieldManagerTest, MetadataRoundTripLaysOutAndResetsCounters) {
  FieldDefs& defs = fm_.FieldDefs();
  AddField(defs, "A", aftString, 10);
  AddField(defs, "B", aftAutoInc)->SetAutoincInitialValue(40);
  Layout();
  // Advancing the counter to 41 before saving shows that the load does not carry it over: the
  // counter restarts at the initial value 40.
  fm_.GetNextAutoinc(nullptr, 1);
  MemoryStream stream;
  fm_.SaveMetadata(stream);
  BaseFieldManager loaded;
  stream.Seek(0);
  loaded.LoadMetadata(stream);
  EXPECT_EQ(2, loaded.FieldCount());
  // Offsets are laid out on load: B follows the 1-byte bitmap and A's 10 characters plus
  // terminator, at offset 12.
  EXPECT_EQ(12, loaded.FieldDefs().GetDef(1)->MemoryOffset());
  EXPECT_EQ((std::vector<int64_t>{0, 40}), loaded.LastAutoIncValues());
}

TEST_F(FieldManagerTest, BlobFieldsNeedAPositiveBlockSize) {
  FieldDefs& defs = fm_.FieldDefs();
  AddField(defs, "A", aftInteger);
  Layout();
  // With only an Integer field there are no BLOBs.
  EXPECT_FALSE(fm_.BlobFieldsPresent());
  FieldDef* memo = AddField(defs, "Notes", aftMemo);
  // The check reads the current definitions, so no Layout is needed after adding the memo.
  EXPECT_TRUE(fm_.BlobFieldsPresent());
  // A zero block size is only reported when BlobFieldsPresent runs.
  memo->SetBLOBBlockSize(0);
  ExpectEngineException([&] { fm_.BlobFieldsPresent(); }, kErrBlobBlockSize,
                        "BLOB block size should be > 0 for field Notes");
}

}  // namespace
}  // namespace engine
