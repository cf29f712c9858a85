/*
 * Checks the advanced field and index definition lists under a Danish locale. Name lookups ignore
 * letter case, and copying a list builds new definition objects that hold their own values. Index
 * column lists are semicolon-separated names, and a per-column list, when it is not empty,
 * overrides the matching option bit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/metadata/adv_field_def.h"
#include "engine/metadata/adv_index_def.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"
#include "support/exceptions.h"

namespace engine {
namespace {

class AdvDefsTest : public ::testing::Test {
 protected:
  // Holds the da_DK locale for the whole of each test, so case-insensitive name matching runs
  // under that locale.
  locale::ScopedLocale locale_{"da_DK"};
};

TEST_F(AdvDefsTest, FieldListCopiesDeeplyAndFindsNamesIgnoringCase) {
  AdvFieldDefs defs;
  AdvFieldDef* id = defs.Add("ID", aftAutoInc, 0, true);
  AdvFieldDef* name = defs.Add("Navn", aftString, 35, false);
  name->DefaultValue().Clear(bftVarchar);
  name->DefaultValue().SetAsAnsiString("x");
  name->MinValue().Clear(bftVarchar);
  name->MinValue().SetAsAnsiString("a");
  id->SetAutoincInitialValue(100);
  id->SetObjectID(4);
  EXPECT_EQ(defs.Find("navn"), name);
  EXPECT_EQ(defs.IndexOf("id"), 0);
  EXPECT_EQ(defs.IndexOf("nope"), -1);
  // With two items, index 2 is past the end, so Get raises kErrListIndexOutOfBounds rather than
  // returning null.
  EXPECT_EQ(kErrListIndexOutOfBounds, testing::CodeOf([&] { (void)defs.Get(2); }));

  // The copy owns fresh definitions: its pointers differ from the source's, and a later change to
  // the source default leaves the copy at "x".
  AdvFieldDefs copy = defs;
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_NE(copy.Get(1), name);
  EXPECT_EQ(copy.Get(0)->DataType(), aftAutoInc);
  EXPECT_TRUE(copy.Get(0)->Required());
  EXPECT_EQ(copy.Get(0)->ObjectID(), 4);
  EXPECT_EQ(copy.Get(0)->AutoincInitialValue(), 100);
  EXPECT_EQ(copy.Get(1)->Size(), 35);
  name->DefaultValue().SetAsAnsiString("changed");
  EXPECT_EQ(copy.Get(1)->DefaultValue().AsAnsiString(), "x");
  EXPECT_EQ(copy.Get(1)->MinValue().AsAnsiString(), "a");
  EXPECT_TRUE(copy.Get(1)->MaxValue().IsNull());

  // A new definition starts with object ID -1, increment 1, no upper autoinc bound below INT64_MAX
  // and a BLOB block size of 102400.
  AdvFieldDef fresh;
  EXPECT_EQ(fresh.ObjectID(), -1);
  EXPECT_EQ(fresh.AutoincIncrement(), 1);
  EXPECT_EQ(fresh.AutoincMaxValue(), INT64_MAX);
  EXPECT_EQ(fresh.BLOBBlockSize(), 102400);
  // Deleting item 0 shifts "Navn" down to index 0.
  copy.Delete(0);
  EXPECT_EQ(copy.Get(0)->Name(), "Navn");
}

TEST_F(AdvDefsTest, IndexColumnListsAndOptions) {
  // SplitNameList trims the spaces around each name and drops empty entries, so "A; B ;;C" gives
  // three names and "" gives none; JoinNameList joins with a bare semicolon.
  EXPECT_EQ(SplitNameList("A; B ;;C"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(SplitNameList(""), std::vector<std::string>{});
  EXPECT_EQ(JoinNameList({"A", "B"}), "A;B");

  AdvIndexDefs defs;
  AdvIndexDef* def = defs.Add("ByName", "Navn;ID", ixUnique);
  def->SetDescFields("id");
  def->SetCaseInsFields("NAVN");
  // From "40;x", column 0 gets 40, while the non-numeric "x" and an index past the list both give
  // 0.
  def->SetMaxIndexedSizes("40;x");
  EXPECT_EQ(def->FieldList(), (std::vector<std::string>{"Navn", "ID"}));
  EXPECT_FALSE(def->IsDescending("Navn"));
  EXPECT_TRUE(def->IsDescending("ID"));
  EXPECT_TRUE(def->IsCaseInsensitive("navn"));
  EXPECT_FALSE(def->IsCaseInsensitive("ID"));
  EXPECT_EQ(def->MaxIndexedSizeOf(0), 40);
  EXPECT_EQ(def->MaxIndexedSizeOf(1), 0);
  EXPECT_EQ(def->MaxIndexedSizeOf(2), 0);
  EXPECT_TRUE(def->HasOption(ixUnique));
  EXPECT_FALSE(def->HasOption(ixPrimary));
  // The option bits count only when the matching list is empty.
  def->SetOptions(ixDescending | ixCaseInsensitive);
  EXPECT_FALSE(def->IsDescending("Navn"));
  EXPECT_FALSE(def->IsCaseInsensitive("ID"));
  def->SetDescFields("");
  def->SetCaseInsFields(" ; ");
  EXPECT_TRUE(def->IsDescending("Navn"));
  EXPECT_TRUE(def->IsCaseInsensitive("ID"));
  // Together the four flags cover exactly the low four bits.
  EXPECT_EQ(ixPrimary | ixUnique | ixDescending | ixCaseInsensitive, 0x0F);

  AdvIndexDefs copy = defs;
  EXPECT_NE(copy.Get(0), def);
  EXPECT_EQ(copy.Find("BYNAME")->Fields(), "Navn;ID");
  EXPECT_EQ(copy.Get(0)->Options(), ixDescending | ixCaseInsensitive);
  EXPECT_EQ(copy.IndexOf("other"), -1);
}

}  // namespace
}  // namespace engine
