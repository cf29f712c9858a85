// Record views of a cursor over disk and in-memory tables: every restricted view (ranges,
// filters, DISTINCT, with and without a current index) walked forward and backward, counted,
// numbered and positioned by number gives the rows of an unrestricted walk in the same order
// filtered by the same test; the ends of a view, the bitmap after a change of the table, Locate
// and FindKey.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/memory_table_data.h"
#include "engine/storage/row_iterator.h"
#include "support/exceptions.h"
#include "support/local_table_env.h"
#include "support/table_data_env.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::TableDataEnv;
using testing::TableDefinition;

// The storage each test runs on: a table in the disk environment or one in an in-memory database;
// it is the suite's parameter.
enum class Kind { kDisk, kMemory };

// A condition of the test on a row (the value of the field Value, nullopt for NULL).
using ValueTest = std::function<bool(std::optional<int32_t>)>;

// The view condition a test writes as a function of the row's Value.
class ValuePredicate : public ViewCondition {
 public:
  // Adds no index conditions and never extends one, so its test reaches rows only through
  // GetResult, which reads the buffer AssignRecordBuffer stored; that call must come first.
  ValuePredicate(TableData* table, ValueTest test) : table_(table), test_(std::move(test)) {}
  void AssignRecordBuffer(const uint8_t* record_buffer) override { row_ = record_buffer; }
  bool GetResult() override { return test_(ValueOf(table_, row_)); }
  bool IsEmpty() const override { return false; }
  void CreateIndexScanConditions(const IndexDefs*, int32_t, ScanSearchConditionArray*) override {}
  bool ExtendMultiFieldIndexCondition(const IndexDefs*, ScanSearchCondition*) override {
    return false;
  }
  void RemoveExtractedNodes(const std::vector<ScanExpressionNode*>&) override {}
  void AddNode(ScanExpressionNode*) override {}

  // Checks the field's null flag first and returns nullopt for it; otherwise it loads the
  // little-endian int32 at Value's memory offset in the record.
  static std::optional<int32_t> ValueOf(TableData* table, const uint8_t* row) {
    if (IsRecordFieldNull(row, testing::kValueField)) return std::nullopt;
    return LoadLE<int32_t>(
        row + table->FieldManager()->FieldDefs().GetDef(testing::kValueField)->MemoryOffset());
  }

 private:
  TableData* table_;
  ValueTest test_;
  const uint8_t* row_ = nullptr;
};

