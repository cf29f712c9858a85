// SQL conditions on the rows of a table, as a cursor's view filter and a Locate search: random
// tables (NULLs, duplicates, an ascending and a descending index) and random conditions whose
// comparisons form index conditions (constants on either side, inexact constants, IS [NOT]
// NULL); the view in every order shows the unrestricted walk filtered by the same condition,
// forward and backward, and Locate finds its first row.
#include "engine/sql/table_row_condition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/env.h"
#include "engine/platform/locale.h"
#include "engine/storage/local_database_data.h"
#include "engine/storage/row_iterator.h"
#include "engine/storage/table_data.h"

namespace engine {
namespace {

class TableRowConditionTest : public ::testing::Test {
 protected:
  // The table has an auto-increment Id, integers A and B, and a 12-character C. It has two
  // indexes: ByA on A ascending, and ByBDown on B descending then A ascending. One cursor stays
  // open for the whole test and is closed in the destructor.
  TableRowConditionTest() : locale_("da_DK") {
    session_ = db_.ConnectSession(false, false);
    table_ = db_.FindOrCreateTableData("T");
    FieldDefs fields;
    auto add = [&](const char* name, AdvancedFieldType type, int32_t size) {
      FieldDef* def = fields.AddCreated();
      def->SetName(name);
      def->SetFieldDefDataType(type, size);
    };
    add("Id", aftAutoInc, 0);
    add("A", aftInteger, 0);
    add("B", aftInteger, 0);
    add("C", aftString, 12);
    IndexDefs indexes;
    IndexDef* by_a = indexes.AddCreated();
    by_a->SetName("ByA");
    by_a->AssignByNames({"A"}, {"ASC"}, {"CASE"});
    IndexDef* by_b = indexes.AddCreated();
    by_b->SetName("ByBDown");
    by_b->AssignByNames({"B", "A"}, {"DESC", "ASC"}, {"CASE", "CASE"});
    TableCursor creator(session_, "T");
    table_->CreateTable(&creator, fields, ConstraintDefs(), indexes);
    cursor_ = std::make_unique<TableCursor>(session_, "T");
    table_->OpenTable(cursor_.get());
  }
  ~TableRowConditionTest() override { table_->CloseTable(cursor_.get()); }

  std::unique_ptr<TableRowCondition> Condition(const std::string& text) {
    // Conditions are parsed against the table's field definitions under the table name T.
    auto c = std::make_unique<TableRowCondition>(&table_->FieldManager()->FieldDefs(), "T");
    c->Parse(text);
    return c;
  }

  void Insert(int a, int b, const std::string& c) {
    // A separate condition object serves only to lay out a row buffer. Its fields start NULL, so a
    // negative a or b leaves that field NULL.
    TableRowCondition writer(&table_->FieldManager()->FieldDefs(), "T");
    std::vector<uint8_t> row;
    writer.InitKeyRecordBuffer(&row);
    if (a >= 0) {
      Variant v;
      v.SetAsInt64(a);
      writer.SetRecordValue(row.data(), "A", &v);
    }
    if (b >= 0) {
      Variant v;
      v.SetAsInt64(b);
      writer.SetRecordValue(row.data(), "B", &v);
    }
    Variant text;
    text.SetAsAnsiString(c);
    writer.SetRecordValue(row.data(), "C", &text);
    // The row reaches the table through the cursor's edit buffer.
    cursor_->EditRecordBuffer() = row;
    table_->InsertRecord(cursor_.get());
  }

  // Row identifiers as "page.slot".
  static std::string Id(const PageItemID& id) {
    return std::to_string(id.page_no) + "." + std::to_string(id.page_item_no);
  }

  std::vector<std::string> Expected(int32_t index_id, TableRowCondition* condition) {
    std::vector<std::string> out;
    // The reference walks a row iterator over the same order without any view, testing each row
    // with the condition.
    auto it = table_->NewRowIterator(session_, index_id);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      condition->AssignRecordBuffer(it->Record());
      if (condition->GetResult()) out.push_back(Id(it->RecordID()));
    }
    EXPECT_TRUE(it->status().ok());
    return out;
  }

  std::vector<std::string> Walk(bool forward) {
    std::vector<std::string> out;
    // Walk reverses the backward list, so both directions compare against the forward order.
    cursor_->SetPosition(forward, !forward);
    while (table_->GetRecordBuffer(cursor_.get(), forward ? grmNext : grmPrior) == grrOK) {
      out.push_back(Id(cursor_->RecordID()));
    }
    if (!forward) std::reverse(out.begin(), out.end());
    return out;
  }

