/*
 * Checks how index definitions are written to and read from a stream, how they are built from
 * lists of column names, directions and case words, and how a collection picks an index for a
 * request. Expected streams are assembled field by field with ByteBuilder and compared with what
 * IndexDefs::SaveToStream writes. They are then loaded back to confirm every field survives.
 * FindIndexTest rebuilds a fixed set of two fields and four indexes before each test, and the
 * lookup cases run against that set. The damaged-stream cases feed hand-written bytes in the same
 * layout to show which error code a bad column count raises.
 */
#include "engine/metadata/index_def.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/metadata/field_def.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"
#include "support/exceptions.h"
#include "engine/types/stream.h"
#include "support/definition_bytes.h"

namespace engine {
namespace {

using testing::AppendBase;
using testing::ByteBuilder;
using testing::ExpectPersistedForm;
using testing::Saved;

// Every test in this file, including those of the derived FindIndexTest fixture, runs with the
// locale switched to Danish for its whole duration.
class IndexDefTest : public ::testing::Test {
 protected:
  locale::ScopedLocale locale_{"da_DK"};
};

// Appends one index column in stream order: a one-byte name length, the name bytes, the descending
// and case-insensitive flags as 255 or 0, then the signed 32-bit maximum indexed size. The length
// is cast to one byte, so names used here must stay under 256 bytes.
void AppendColumn(ByteBuilder& b, const std::string& name, bool desc, bool ci, int32_t max) {
  b.U8(static_cast<uint8_t>(name.size()), 10358, 10354)
      .Raw(name, 10359, 10355)
      .U8(desc ? 255 : 0, 10360, 10356)
      .U8(ci ? 255 : 0, 10361, 10357)
      .I32(max, 20168, 20169);
}

// Creates the index inside the collection, which owns it, so the returned pointer is only for
// further setup. The three lists go through AssignByNames and must have equal lengths or it
// throws.
IndexDef* AddIndex(IndexDefs& defs, const std::string& name, int32_t id,
                   const std::vector<std::string>& fields, const std::vector<std::string>& dirs,
                   const std::vector<std::string>& cases) {
  IndexDef* def = defs.AddCreated();
  def->SetName(name);
  def->SetObjectID(id);
  def->AssignByNames(fields, dirs, cases);
  return def;
}

// The second column gets a negative maximum size, showing that the value is written as a signed
// 32-bit integer, while the first column keeps the default of 20.
TEST_F(IndexDefTest, IndexStreamIsByteExact) {
  IndexDefs defs;
  IndexDef* def =
      AddIndex(defs, "PK_Name", 0x0A0B0C0D, {"Name", "ID"}, {"ASC", "DESC"}, {"NO_CASE", "CASE"});
  def->SetUnique(true);
  def->SetPrimary(true);
  def->SetRootPageNo(513);
  def->GetIndexColumn(1)->SetMaxIndexedSize(-7);

  ByteBuilder expected;
  // The collection count comes first, then the inherited name and object ID, then the index
  // header: type, unique and primary as 255, the column count of 2 and the root page 513.
  expected.I32(1, 10159, 10343);
  AppendBase(expected, "PK_Name", 0x0A0B0C0D);
  expected.U8(itBTree, 10349, 10344)
      .U8(255, 10350, 10345)
      .U8(255, 10351, 10346)
      .I32(2, 10352, 10347)
      .I32(513, 10353, 10348);
  AppendColumn(expected, "Name", false, true, 20);
  AppendColumn(expected, "ID", true, false, -7);

  // ExpectPersistedForm receives the expected bytes, a save lambda and a load lambda and returns
  // the saved bytes. Those bytes are loaded again below so each field can be checked by value.
  std::vector<uint8_t> bytes = ExpectPersistedForm(
      expected, [&](Stream& s) { defs.SaveToStream(s); },
      [](Stream& s) { IndexDefs().LoadFromStream(s); });

  IndexDefs loaded;
  MemoryStream in(bytes);
  loaded.LoadFromStream(in);
  // Position equal to size means the loader consumed exactly the bytes that were written, no more
  // and no less.
  EXPECT_EQ(in.Position(), in.Size());
  ASSERT_EQ(loaded.Count(), 1);
  const IndexDef* l = loaded.GetIndexDef(0);
  EXPECT_EQ(l->Name(), "PK_Name");
  EXPECT_EQ(l->ObjectID(), 0x0A0B0C0D);
  EXPECT_EQ(l->IndexType(), itBTree);
  EXPECT_TRUE(l->Unique());
  EXPECT_TRUE(l->Primary());
  EXPECT_EQ(l->RootPageNo(), 513);
  ASSERT_EQ(l->ColumnCount(), 2);
  EXPECT_EQ(l->GetIndexColumn(0)->FieldName(), "Name");
  EXPECT_FALSE(l->GetIndexColumn(0)->Descending());
  EXPECT_TRUE(l->GetIndexColumn(0)->CaseInsensitive());
  EXPECT_EQ(l->GetIndexColumn(0)->MaxIndexedSize(), 20);
  EXPECT_EQ(l->GetIndexColumn(1)->FieldName(), "ID");
  EXPECT_TRUE(l->GetIndexColumn(1)->Descending());
  EXPECT_FALSE(l->GetIndexColumn(1)->CaseInsensitive());
  EXPECT_EQ(l->GetIndexColumn(1)->MaxIndexedSize(), -7);
}

TEST_F(IndexDefTest, TemporaryIndexesAreNeverWritten) {
  IndexDefs defs;
  AddIndex(defs, "Temp", 1, {"A"}, {"ASC"}, {"CASE"})->SetTemporary(true);
  AddIndex(defs, "Perm", 2, {"B"}, {"ASC"}, {"CASE"});
  AddIndex(defs, "Temp2", 3, {"C"}, {"ASC"}, {"CASE"})->SetTemporary(true);
  std::vector<uint8_t> bytes = Saved([&](Stream& s) { defs.SaveToStream(s); });
  // Only the middle, permanent index is written, so the count prefix reads 1 as a little-endian
  // 32-bit integer, not the three held in memory.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<uint8_t>{1, 0, 0, 0}));
  IndexDefs loaded;
  MemoryStream in(bytes);
  loaded.LoadFromStream(in);
  EXPECT_EQ(in.Position(), in.Size());
  ASSERT_EQ(loaded.Count(), 1);
  EXPECT_EQ(loaded.GetIndexDef(0)->Name(), "Perm");
  // The count the loader reports matches the persisted count, not the number of indexes the source
  // collection held.
  EXPECT_EQ(loaded.LoadedItemCount(), 1);
}

// A loaded IndexDef takes its name and columns from the stream and resets Temporary. The session,
// table state and rebuild flag set on the reused object survive, and its four columns are replaced
// by the single saved one.
TEST_F(IndexDefTest, LoadClearsTemporaryStateAndKeepsCreationValues) {
  IndexDef source;
  source.SetName("I");
  source.SetColumnCount(1);
  source.GetIndexColumn(0)->SetFieldName("F");
  std::vector<uint8_t> bytes = Saved([&](Stream& s) { source.SaveToStream(s); });

  IndexDef fresh;
  // These are the construction defaults: -1 for the object ID, root page and session, 0 for table
  // state, a B-tree type and every flag off.
  EXPECT_EQ(fresh.ObjectID(), -1);
  EXPECT_EQ(fresh.RootPageNo(), -1);
  EXPECT_EQ(fresh.SessionID(), -1);
  EXPECT_EQ(fresh.TableState(), 0);
  EXPECT_EQ(fresh.IndexType(), itBTree);
  EXPECT_FALSE(fresh.Temporary() || fresh.Unique() || fresh.Primary() || fresh.NeedRebuild());

  IndexDef reused;
  reused.SetTemporary(true);
  reused.SetSessionID(3);
  reused.SetTableState(9);
  reused.SetNeedRebuild(true);
  reused.SetColumnCount(4);
  MemoryStream in(bytes);
  reused.LoadFromStream(in);
  EXPECT_FALSE(reused.Temporary());
  EXPECT_EQ(reused.SessionID(), 3);
  EXPECT_EQ(reused.TableState(), 9);
  EXPECT_TRUE(reused.NeedRebuild());
  EXPECT_EQ(reused.ColumnCount(), 1);
}

TEST_F(IndexDefTest, AssignByNamesAndColumnCount) {
  IndexDef def;
  // The third column gets the lowercase "desc" and so stays ascending, while "DESC" and "NO_CASE"
  // turn their flags on.
  def.AssignByNames({"A", "B", "C"}, {"DESC", "ASC", "desc"}, {"NO_CASE", "CASE", "NO_CASE"});
  ASSERT_EQ(def.ColumnCount(), 3);
  EXPECT_TRUE(def.GetIndexColumn(0)->Descending());
  EXPECT_FALSE(def.GetIndexColumn(1)->Descending());
  EXPECT_FALSE(def.GetIndexColumn(2)->Descending());  // only the exact word counts
  EXPECT_TRUE(def.GetIndexColumn(0)->CaseInsensitive());
  EXPECT_FALSE(def.GetIndexColumn(1)->CaseInsensitive());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(def.GetIndexColumn(i)->MaxIndexedSize(), 20);

  struct Case {
    std::vector<std::string> names, dirs, cases;
    int code;
    const char* message;
  };
  // A direction list of the wrong length raises 10278 and a case list of the wrong length raises
  // 10279. L1 is the name count and L2 the mismatched list's length, e.g. 2 names against 1
  // direction gives "L1 = 2, L2 = 1".
  const Case bad[] = {
      {{"A", "B"},
       {"ASC"},
       {"CASE", "CASE"},
       10278,
       "Error - different list lengths. L1 = 2, L2 = 1"},
      {{"A", "B"},
       {"ASC", "ASC"},
       {"CASE", "CASE", "CASE"},
       10279,
       "Error - different list lengths. L1 = 2, L2 = 3"},
  };
  // ADD_FAILURE rather than FAIL keeps the loop going, so both cases are checked even if the first
  // one does not throw.
  for (const Case& c : bad) {
    try {
      def.AssignByNames(c.names, c.dirs, c.cases);
      ADD_FAILURE() << "expected " << c.code;
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), c.code);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  EXPECT_EQ(def.ColumnCount(), 3);  // unchanged by the failures

  // Growing keeps the existing columns and appends empty ones. Shrinking to 1 drops the rest, so
  // index 1 is then out of range.
  def.SetColumnCount(5);
  EXPECT_EQ(def.ColumnCount(), 5);
  EXPECT_EQ(def.GetIndexColumn(2)->FieldName(), "C");
  EXPECT_EQ(def.GetIndexColumn(4)->FieldName(), "");
  def.SetColumnCount(1);
  EXPECT_EQ(def.ColumnCount(), 1);
  EXPECT_EQ(kErrListIndexOutOfBounds, testing::CodeOf([&] { (void)def.GetIndexColumn(1); }));
}

// Assign on the collection builds new objects, with different pointers for the index and its
// columns. It also copies the runtime state that a stream load resets, such as Temporary, the
// session ID and the table state.
TEST_F(IndexDefTest, AssignCopiesColumnsAndTemporaryState) {
  IndexDefs defs;
  IndexDef* source = AddIndex(defs, "X", 5, {"A", "B"}, {"DESC", "ASC"}, {"CASE", "NO_CASE"});
  source->SetTemporary(true);
  source->SetSessionID(2);
  source->SetTableState(77);
  source->SetNeedRebuild(true);
  source->SetRootPageNo(9);
  source->SetIndexType(itAnotherOne);
  IndexDefs copy;
  copy.Assign(defs);
  ASSERT_EQ(copy.Count(), 1);
  const IndexDef* c = copy.GetIndexDef(0);
  EXPECT_NE(c, source);
  EXPECT_EQ(c->Name(), "X");
  EXPECT_EQ(c->ObjectID(), 5);
  EXPECT_TRUE(c->Temporary());
  EXPECT_EQ(c->SessionID(), 2);
  EXPECT_EQ(c->TableState(), 77);
  EXPECT_TRUE(c->NeedRebuild());
  EXPECT_EQ(c->RootPageNo(), 9);
  EXPECT_EQ(c->IndexType(), itAnotherOne);
  ASSERT_EQ(c->ColumnCount(), 2);
  EXPECT_NE(c->GetIndexColumn(0), source->GetIndexColumn(0));
  EXPECT_EQ(c->GetIndexColumn(0)->FieldName(), "A");
  EXPECT_TRUE(c->GetIndexColumn(0)->Descending());
  EXPECT_TRUE(c->GetIndexColumn(1)->CaseInsensitive());
}

// Builds a string field "Name" of size 30, an integer field "ID" and four indexes in a fixed
// order, so the first index that serves a request decides the result. Column names are given in
// mixed case, which shows they match field definitions regardless of case. The temporary index
// belongs to session 7.
class FindIndexTest : public IndexDefTest {
 protected:
  void SetUp() override {
    fields_.AddCreated()->SetName("Name");
    fields_.GetDef(0)->SetFieldDefDataType(aftString, 30);
    fields_.AddCreated()->SetName("ID");
    fields_.GetDef(1)->SetFieldDefDataType(aftInteger, 0);
    // Object IDs differ from list positions so that the result shows which one is returned.
    AddIndex(indexes_, "ByNameId", 40, {"NAME", "ID"}, {"ASC", "ASC"}, {"CASE", "CASE"});
    AddIndex(indexes_, "ByIdCi", 41, {"ID"}, {"ASC"}, {"NO_CASE"});
    AddIndex(indexes_, "TempDesc", 42, {"Name"}, {"DESC"}, {"CASE"})->SetTemporary(true);
    indexes_.GetIndexDef(2)->SetSessionID(7);
    AddIndex(indexes_, "NameCi", 43, {"name"}, {"ASC"}, {"NO_CASE"});
  }
  // Takes the lists by value, so FindIndex gets pointers to copies that live for the call. The
  // session defaults to 1, which is not the temporary index's session.
  int32_t Find(std::vector<std::string> names, std::vector<std::string> dirs,
               std::vector<std::string> cases, int32_t session = 1) {
    return indexes_.FindIndex(&names, &dirs, &fields_, session, &cases);
  }
  FieldDefs fields_;
  IndexDefs indexes_;
};

TEST_F(FindIndexTest, FirstServingIndexGivesItsObjectId) {
  struct Case {
    std::vector<std::string> names, dirs, cases;
    int32_t session;
    int32_t expected;
  };
  // Each row gives the request, the calling session and the object ID expected, or -1 when no
  // index serves it. A request matching an index's leading columns is enough, but a longer request
  // or a different column order is not. Unlike AssignByNames, lists of different lengths give -1
  // here instead of throwing.
  const Case cases[] = {
      {{"NAME"}, {"ASC"}, {"CASE"}, 1, 40},  // a prefix of (NAME, ID)
      {{"name", "id"}, {"ASC", "ASC"}, {"CASE", "CASE"}, 1, 40},
      {{"NAME"}, {"DESC"}, {"CASE"}, 1, -1},    // the temporary one is another session's
      {{"NAME"}, {"DESC"}, {"CASE"}, 7, 42},    // but serves its own session
      {{"NAME"}, {"ASC"}, {"NO_CASE"}, 1, 43},  // needs a case-insensitive column
      {{"ID"}, {"ASC"}, {"NO_CASE"}, 1, 41},    // for every type
      {{"ID"}, {"ASC"}, {"CASE"}, 1, 41},       // CASE is ignored for a non-string field
      {{"NAME", "ID", "X"}, {"ASC", "ASC", "ASC"}, {"CASE", "CASE", "CASE"}, 1, -1},
      {{"ID", "NAME"}, {"ASC", "ASC"}, {"CASE", "CASE"}, 1, -1},  // order matters
      {{"NAME"}, {"ASC", "ASC"}, {"CASE"}, 1, -1},                // lists of different lengths
      {{"NAME"}, {"ANY"}, {"ANY"}, 1, 40},                        // other words set no condition
  };
  // The failure message prints only each list's first word, which is enough to tell most rows
  // apart.
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.names, c.dirs, c.cases, c.session), c.expected)
        << c.names[0] << " " << c.dirs[0] << " " << c.cases[0] << " session " << c.session;
  }
  // IsIndexExists gives the matching result as a bool: ascending Name is served by index 40, while
  // descending Name is served only by session 7's temporary index.
  std::vector<std::string> names{"NAME"}, dirs{"ASC"}, case_words{"CASE"};
  EXPECT_TRUE(indexes_.IsIndexExists(&names, &dirs, &fields_, 1, &case_words));
  dirs[0] = "DESC";
  EXPECT_FALSE(indexes_.IsIndexExists(&names, &dirs, &fields_, 1, &case_words));
}