// A conjunction of comparisons of Value with constants (IS [NOT] NULL included), as the SQL side
// offers it: each comparison forms an index condition on ByValue, and the planner takes out the
// ones its range covers. NULL compares false, as in SQL.
class ValueComparisons : public ViewCondition {
 public:
  // The order is load-bearing: kBy and kOps are indexed by Op, and Text relies on the two NULL
  // tests coming last.
  enum Op { kEq, kLt, kGt, kLe, kGe, kIsNull, kIsNotNull };
  struct Node {
    Op op;
    int32_t value;
  };
  // active_ holds pointers into nodes_, which is never resized after construction, so they stay
  // valid for the object's life; all nodes start active.
  ValueComparisons(TableData* table, int32_t index_id, std::vector<Node> nodes)
      : table_(table), index_id_(index_id), nodes_(std::move(nodes)) {
    for (Node& n : nodes_) active_.push_back(&n);
  }
  void AssignRecordBuffer(const uint8_t* record_buffer) override { row_ = record_buffer; }
  // Only active nodes are tested; those the planner took out through RemoveExtractedNodes are left
  // to the index range.
  bool GetResult() override {
    const std::optional<int32_t> v = ValuePredicate::ValueOf(table_, row_);
    for (const Node* n : active_) {
      if (!Holds(*n, v)) return false;
    }
    return true;
  }
  bool IsEmpty() const override { return active_.empty(); }
  // Unlike GetResult, tests every node whether extracted or not, giving Expected the full
  // condition to check the view against.
  bool All(std::optional<int32_t> v) const {
    for (const Node& n : nodes_) {
      if (!Holds(n, v)) return false;
    }
    return true;
  }
  void CreateIndexScanConditions(const IndexDefs*, int32_t,
                                 ScanSearchConditionArray* list) override {
    for (Node* n : active_) {
      ScanSearchCondition c;
      // IS NULL becomes equality with a key whose Value stays NULL, and IS NOT NULL becomes
      // greater than that key; with NULL first in index order, that range holds exactly the
      // non-NULL keys.
      static constexpr SearchCondition kBy[] = {scEqual,        scLower, scGreater, scLowerEqual,
                                                scGreaterEqual, scEqual, scGreater};
      c.condition = kBy[n->op];
      c.index_id = index_id_;
      c.key_field_count = 1;
      // A fresh key row per condition, all fields NULL until Value is set below.
      c.key_record_buffer = testing::NewRow(table_);
      if (n->op != kIsNull && n->op != kIsNotNull) {
        testing::SetInt32(table_, c.key_record_buffer, testing::kValueField, n->value);
      }
      c.created_from_expression = true;
      // Each condition points back to this expression and its node, the Node pointer passed as a
      // ScanExpressionNode; RemoveExtractedNodes and AddNode cast it back, so here it serves only
      // to name the node.
      c.parent_expressions = {this};
      c.parent_expression_nodes = {reinterpret_cast<ScanExpressionNode*>(n)};
      list->AddCondition(c);
    }
  }
  bool ExtendMultiFieldIndexCondition(const IndexDefs*, ScanSearchCondition*) override {
    return false;
  }
  // std::erase removes every copy of a pointer, so a node listed twice in active_ goes at once;
  // AddNode appends one, and GetResult then tests it again.
  void RemoveExtractedNodes(const std::vector<ScanExpressionNode*>& nodes) override {
    for (ScanExpressionNode* x : nodes) {
      std::erase(active_, reinterpret_cast<Node*>(x));
    }
  }
  void AddNode(ScanExpressionNode* x) override { active_.push_back(reinterpret_cast<Node*>(x)); }
  // Lists every node, extracted or not; for example {kLt, 5} and {kIsNull, 0} give "v < 5 AND v IS
  // NULL".
  std::string Text() const {
    static constexpr const char* kOps[] = {"=", "<", ">", "<=", ">=", "IS NULL", "IS NOT NULL"};
    std::string out;
    for (const Node& n : nodes_) {
      out += std::string(out.empty() ? "" : " AND ") + "v " + kOps[n.op] +
             (n.op >= kIsNull ? "" : " " + std::to_string(n.value));
    }
    return out;
  }

 private:
  // Checked in this order so that a NULL value never reaches the comparisons and only IS NULL
  // accepts it; the default branch is kGe, the one comparison left.
  static bool Holds(const Node& n, std::optional<int32_t> v) {
    if (n.op == kIsNull) return !v;
    if (n.op == kIsNotNull) return v.has_value();
    if (!v) return false;
    switch (n.op) {
      case kEq:
        return *v == n.value;
      case kLt:
        return *v < n.value;
      case kGt:
        return *v > n.value;
      case kLe:
        return *v <= n.value;
      default:
        return *v >= n.value;
    }
  }

  TableData* table_;
  int32_t index_id_;
  std::vector<Node> nodes_;
  std::vector<Node*> active_;
  const uint8_t* row_ = nullptr;
};

// The table "Items" (Id auto-increment, Value integer, Name) with the index ByValue on Value,
// open through one cursor.
class ItemsTable {
 public:
  // Disk tables are made and opened by the TableDataEnv; a memory table is created through a
  // separate creator cursor and then opened for cursor_, the cursor every view uses.
  explicit ItemsTable(Kind kind) : kind_(kind) {
    if (kind == Kind::kDisk) {
      disk_.Connect();
      TableDefinition def;
      testing::DefineItems(&def);
      disk_.Create("Items", def);
      cursor_ = disk_.OpenCursor("Items");
      table_ = disk_.Table("Items");
      session_ = disk_.session;
    } else {
      session_ = memory_db_.ConnectSession(false, false);
      table_ = memory_db_.FindOrCreateTableData("Items");
      const testing::LocalTableShape shape = testing::MakeShape();
      TableCursor creator(session_, "Items");
      table_->CreateTable(&creator, shape.fields, shape.constraints, shape.indexes);
      cursor_ = std::make_unique<TableCursor>(session_, "Items");
      table_->OpenTable(cursor_.get());
    }
  }
  // Closes only cursor_; writer cursors are closed in Insert.
  ~ItemsTable() { table_->CloseTable(cursor_.get()); }

  TableData* Table() const { return table_; }
  TableCursor* Cursor() const { return cursor_.get(); }
  int32_t ByValue() const {
    return table_->IndexManager()->IndexDefs().GetIndexDefByName("ByValue")->ObjectID();
  }
  // A second index, on Id, made on first use.
  int32_t ById() {
    // -1 marks the index as not made yet; the id AddIndex returns is kept for later calls.
    if (by_id_ == -1) {
      IndexDef def;
      testing::DefineIndex(&def, "ById", "Id", false, false);
      by_id_ = table_->AddIndex(def, cursor_.get());
    }
    return by_id_;
  }

