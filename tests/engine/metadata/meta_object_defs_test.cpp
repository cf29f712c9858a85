/*
 * Exercises the shared behaviour of the definition collections through FieldDefs, IndexDefs and
 * ConstraintDefs: lookup by name and object ID, reordering and ownership, and copying with its
 * duplicate-name check. It also checks that a collection which does not create its own items
 * refuses to. The last two tests save fields, indexes and constraints one after another into a
 * single stream, load them back in the same order, and then damage that stream byte by byte.
 * Several expectations rely on MakeFields numbering object IDs from 10.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/metadata/constraint_def.h"
#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/metadata/meta_object_def.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"
#include "support/exceptions.h"
#include "engine/types/stream.h"
#include "support/byte_builder.h"

namespace engine {
namespace {

using testing::Saved;

// Runs every test under a Danish locale. The Turkish case later nests a second scoped locale
// inside it.
class MetaObjectDefsTest : public ::testing::Test {
 protected:
  locale::ScopedLocale locale_{"da_DK"};
};

// Field n gets object ID 10 + n, so {"A", "B"} gives 10 and 11.
FieldDefs MakeFields(const std::vector<std::string>& names) {
  FieldDefs defs;
  int32_t id = 10;
  for (const std::string& name : names) {
    FieldDef* def = defs.AddCreated();
    def->SetName(name);
    def->SetObjectID(id++);
    def->SetFieldDefDataType(aftInteger, 0);
  }
  return defs;
}

// Collects names in list order, which lets the list tests compare a whole ordering in one
// assertion.
std::vector<std::string> Names(const MetaObjectDefs& defs) {
  std::vector<std::string> names;
  for (int i = 0; i < defs.Count(); ++i) names.push_back(defs.GetDef(i)->Name());
  return names;
}

// Lookups ignore case, including for the non-ASCII letter, and return the first match when a name
// appears twice, so "Name" finds position 0, not 3. Only whole names match, and an empty name
// finds nothing.
TEST_F(MetaObjectDefsTest, LookUpByNameIgnoringCaseAndByObjectId) {
  // "\xC3\x86ble" is "Æble", "\xC3\xA6" is "æ".
  FieldDefs defs = MakeFields({"Name", "ID",
                               "\xC3\x86"
                               "ble",
                               "Name"});
  struct Case {
    const char* name;
    int expected;
  };
  const Case cases[] = {{"NAME", 0},
                        {"name", 0},
                        {"Name", 0},
                        {"id", 1},
                        {"\xC3\xA6"
                         "BLE",
                         2},
                        {"Nam", -1},
                        {"", -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(defs.GetDefNumberByName(c.name), c.expected) << c.name;
  }
  EXPECT_EQ(defs.GetDefByName("nAmE"), defs.GetDef(0));
  EXPECT_EQ(defs.GetFieldDefByName("x"), nullptr);
  // Object IDs follow MakeFields, so 12 is the third field. An unknown ID or -1 gives -1 from the
  // number lookup and null from the pointer lookup.
  EXPECT_EQ(defs.GetDefNumberByObjectId(12), 2);
  EXPECT_EQ(defs.GetDefByObjectId(11), defs.GetDef(1));
  EXPECT_EQ(defs.GetDefNumberByObjectId(99), -1);
  EXPECT_EQ(defs.GetDefByObjectId(-1), nullptr);

  // Name lookup does not depend on the user's language: "id" is "ID" in Turkish too.
  locale::ScopedLocale turkish("tr_TR");
  EXPECT_EQ(defs.GetDefNumberByName("iD"), 1);
  EXPECT_EQ(defs.GetDefNumberByName("\xC3\xA6"
                                    "BLE"),
            2);
}

TEST_F(MetaObjectDefsTest, ListOperationsKeepOrderAndOwnership) {
  FieldDefs defs = MakeFields({"A", "B", "C", "D"});
  // Move takes the item out of its old position and inserts it at the new one: moving A from 0 to
  // 2 in A B C D gives B C A D.
  defs.Move(0, 2);
  EXPECT_EQ(Names(defs), (std::vector<std::string>{"B", "C", "A", "D"}));
  defs.Move(3, 0);
  EXPECT_EQ(Names(defs), (std::vector<std::string>{"D", "B", "C", "A"}));
  defs.Delete(1);
  EXPECT_EQ(Names(defs), (std::vector<std::string>{"D", "C", "A"}));
  auto e = std::make_unique<FieldDef>();
  e->SetName("E");
  defs.Insert(1, std::move(e));
  EXPECT_EQ(Names(defs), (std::vector<std::string>{"D", "E", "C", "A"}));
  auto f = std::make_unique<FieldDef>();
  f->SetName("F");
  // Insert and SetDef take ownership through unique_ptr. SetDef replaces the item at that
  // position, so A at 3 becomes F.
  defs.SetDef(3, std::move(f));
  EXPECT_EQ(Names(defs), (std::vector<std::string>{"D", "E", "C", "F"}));
  defs.Add(std::make_unique<FieldDef>());
  EXPECT_EQ(defs.Count(), 5);

  // For every accessor, valid positions run from 0 to Count() - 1, so with 5 items both 5 and -1
  // fail, and Insert at 7 fails too.
  EXPECT_EQ(kErrListIndexOutOfBounds, testing::CodeOf([&] { (void)defs.GetDef(5); }));
  EXPECT_EQ(kErrListIndexOutOfBounds, testing::CodeOf([&] { (void)defs.GetDef(-1); }));
  EXPECT_EQ(kErrListIndexOutOfBounds, testing::CodeOf([&] { (void)defs.Delete(5); }));
  EXPECT_EQ(kErrListIndexOutOfBounds, testing::CodeOf([&] { (void)defs.Move(0, 5); }));
  EXPECT_EQ(kErrListIndexOutOfBounds, testing::CodeOf([&] { (void)defs.Insert(7, std::make_unique<FieldDef>()); }));
  // A collection holds only its own class.
  EXPECT_EQ(kErrDefinitionRequired, testing::CodeOf([&] { (void)defs.Add(std::make_unique<IndexDef>()); }));
  EXPECT_EQ(kErrDefinitionRequired, testing::CodeOf([&] { (void)defs.Add(nullptr); }));
  // The rejected Add calls leave the count at 5, so nothing is appended when the check fails.
  EXPECT_EQ(defs.Count(), 5);
  defs.Clear();
  EXPECT_EQ(defs.Count(), 0);
}

TEST_F(MetaObjectDefsTest, AssignCopiesAndStopsAtADuplicateName) {
  FieldDefs source = MakeFields({"A", "B"});
  FieldDefs copy = MakeFields({"Old"});
  // Assign replaces the target's contents ("Old" disappears) with new copies that keep the
  // source's object IDs.
  copy.Assign(source);
  EXPECT_EQ(Names(copy), (std::vector<std::string>{"A", "B"}));
  EXPECT_NE(copy.GetDef(0), source.GetDef(0));
  EXPECT_EQ(copy.GetDef(1)->ObjectID(), 11);

  // Names clash without regard to case, so "a" is caught as a copy of "A", and the message repeats
  // the clashing name as written.
  FieldDefs duplicates = MakeFields({"A", "B", "a", "C"});
  try {
    copy.Assign(duplicates);
    FAIL() << "expected 10424";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 10424);
    EXPECT_EQ(e.Message(), "Duplicate field name a");
  }
  // The definitions before the duplicate were appended.
  EXPECT_EQ(Names(copy), (std::vector<std::string>{"A", "B"}));

  // Unnamed definitions (constraints before their names are generated) are not duplicates.
  ConstraintDefs unnamed;
  unnamed.AddNotNull();
  unnamed.AddNotNull();
  ConstraintDefs unnamed_copy;
  unnamed_copy.Assign(unnamed);
  EXPECT_EQ(unnamed_copy.Count(), 2);
}

// A collection that does not say which definitions it holds.
class PlainDefs : public MetaObjectDefs {};

// A collection that does not override InternalAddCreated cannot make items: the call raises 30339
// naming the base class, and loading a stream that declares one item throws too. ConstraintDefs
// also throws from InternalAddCreated, even though it adds items through AddNotNull, AddPK and the
// like.
TEST_F(MetaObjectDefsTest, BaseCollectionCannotCreateDefinitions) {
  PlainDefs plain;
  try {
    plain.InternalAddCreated();
    FAIL() << "expected 30339";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 30339);
    EXPECT_EQ(e.Message(),
              "The method 'InternalAddCreated' is not overrided in class 'MetaObjectDefs'");
  }
  MemoryStream in(testing::ByteBuilder().I32(1).Bytes());
  EXPECT_THROW(plain.LoadFromStream(in), EngineException);
  ConstraintDefs constraints;
  EXPECT_THROW(constraints.InternalAddCreated(), EngineException);
}

// The head of a table's metadata: fields, indexes and constraints back to back.
TEST_F(MetaObjectDefsTest, TableMetadataHeadRoundTrips) {
  FieldDefs fields = MakeFields({"ID", "Name"});
  fields.GetDef(1)->SetFieldDefDataType(aftWideString, 40);
  IndexDefs indexes;
  IndexDef* pk = indexes.AddCreated();
  pk->SetName("PK");
  pk->SetObjectID(20);
  pk->AssignByNames({"ID"}, {"ASC"}, {"CASE"});
  pk->SetPrimary(true);
  pk->SetUnique(true);
  ConstraintDefs constraints;
  ConstraintDefPrimary* pkc = constraints.AddPK();
  pkc->SetIndexName("PK");
  pkc->SetIndexObjectID(20);
  // The 10 matches the object ID that MakeFields gave the field "ID".
  pkc->Columns().push_back({"ID", 10});
  ConstraintDefNotNull* nn = constraints.AddNotNull();
  nn->SetNames("Name", "Kunder", "");
  nn->SetColumnObjectID(11);

  // Each LoadFromStream must stop exactly at the end of its own part, or the next collection would
  // start reading in the wrong place. The position check after the third load shows all bytes were
  // used.
  std::vector<uint8_t> bytes = Saved([&](Stream& s) {
    fields.SaveToStream(s);
    indexes.SaveToStream(s);
    constraints.SaveToStream(s);
  });
  MemoryStream in(bytes);
  FieldDefs f;
  IndexDefs i;
  ConstraintDefs c;
  f.LoadFromStream(in);
  i.LoadFromStream(in);
  c.LoadFromStream(in);
  EXPECT_EQ(in.Position(), in.Size());
  EXPECT_EQ(Names(f), (std::vector<std::string>{"ID", "Name"}));
  EXPECT_EQ(f.GetDef(1)->MemoryDataSize(), 82);
  EXPECT_EQ(i.GetIndexDef(0)->GetIndexColumn(0)->FieldName(), "ID");
  EXPECT_TRUE(i.GetIndexDef(0)->Primary());
  ASSERT_EQ(c.Count(), 2);
  EXPECT_EQ(c.GetDef(0)->ConstraintType(), ctPK);
  // The second item must come back as the not-null class, since the cast would give null for any
  // other class.
  EXPECT_EQ(dynamic_cast<ConstraintDefNotNull*>(c.GetDef(1))->TableName(), "Kunder");
  // Saving what was loaded gives the same bytes.
  EXPECT_EQ(Saved([&](Stream& s) {
              f.SaveToStream(s);
              i.SaveToStream(s);
              c.SaveToStream(s);
            }),
            bytes);
}

// Every single-byte corruption of a table metadata head either loads or fails with an exception;
// none reads out of bounds (this test is meant to run under the sanitizers too).
TEST_F(MetaObjectDefsTest, CorruptedMetadataNeverReadsOutOfBounds) {
  // The metadata includes a string field with a default value, a blob field, an index with mixed
  // flags and three constraint kinds, so corruption reaches many different readers.
  FieldDefs fields = MakeFields({"ID", "Navn", "Data"});
  fields.GetDef(1)->SetFieldDefDataType(aftString, 12);
  Variant text(bftVarchar);
  text.SetAsAnsiString("abc");
  fields.GetDef(1)->SetDefaultValue(text);
  fields.GetDef(2)->SetFieldDefDataType(aftBlob, 0);
  IndexDefs indexes;
  indexes.AddCreated()->AssignByNames({"ID", "Navn"}, {"ASC", "DESC"}, {"CASE", "NO_CASE"});
  ConstraintDefs constraints;
  constraints.AddNotNull()->SetNames("Navn", "T", "S");
  ConstraintDefCheck* check = constraints.AddCheck();
  check->MutableMinValue().Clear(bftSignedInt32);
  check->MutableMinValue().SetAsInteger(1);
  constraints.AddUnique()->Columns().push_back({"ID", 10});
  std::vector<uint8_t> good = Saved([&](Stream& s) {
    fields.SaveToStream(s);
    indexes.SaveToStream(s);
    constraints.SaveToStream(s);
  });

  int loaded = 0;
  int failed = 0;
  // Each byte in turn is replaced by five values: 0x00, 0xFF, 0x80, 0x7F and the original with its
  // lowest bit flipped. A fixed value may equal the original byte, in which case that run loads
  // the good data.
  for (size_t at = 0; at < good.size(); ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x7F},
                          static_cast<uint8_t>(good[at] ^ 1)}) {
      std::vector<uint8_t> bytes = good;
      bytes[at] = value;
      MemoryStream in(bytes);
      // New collections are created inside the try for each run, so a failed load leaves nothing
      // behind for the next one.
      try {
        FieldDefs f;
        IndexDefs i;
        ConstraintDefs c;
        f.LoadFromStream(in);
        i.LoadFromStream(in);
        c.LoadFromStream(in);
        ++loaded;
      } catch (const std::exception&) {
        ++failed;
      }
    }
  }
  // Both counts must be positive: some damage has to be caught, and not every change may be
  // rejected.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace engine