// For a string field a CASE request needs a case-sensitive column, so this case-insensitive index
// does not serve it, while for the integer ID the same kind of index did.
TEST_F(FindIndexTest, CaseSensitiveRequestSkipsCaseInsensitiveStringColumn) {
  IndexDefs only_ci;
  AddIndex(only_ci, "NameCi", 50, {"Name"}, {"ASC"}, {"NO_CASE"});
  std::vector<std::string> names{"Name"}, dirs{"ASC"}, cases{"CASE"};
  EXPECT_EQ(only_ci.FindIndex(&names, &dirs, &fields_, 1, &cases), -1);
}

// Each null list raises its own code (10389 names, 10390 directions, 10391 cases) with one shared
// message, so the code is what tells them apart.
TEST_F(FindIndexTest, MissingListsRaise) {
  std::vector<std::string> list{"NAME"};
  struct Case {
    const std::vector<std::string>* names;
    const std::vector<std::string>* dirs;
    const std::vector<std::string>* cases;
    int code;
  };
  const Case cases[] = {{nullptr, &list, &list, 10389},
                        {&list, nullptr, &list, 10390},
                        {&list, &list, nullptr, 10391}};
  for (const Case& c : cases) {
    try {
      indexes_.FindIndex(c.names, c.dirs, &fields_, 1, c.cases);
      ADD_FAILURE() << "expected " << c.code;
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), c.code);
      EXPECT_EQ(e.Message(), "Nil pointer occured");
    }
  }
}

TEST_F(IndexDefTest, DamagedIndexStreamsRaise) {
  // A negative column count.
  ByteBuilder b;
  // Hand-written in persisted order: count 1, a one-byte name length with the name "I", object ID
  // 1, the type, unique and primary bytes, the column count and the root page.
  b.I32(1).U8(1).Raw("I").I32(1).U8(0).U8(0).U8(0).I32(-3).I32(-1);
  MemoryStream in(b.Bytes());
  IndexDefs defs;
  try {
    defs.LoadFromStream(in);
    ADD_FAILURE() << "expected 10352";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 10352);
  }
  // A huge column count runs out of data instead of allocating ahead.
  ByteBuilder huge;
  // With 0x7FFFFFFF columns declared and only the root page after the count, the stream ends where
  // the first column's name length should be. So the error comes from that read, 10358, not from
  // the count.
  huge.I32(1).U8(1).Raw("I").I32(1).U8(0).U8(0).U8(0).I32(0x7FFFFFFF).I32(-1);
  MemoryStream in2(huge.Bytes());
  try {
    defs.LoadFromStream(in2);
    ADD_FAILURE() << "expected 10358";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 10358);
  }
}

}  // namespace
}  // namespace engine