  // Inserts a row with the value (NULL for nullopt) through a cursor of its own, so that the
  // view's cursor keeps its position and bitmap.
  void Insert(std::optional<int32_t> value) {
    TableCursor writer(session_, "Items");
    table_->OpenTable(&writer);
    std::vector<uint8_t> row = KeyRow(value);
    // The writer's sequence values fill the auto-increment Id in the row before it is stored.
    table_->FieldManager()->ApplyAutoincsToRecordBuffer(writer.SequenceValues(), row.data());
    writer.EditRecordBuffer() = row;
    table_->InsertRecord(&writer);
    table_->CloseTable(&writer);
  }
  // A memory record with Value set (NULL for nullopt) and every other field NULL.
  std::vector<uint8_t> KeyRow(std::optional<int32_t> value) const {
    std::vector<uint8_t> row = testing::NewRow(table_);
    if (value) testing::SetInt32(table_, row, testing::kValueField, *value);
    return row;
  }
  std::optional<int32_t> Value(const uint8_t* row) const {
    return ValuePredicate::ValueOf(table_, row);
  }

 private:
  Kind kind_;
  // Both backends are members whatever the kind; only the one the constructor picks is used.
  TableDataEnv disk_;
  // mem_ is declared before memory_db_ because members are built in declaration order and
  // memory_db_ takes mem_.get().
  std::unique_ptr<Env> mem_ = NewMemEnv();
  MemoryDatabaseData memory_db_{mem_.get(), "memory-under-test"};
  TableData* table_ = nullptr;
  int32_t session_ = -1;
  std::unique_ptr<TableCursor> cursor_;
  int32_t by_id_ = -1;
};

// One row as a walk sees it; equality needs the same page, slot and value.
struct Row {
  PageItemID id;
  std::optional<int32_t> value;
  bool operator==(const Row& o) const {
    return id.page_no == o.id.page_no && id.page_item_no == o.id.page_item_no && value == o.value;
  }
};

std::string Show(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    out += (out.empty() ? "" : " ") + (r.value ? std::to_string(*r.value) : std::string("N")) +
           "@" + std::to_string(r.id.page_no) + "." + std::to_string(r.id.page_item_no);
  }
  return out;
}

// One view to test: its order, range and filter, and DISTINCT on Value.
struct ViewCase {
  const char* name = "";
  bool by_index = false;
  bool by_id = false;  // the order index is ById (by_index must be false)
  std::optional<std::optional<int32_t>> start = {};  // range start key (inner nullopt: NULL)
  bool start_exclusive = false;
  // Outer nullopt means no end bound and inner nullopt a NULL key, as for start.
  std::optional<std::optional<int32_t>> end = {};
  bool end_exclusive = false;
  ValueTest filter = {};    // filter expression
  ValueTest callback = {};  // record callback
  bool distinct = false;
  // Not owned; the caller keeps it alive while the view is in use.
  ValueComparisons* comparisons = nullptr;  // the SQL filter
};