  locale::ScopedLocale locale_;
  std::unique_ptr<Env> env_ = NewMemEnv();
  MemoryDatabaseData db_{env_.get(), "conditions"};
  TableData* table_ = nullptr;
  int32_t session_ = -1;
  std::unique_ptr<TableCursor> cursor_;
};

TEST_F(TableRowConditionTest, ViewsAndLocateAgreeWithTheFilteredWalkInEveryOrder) {
  std::mt19937 rng(11);
  // A fixed seed keeps the 300 rows the same on every run. A is in -1..11, B in -1..4, and C is
  // one of 'a' to 'd', with -1 meaning NULL, so duplicates are common.
  for (int i = 0; i < 300; ++i) {
    const int a = static_cast<int>(rng() % 13) - 1;  // -1: NULL
    const int b = static_cast<int>(rng() % 6) - 1;
    Insert(a, b, std::string(1, static_cast<char>('a' + rng() % 4)));
  }
  const int32_t by_a = table_->IndexManager()->IndexDefs().GetIndexDefByName("ByA")->ObjectID();
  const int32_t by_b = table_->IndexManager()->IndexDefs().GetIndexDefByName("ByBDown")->ObjectID();
  // The list mixes constants on either side, a non-integer constant against integers (2.5),
  // contradictory ranges, IS [NOT] NULL and an OR.
  const char* conditions[] = {
      "A > 3",
      "A < 4",
      "A <= 4 AND A >= 4",
      "5 < A",
      "3 >= A",
      "A = 2.5",
      "A > 2.5",
      "A IS NULL",
      "A IS NOT NULL",
      "B = 2 AND A > 5",
      "B > 1 AND B < 4",
      "B <= 2 AND C = 'b'",
      "A = 3 AND A > 7",
      "A >= 2 AND A < 9 AND B IS NOT NULL AND C <> 'a'",
      "B = 3 AND A = 4",
      "A = 1 OR B = 1",
  };
  for (const char* text : conditions) {
    // -1 is the order without an index.
    for (const int32_t order : {int32_t{-1}, by_a, by_b}) {
      SCOPED_TRACE(std::string(text) + " order " + std::to_string(order));
      std::unique_ptr<TableRowCondition> filter = Condition(text);
      // Separate condition objects keep the filter under test and the reference independent of
      // each other.
      std::unique_ptr<TableRowCondition> reference = Condition(text);
      cursor_->SetIndexID(order);
      // The view and any bitmap left by the previous condition are reset, so the new filter starts
      // from nothing.
      cursor_->View() = ViewState{};
      cursor_->View().sql_filter_expression = filter.get();
      if (cursor_->Bitmap() != nullptr) cursor_->Bitmap()->Clear();
      const std::vector<std::string> expected = Expected(order, reference.get());
      EXPECT_EQ(Walk(true), expected);
      EXPECT_EQ(Walk(false), expected);
      // The record count under the filter must equal the number of expected rows, and a walk after
      // counting must still agree.
      EXPECT_EQ(table_->GetRecordCount(cursor_.get()), static_cast<int64_t>(expected.size()));
      EXPECT_EQ(Walk(true), expected) << "through the bitmap";
      // Locate runs with the filter removed and a fresh condition. It must land on the first
      // expected row of the current order, or report none when that list is empty.
      cursor_->View().sql_filter_expression = nullptr;
      cursor_->Bitmap()->Clear();
      std::unique_ptr<TableRowCondition> search = Condition(text);
      const bool found = table_->Locate(cursor_.get(), search.get());
      ASSERT_EQ(found, !expected.empty());
      if (found) {
        EXPECT_EQ(Id(cursor_->RecordID()), expected.front());
      }
    }
  }
}

TEST_F(TableRowConditionTest, KeysTakeTheColumnsTypesAndStringsStayInsideTheirField) {
  TableRowCondition c(&table_->FieldManager()->FieldDefs(), "T");
  std::vector<uint8_t> row;
  c.InitKeyRecordBuffer(&row);
  // A fresh key buffer has all four fields NULL.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(IsRecordFieldNull(row.data(), i));
  Variant v;
  v.SetAsAnsiString("far too long for twelve");
  // The field name matches regardless of case. The text is stored cut to the field's 12
  // characters, "far too long".
  ASSERT_TRUE(c.SetRecordValue(row.data(), "c", &v));
  c.AssignRecordBuffer(row.data());
  c.Parse("C = 'far too long'");  // the field's 12 characters
  EXPECT_TRUE(c.GetResult());
  // An unknown field name returns false instead of throwing.
  EXPECT_FALSE(c.SetRecordValue(row.data(), "Nope", &v));
}

}  // namespace
}  // namespace engine