class RecordViewTest : public ::testing::TestWithParam<Kind> {
 protected:
  // The rows of an unrestricted walk of the table in the view's order.
  std::vector<Row> AllRows(ItemsTable& items, bool by_index, bool by_id = false) {
    std::vector<Row> rows;
    // Index id -1 walks physical order; by_index wins over by_id.
    auto it = items.Table()->NewRowIterator(
        items.Cursor()->SessionID(), by_index ? items.ByValue() : (by_id ? items.ById() : -1));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      rows.push_back({it->RecordID(), items.Value(it->Record())});
    }
    EXPECT_TRUE(it->status().ok());
    return rows;
  }

  // What the view must show: the walk filtered by the same tests, first rows of DISTINCT groups.
  std::vector<Row> Expected(ItemsTable& items, const ViewCase& c) {
    // Index order of keys: NULL first, then ascending.
    auto key_cmp = [](std::optional<int32_t> a, std::optional<int32_t> b) {
      // NULL sorts below any value and equals NULL: NULL against 5 gives 0 - 1 = -1, 5 against
      // NULL gives 1, and NULL against NULL gives 0.
      if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
      return *a < *b ? -1 : (*a > *b ? 1 : 0);
    };
    std::vector<Row> out;
    for (const Row& r : AllRows(items, c.by_index, c.by_id)) {
      // Bounds count only in index order. With start 5 exclusive, a row of 5 gives k = 0 and is
      // dropped; with start 5 inclusive, only rows with k < 0 are dropped.
      if (c.by_index && c.start) {
        const int k = key_cmp(r.value, *c.start);
        if (c.start_exclusive ? k <= 0 : k < 0) continue;
      }
      if (c.by_index && c.end) {
        const int k = key_cmp(r.value, *c.end);
        if (c.end_exclusive ? k >= 0 : k > 0) continue;
      }
      if (c.filter && !c.filter(r.value)) continue;
      if (c.callback && !c.callback(r.value)) continue;
      if (c.comparisons != nullptr && !c.comparisons->All(r.value)) continue;
      // Filters run first, so DISTINCT keeps the first row of each key that passes them; out is in
      // index order, so equal keys are adjacent and only the last kept row needs comparing.
      if (c.by_index && c.distinct && !out.empty() && key_cmp(out.back().value, r.value) == 0) {
        continue;
      }
      out.push_back(r);
    }
    return out;
  }

  void SetView(ItemsTable& items, const ViewCase& c, ValuePredicate* filter) {
    TableCursor* cursor = items.Cursor();
    ViewState& view = cursor->View();
    // Starts from a fresh ViewState so that nothing set by the previous case carries over.
    view = ViewState{};
    cursor->SetIndexID(c.by_index ? items.ByValue() : (c.by_id ? items.ById() : -1));
    if (c.start) {
      view.has_range_start = true;
      view.range_start_buffer = items.KeyRow(*c.start);
      view.range_start_exclusive = c.start_exclusive;
      view.range_start_key_field_count = 1;
    }
    if (c.end) {
      view.has_range_end = true;
      view.range_end_buffer = items.KeyRow(*c.end);
      view.range_end_exclusive = c.end_exclusive;
      view.range_end_key_field_count = 1;
    }
    // filter is installed only for cases that ask for one, so it may be null otherwise; it must
    // outlive the view's use.
    if (c.filter) view.filter_expression = filter;
    if (c.comparisons != nullptr) view.sql_filter_expression = c.comparisons;
    if (c.callback) {
      TableData* table = items.Table();
      ValueTest test = c.callback;
      // Captures the table and a copy of the test, so the callback does not depend on c staying
      // alive.
      view.filter_record = [table, test](const PageItemID&, const uint8_t* row) {
        return test(ValuePredicate::ValueOf(table, row));
      };
    }
    view.distinct_field_count = c.distinct ? 1 : 0;
    // The bitmap is cleared so that nothing from the previous view's marks is left in it.
    if (cursor->Bitmap() != nullptr) cursor->Bitmap()->Clear();
    // Before the first row, ready for a forward walk.
    cursor->SetPosition(true, false);
  }

  // The rows met moving from the first position forward (or from the last backward).
  std::vector<Row> Walk(ItemsTable& items, bool forward) {
    TableCursor* cursor = items.Cursor();
    // The two flags put the cursor before the first row or after the last, as the end test further
    // on shows.
    cursor->SetPosition(forward, !forward);
    std::vector<Row> rows;
    // The guard stops a walk that never ends at 10000 rows, far above any table here.
    for (int guard = 0; guard < 10000; ++guard) {
      const GetRecordResult r =
          items.Table()->GetRecordBuffer(cursor, forward ? grmNext : grmPrior);
      if (r != grrOK) {
        // Any result other than OK must be the end in the walk's direction.
        EXPECT_EQ(r, forward ? grrEOF : grrBOF);
        break;
      }
      rows.push_back({cursor->RecordID(), items.Value(cursor->CurrentRecordBuffer().data())});
    }
    // Rows met backward come last first, so they are reversed to compare in view order.
    if (!forward) std::reverse(rows.begin(), rows.end());
    return rows;
  }

  // Walks, counts, numbers and positions the view; every answer must agree with `expected`.
  void CheckView(ItemsTable& items, const ViewCase& c, const std::vector<Row>& expected) {
    SCOPED_TRACE(c.name);
    TableCursor* cursor = items.Cursor();
    // The bitmap was cleared by SetView, so the first pair of walks is labelled as searching; the
    // count sits between the pairs, and the second pair is labelled as going through the bitmap.
    EXPECT_EQ(Show(Walk(items, true)), Show(expected)) << "forward, searching";
    EXPECT_EQ(Show(Walk(items, false)), Show(expected)) << "backward, searching";
    EXPECT_EQ(items.Table()->GetRecordCount(cursor), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(Show(Walk(items, true)), Show(expected)) << "forward, through the bitmap";
    EXPECT_EQ(Show(Walk(items, false)), Show(expected)) << "backward, through the bitmap";
    // Every record number 1..n must position the cursor on the matching expected row and report
    // that number back.
    for (size_t i = 0; i < expected.size(); ++i) {
      items.Table()->SetRecNo(cursor, static_cast<int64_t>(i + 1));
      ASSERT_EQ(items.Table()->GetRecordBuffer(cursor, grmCurrent), grrOK);
      EXPECT_EQ(Show({{cursor->RecordID(), items.Value(cursor->CurrentRecordBuffer().data())}}),
                Show({expected[i]}));
      EXPECT_EQ(items.Table()->GetRecNo(cursor), static_cast<int64_t>(i + 1));
    }
  }
};

TEST_P(RecordViewTest, EveryViewShowsTheFilteredWalkInItsOrder) {
  ItemsTable items(GetParam());
  // Duplicates and NULLs, in no order.
  std::mt19937 rng(7);
  for (int i = 0; i < 160; ++i) {
    // Values 0..22, with 0 turned into NULL, give 1..22 and NULLs, many repeated across 160 rows.
    const int v = static_cast<int>(rng() % 23);
    items.Insert(v == 0 ? std::nullopt : std::optional<int32_t>(v));
  }
  const ValueTest odd = [](std::optional<int32_t> v) { return v && *v % 2 == 1; };
  const ValueTest not_seven = [](std::optional<int32_t> v) { return !v || *v != 7; };
  // "empty range" starts at 30, above every value, and "range from NULL" with both bounds NULL
  // keeps only the NULL rows.
  const ViewCase cases[] = {
      {.name = "filter, physical", .filter = odd},
      {.name = "callback, physical", .callback = not_seven},
      {.name = "filter, index", .by_index = true, .filter = odd},
      {.name = "range [5, 12]", .by_index = true, .start = 5, .end = 12},
      {.name = "range (5, 12)",
       .by_index = true,
       .start = 5,
       .start_exclusive = true,
       .end = 12,
       .end_exclusive = true},
      {.name = "range up to 4 (NULL keys first)", .by_index = true, .end = 4},
      {.name = "range from NULL",
       .by_index = true,
       .start = std::optional<int32_t>{},
       .end = std::optional<int32_t>{}},
      {.name = "range and filter", .by_index = true, .start = 3, .end = 20, .filter = odd},
      {.name = "empty range", .by_index = true, .start = 30},
      {.name = "distinct", .by_index = true, .distinct = true},
      {.name = "distinct, range and callback",
       .by_index = true,
       .start = 4,
       .start_exclusive = true,
       .end = 18,
       .callback = not_seven,
       .distinct = true},
      {.name = "distinct and filter", .by_index = true, .filter = odd, .distinct = true},
  };
  for (const ViewCase& c : cases) {
    // Built for each case; SetView installs it only when the case has a filter.
    ValuePredicate filter(items.Table(), c.filter);
    SetView(items, c, &filter);
    CheckView(items, c, Expected(items, c));
  }
}

TEST_P(RecordViewTest, MovingPastAnEndKeepsThePositionAndAnEndStartsThere) {
  ItemsTable items(GetParam());
  for (int v : {1, 2, 3, 4, 5, 6}) items.Insert(v);
  // Of 1 to 6, the view shows 2, 4 and 6.
  ValuePredicate even(items.Table(), [](std::optional<int32_t> v) { return v && *v % 2 == 0; });
  for (const bool by_index : {false, true}) {
    SCOPED_TRACE(by_index ? "index" : "physical");
    ViewCase c{.name = "even", .by_index = by_index};
    SetView(items, c, &even);
    // The case has no filter, so SetView left filter_expression empty; it is set here directly.
    items.Cursor()->View().filter_expression = &even;
    TableData* table = items.Table();
    TableCursor* cursor = items.Cursor();
    ASSERT_EQ(table->GetRecordBuffer(cursor, grmNext), grrOK);
    ASSERT_EQ(table->GetRecordBuffer(cursor, grmNext), grrOK);
    ASSERT_EQ(table->GetRecordBuffer(cursor, grmNext), grrOK);
    EXPECT_EQ(items.Value(cursor->CurrentRecordBuffer().data()), 6);
    // Past 6 the step fails with EOF, but the cursor stays on 6.
    EXPECT_EQ(table->GetRecordBuffer(cursor, grmNext), grrEOF);
    ASSERT_EQ(table->GetRecordBuffer(cursor, grmCurrent), grrOK);
    EXPECT_EQ(items.Value(cursor->CurrentRecordBuffer().data()), 6) << "kept its row";
    // After the last position nothing follows; before the first nothing precedes.
    cursor->SetPosition(false, true);
    EXPECT_EQ(table->GetRecordBuffer(cursor, grmNext), grrEOF);
    EXPECT_TRUE(cursor->LastPosition());
    ASSERT_EQ(table->GetRecordBuffer(cursor, grmPrior), grrOK);
    EXPECT_EQ(items.Value(cursor->CurrentRecordBuffer().data()), 6);
    cursor->SetPosition(true, false);
    EXPECT_EQ(table->GetRecordBuffer(cursor, grmPrior), grrBOF);
    EXPECT_TRUE(cursor->FirstPosition());
    ASSERT_EQ(table->GetRecordBuffer(cursor, grmNext), grrOK);
    EXPECT_EQ(items.Value(cursor->CurrentRecordBuffer().data()), 2);
    EXPECT_EQ(table->GetRecordBuffer(cursor, grmPrior), grrBOF);
    ASSERT_EQ(table->GetRecordBuffer(cursor, grmCurrent), grrOK);
    EXPECT_EQ(items.Value(cursor->CurrentRecordBuffer().data()), 2) << "kept its row";
  }
}

TEST_P(RecordViewTest, DistinctStepsLandOnTheFirstRowOfEachGroup) {
  ItemsTable items(GetParam());
  for (int v : {1, 1, 2, 2, 3}) items.Insert(v);
  // In index order the keys are 1, 1, 2, 2, 3, so all[2] is the first row with key 2.
  const std::vector<Row> all = AllRows(items, true);
  ASSERT_EQ(all.size(), 5u);
  ViewCase c{.name = "distinct", .by_index = true, .distinct = true};
  SetView(items, c, nullptr);
  TableData* table = items.Table();
  TableCursor* cursor = items.Cursor();
  ASSERT_EQ(table->GetRecordBuffer(cursor, grmNext), grrOK);
  ASSERT_EQ(table->GetRecordBuffer(cursor, grmNext), grrOK);
  // Two steps skip the second 1 and land on key 2; the value in Show is fixed, so only the row id
  // is really compared.
  EXPECT_EQ(Show({{cursor->RecordID(), 2}}), Show({all[2]})) << "the first row with key 2";
  // Back from 3: the first row with key 2, not the last.
  ASSERT_EQ(table->GetRecordBuffer(cursor, grmNext), grrOK);
  ASSERT_EQ(table->GetRecordBuffer(cursor, grmPrior), grrOK);
  EXPECT_EQ(Show({{cursor->RecordID(), 2}}), Show({all[2]}));
  ASSERT_EQ(table->GetRecordBuffer(cursor, grmPrior), grrOK);
  EXPECT_EQ(Show({{cursor->RecordID(), 1}}), Show({all[0]}));
  // Three keys, three rows in the view.
  EXPECT_EQ(table->GetRecordCount(cursor), 3);
}

TEST_P(RecordViewTest, RecordNumbersOutsideTheViewLandOnItsEnds) {
  ItemsTable items(GetParam());
  for (int v : {5, 1, 4, 2, 3}) items.Insert(v);
  ValuePredicate above_one(items.Table(), [](std::optional<int32_t> v) { return v && *v > 1; });
  for (const bool by_index : {false, true}) {
    SCOPED_TRACE(by_index ? "index" : "physical");
    // The dummy filter only makes SetView install above_one; the expected rows use the same test,
    // which leaves four of the five rows.
    ViewCase c{.name = "above one", .by_index = by_index, .filter = [](auto) { return true; }};
    SetView(items, c, &above_one);
    TableData* table = items.Table();
    TableCursor* cursor = items.Cursor();
    const std::vector<Row> expected = Expected(
        items,
        {.by_index = by_index, .filter = [](std::optional<int32_t> v) { return v && *v > 1; }});
    ASSERT_EQ(expected.size(), 4u);
    // Record number 0 lands on the first row, -7 does too, and 99 lands on the last; a cursor
    // before the first row has number -1.
    table->SetRecNo(cursor, 0);
    EXPECT_EQ(Show({{cursor->RecordID(), expected.front().value}}), Show({expected.front()}));
    table->SetRecNo(cursor, -7);
    EXPECT_EQ(table->GetRecNo(cursor), 1);
    table->SetRecNo(cursor, 99);
    EXPECT_EQ(Show({{cursor->RecordID(), expected.back().value}}), Show({expected.back()}));
    EXPECT_EQ(table->GetRecNo(cursor), 4);
    cursor->SetPosition(true, false);
    EXPECT_EQ(table->GetRecNo(cursor), -1);
    // An empty view changes nothing.
    ValuePredicate none(items.Table(), [](std::optional<int32_t>) { return false; });
    cursor->View().filter_expression = &none;
    // Cleared as in SetView after the filter changes.
    cursor->Bitmap()->Clear();
    cursor->SetRecordID(expected[1].id);
    cursor->SetPosition(false, false);
    table->SetRecNo(cursor, 2);
    EXPECT_EQ(Show({{cursor->RecordID(), expected[1].value}}), Show({expected[1]}));
    EXPECT_EQ(table->GetRecordCount(cursor), 0);
  }
}

TEST_P(RecordViewTest, ACountAfterAChangeOfTheTableIsComputedAfresh) {
  ItemsTable items(GetParam());
  // The odd values 1, 3 and 5 count 3; of the two inserts only 7 is odd, so the fresh count is 4.
  for (int v : {1, 3, 5, 6}) items.Insert(v);
  ValuePredicate odd(items.Table(), [](std::optional<int32_t> v) { return v && *v % 2 == 1; });
  for (const bool by_index : {false, true}) {
    ViewCase c{.name = "odd", .by_index = by_index, .filter = [](auto) { return true; }};
    SetView(items, c, &odd);
    const int64_t before = items.Table()->GetRecordCount(items.Cursor());
    items.Insert(7);  // through another cursor: this cursor's bitmap is now outdated
    items.Insert(8);
    EXPECT_EQ(items.Table()->GetRecordCount(items.Cursor()), before + 1);
  }
}

TEST_P(RecordViewTest, LocateAndFindKeyHonourTheViewAndKeepThePositionWhenNothingIsFound) {
  ItemsTable items(GetParam());
  // The range [3, 8] in index order shows 3, 5, 5, 8; 1 and 9 fall outside.
  for (int v : {8, 3, 5, 1, 5, 9}) items.Insert(v);
  TableData* table = items.Table();
  TableCursor* cursor = items.Cursor();
  ViewCase c{.name = "range [3, 8]", .by_index = true, .start = 3, .end = 8};
  SetView(items, c, nullptr);
  ValuePredicate above_four(table, [](std::optional<int32_t> v) { return v && *v > 4; });
  ASSERT_TRUE(table->Locate(cursor, &above_four));
  EXPECT_EQ(items.Value(cursor->CurrentRecordBuffer().data()), 5) << "first in index order";
  const PageItemID at = cursor->RecordID();
  ValuePredicate nine(table, [](std::optional<int32_t> v) { return v == 9; });
  EXPECT_FALSE(table->Locate(cursor, &nine)) << "9 lies outside the range";
  EXPECT_EQ(cursor->RecordID().page_no, at.page_no);
  EXPECT_EQ(cursor->RecordID().page_item_no, at.page_item_no);
  EXPECT_EQ(CodeOf([&] { table->Locate(cursor, nullptr); }), view_error::kNilLocateExpression);

  cursor->View().key_buffer = items.KeyRow(4);
  cursor->View().key_field_count = 1;
  // The first key of at least 4 in the range is 5.
  ASSERT_TRUE(table->FindKey(cursor, scGreaterEqual));
  ASSERT_EQ(table->GetRecordBuffer(cursor, grmCurrent), grrOK);
  EXPECT_EQ(items.Value(cursor->CurrentRecordBuffer().data()), 5);
  // key_field_count set above still holds for this key.
  cursor->View().key_buffer = items.KeyRow(8);
  EXPECT_FALSE(table->FindKey(cursor, scGreater)) << "9 lies outside the range";
  // Without an order index there is nothing to search keys in, so FindKey raises an error.
  cursor->SetIndexID(-1);
  EXPECT_EQ(CodeOf([&] { table->FindKey(cursor, scEqual); }), view_error::kNoKeySearchIndex);
}

// The invariant of views and their plans: for random tables (NULLs, duplicates, two indexes)
// and random SQL filters of comparisons (which form index conditions, merged and priced into a
// range on the order index, on the other index, or a full scan), ranges, DISTINCT and orders,
// the view shows the rows of the unrestricted walk filtered by the same tests, forward and
// backward, searching and through the bitmap. RECORD_VIEW_SEEDS=N runs N tables instead of 6.
TEST_P(RecordViewTest, EveryPlanShowsTheFilteredFullScan) {
  const char* env = std::getenv("RECORD_VIEW_SEEDS");
  // std::atoi returns 0 for text it can't read, which runs no tables.
  const int seeds = env != nullptr ? std::atoi(env) : 6;
  for (int seed = 1; seed <= seeds; ++seed) {
    ItemsTable items(GetParam());
    std::mt19937 rng(static_cast<uint32_t>(seed));
    // 20 to 219 rows; values come from a spread of 3 to 42.
    const int rows = 20 + static_cast<int>(rng() % 200);
    const int spread = 3 + static_cast<int>(rng() % 40);
    for (int i = 0; i < rows; ++i) {
      // v runs 0..spread; 0 becomes NULL and the rest shift down by one, so with spread 5 the
      // values are NULL and 0..4.
      const int v = static_cast<int>(rng() % static_cast<uint32_t>(spread + 1));
      items.Insert(v == 0 ? std::nullopt : std::optional<int32_t>(v - 1));
    }
    // Made before the queries so that the second index exists from the first query on.
    items.ById();
    for (int q = 0; q < 25; ++q) {
      std::vector<ValueComparisons::Node> nodes;
      const int n = static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) {
        // Up to three nodes with random ops; constants run from -1 to spread, one past each end of
        // the values 0..spread-1, so some comparisons match nothing or everything.
        nodes.push_back({static_cast<ValueComparisons::Op>(rng() % 7),
                         static_cast<int32_t>(rng() % static_cast<uint32_t>(spread + 2)) - 1});
      }
      ValueComparisons comparisons(items.Table(), items.ByValue(), nodes);
      ViewCase c;
      // 0 is physical order, 1 is ByValue, 2 is ById.
      const int order = static_cast<int>(rng() % 3);
      c.by_index = order == 1;
      c.by_id = order == 2;
      c.comparisons = n > 0 ? &comparisons : nullptr;
      // Bounds are drawn only for index order, within the values 0..spread-1.
      if (c.by_index && rng() % 2 == 0) {
        c.start =
            std::optional<int32_t>(static_cast<int32_t>(rng() % static_cast<uint32_t>(spread)));
        c.start_exclusive = rng() % 2 == 0;
      }
      if (c.by_index && rng() % 2 == 0) {
        c.end = std::optional<int32_t>(static_cast<int32_t>(rng() % static_cast<uint32_t>(spread)));
        c.end_exclusive = rng() % 2 == 0;
      }
      c.distinct = c.by_index && rng() % 3 == 0;
      const std::string name = "seed " + std::to_string(seed) + " query " + std::to_string(q) +
                               ": " + comparisons.Text() + (c.by_index ? " by value" : "") +
                               (c.by_id ? " by id" : "") + (c.distinct ? " distinct" : "");
      // c.name points into name, which lives until the end of this iteration, past every use.
      c.name = name.c_str();
      SetView(items, c, nullptr);
      CheckView(items, c, Expected(items, c));
      // Stops at the first failing query, whose name the trace reports.
      if (HasFailure()) return;
      // Locate over the same view: the first row of the view that the comparisons accept.
      if (n > 0) {
        // The view without the SQL filter, with the comparisons given to Locate instead; it must
        // find a row exactly when the filtered view has one, and unless DISTINCT, the first of
        // them.
        ViewCase plain = c;
        plain.comparisons = nullptr;
        SetView(items, plain, nullptr);
        const std::vector<Row> expected = Expected(items, c);
        const bool found = items.Table()->Locate(items.Cursor(), &comparisons);
        EXPECT_EQ(found, !expected.empty()) << name;
        if (found && !expected.empty() && !c.distinct) {
          EXPECT_EQ(Show({{items.Cursor()->RecordID(),
                           items.Value(items.Cursor()->CurrentRecordBuffer().data())}}),
                    Show({expected.front()}))
              << name;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordViewTest, ::testing::Values(Kind::kDisk, Kind::kMemory),
                         [](const auto& info) {
                           // Names the instances Disk and Memory in test output.
                           return info.param == Kind::kDisk ? std::string("Disk")
                                                            : std::string("Memory");
                         });

}  // namespace
}  // namespace engine
