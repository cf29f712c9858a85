/*
 * Builds and drives a disk database for the table-data tests. A constructor creates the database
 * file once through a DiskDatabaseData. Connect() then opens a DiskDatabase on that path with one
 * session, and the table helpers reach tables through Table() and cursors on that session. The
 * static row helpers work on memory record buffers laid out by a table's field manager: they mark
 * fields NULL or set through SetRecordFieldNull and keep integers little-endian at each field's
 * memory offset. State() and CheckClean() read back what the connected database holds, so
 * Connect() must come first.
 */
#include "support/table_data_env.h"

#include <stdexcept>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/storage/database_check.h"
#include "engine/storage/row_iterator.h"

namespace engine::testing {

namespace {

// Appends a field to the definitions with the given type. `size` matters only for sized types such
// as the 40-character Name and is 0 otherwise. No object ID is set here.
FieldDef* AddFieldDef(FieldDefs& defs, const std::string& name, AdvancedFieldType type,
                      int32_t size = 0) {
  FieldDef* def = defs.AddCreated();
  def->SetName(name);
  def->SetFieldDefDataType(type, size);
  return def;
}

}  // namespace

void DefineIndex(IndexDef* def, const std::string& name, const std::string& field, bool unique,
                 bool primary) {
  def->SetName(name);
  def->AssignByNames({field}, {"ASC"}, {"CASE"});
  // A primary index is always made unique, whatever `unique` says.
  def->SetUnique(unique || primary);
  def->SetPrimary(primary);
}

// Field numbers follow the order of addition: 0 Id, 1 Value, 2 Name, 3 Notes. Insert, Values and
// IndexValues rely on 1 being Value and 2 being Name.
void DefineItems(TableDefinition* def, bool with_memo, bool unique_value) {
  AddFieldDef(def->fields, "Id", aftAutoInc);
  AddFieldDef(def->fields, "Value", aftInteger);
  AddFieldDef(def->fields, "Name", aftString, 40);
  if (with_memo) AddFieldDef(def->fields, "Notes", aftMemo);
  DefineIndex(def->indexes.AddCreated(), "ByValue", "Value", unique_value, false);
}

// `mem` is declared before `faults` in the class, so it is built first and mem.get() is valid
// here.
TableDataEnv::TableDataEnv(int32_t max_sessions, uint16_t page_size)
    : faults(mem.get()), path("/tables.abs"), max_sessions_(max_sessions) {
  // The file is created in the constructor, so every later Connect() opens an existing database.
  // The creator object goes out of scope right after.
  DiskDatabaseData creator(path, &faults);
  creator.SetPageSize(page_size);
  creator.SetMaxSessionCount(max_sessions_);
  creator.CreateDatabase();
}

TableDataEnv::TableDataEnv(const std::string& file, int32_t max_sessions, uint16_t page_size)
    : faults(Env::Default()), path(file), max_sessions_(max_sessions) {
  DiskDatabaseData creator(path, &faults);
  creator.SetPageSize(page_size);
  creator.SetMaxSessionCount(max_sessions_);
  creator.CreateDatabase();
}

// A destructor must not throw, so any exception from closing the sessions is swallowed. An env
// that never connected has nothing to close.
TableDataEnv::~TableDataEnv() {
  if (db != nullptr) {
    try {
      Disconnect();
    } catch (const std::exception&) {
    }
  }
}

// The mode is remembered for Reconnect(). The file is made multi-user before the session connects,
// and the new session id replaces `session`.
void TableDataEnv::Connect(bool multi_user) {
  multi_user_ = multi_user;
  db = std::make_unique<DiskDatabase>(path, &faults);
  db->File().SetMultiUser(multi_user);
  session = db->ConnectSession(multi_user, false);
}

void TableDataEnv::Disconnect() {
  if (db == nullptr) return;
  // The loop walks a copy of the session list, so it does not iterate the list that
  // DisconnectSession changes.
  for (const int32_t s : std::vector<int32_t>(db->SessionList())) db->DisconnectSession(s);
  db.reset();
}

void TableDataEnv::Create(const std::string& name, const TableDefinition& def) {
  // A short-lived cursor on the env's session names the table for CreateTable. Refusals such as an
  // existing name surface as exceptions.
  TableCursor cursor(session, name);
  Table(name)->CreateTable(&cursor, def.fields, def.constraints, def.indexes);
}

std::unique_ptr<TableCursor> TableDataEnv::OpenCursor(const std::string& name, bool exclusive,
                                                      int32_t cursor_session) {
  // A negative cursor_session (the default -1) means the env's own session. If the open raises,
  // because the table is missing or the lock is refused, no cursor is returned.
  auto cursor = std::make_unique<TableCursor>(cursor_session < 0 ? session : cursor_session, name);
  cursor->SetExclusive(exclusive);
  Table(name)->OpenTable(cursor.get());
  return cursor;
}

// The table's field manager must already exist, so the table must be open or created. Every byte
// starts at 0 and every field is flagged NULL, so Set* calls mark only the fields they fill.
std::vector<uint8_t> TableDataEnv::NewRow(DiskTableData* table) {
  BaseFieldManager* fields = table->FieldManager();
  std::vector<uint8_t> row(static_cast<size_t>(fields->GetMemoryRecordBufferSize()), 0);
  for (int i = 0; i < fields->FieldCount(); ++i) SetRecordFieldNull(row.data(), i, true);
  return row;
}

void TableDataEnv::SetInt32(DiskTableData* table, std::vector<uint8_t>& row, int field_no,
                            int32_t v) {
  // Writes 4 bytes little-endian at the field's memory offset, then clears its NULL flag. field_no
  // is not checked to hold a 32-bit integer.
  StoreLE<int32_t>(row.data() + table->FieldManager()->FieldDefs().GetDef(field_no)->MemoryOffset(),
                   v);
  SetRecordFieldNull(row.data(), field_no, false);
}

int32_t TableDataEnv::GetInt32(DiskTableData* table, const std::vector<uint8_t>& row,
                               int field_no) {
  // Reads the raw bytes whatever the NULL flag says, so a NULL field of a NewRow buffer reads as
  // 0.
  return LoadLE<int32_t>(row.data() +
                         table->FieldManager()->FieldDefs().GetDef(field_no)->MemoryOffset());
}

void TableDataEnv::SetString(DiskTableData* table, std::vector<uint8_t>& row, int field_no,
                             const std::string& v) {
  const FieldDef* def = table->FieldManager()->FieldDefs().GetDef(field_no);
  uint8_t* p = row.data() + def->MemoryOffset();
  // The field's whole memory area is zeroed first, so a shorter string leaves no old bytes. `v`
  // must fit in MemoryDataSize bytes, because v.size() bytes are copied.
  std::fill(p, p + def->MemoryDataSize(), 0);
  std::copy(v.begin(), v.end(), p);
  SetRecordFieldNull(row.data(), field_no, false);
}

void TableDataEnv::Insert(DiskTableData* table, TableCursor* cursor, int32_t value) {
  // As a cursor posts: the counters as the last writer left them, then the row's Id.
  table->LoadMostUpdated(cursor->SessionID());
  // Value goes to field 1 and Name to field 2: value 7 gives "row 7". Id (field 0) stays NULL
  // until the auto-increment fills it from the cursor's sequence values.
  std::vector<uint8_t> row = NewRow(table);
  SetInt32(table, row, 1, value);
  SetString(table, row, 2, "row " + std::to_string(value));
  table->FieldManager()->ApplyAutoincsToRecordBuffer(cursor->SequenceValues(), row.data());
  // The row reaches InsertRecord through the cursor's edit buffer.
  cursor->EditRecordBuffer() = row;
  table->InsertRecord(cursor);
}

std::vector<int32_t> TableDataEnv::Values(DiskTableData* table, TableCursor* cursor) {
  std::vector<int32_t> values;
  // SetPosition(true, false) puts the cursor at the first position, so the first grmNext yields
  // the first row. The loop ends at the first result other than grrOK.
  cursor->SetPosition(true, false);
  while (table->GetRecordBuffer(cursor, grmNext) == grrOK) {
    values.push_back(GetInt32(table, cursor->CurrentRecordBuffer(), 1));
  }
  return values;
}

std::vector<int32_t> TableDataEnv::IndexValues(DiskTableData* table, int32_t session,
                                               int32_t index_id) {
  std::vector<int32_t> values;
  // Offset of field 1 (Value), read straight from each record the iterator yields.
  const int32_t offset = table->FieldManager()->FieldDefs().GetDef(1)->MemoryOffset();
  std::unique_ptr<RowIterator> it = table->NewRowIterator(session, index_id);
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    values.push_back(LoadLE<int32_t>(it->Record() + offset));
  }
  // An iterator that stopped on an error, rather than at the end, raises an EngineException
  // instead of returning a short list.
  if (!it->status().ok()) throw EngineException(it->status().code(), it->status().message());
  return values;
}

// Each table is opened so its managers are loaded, summed up in one line such as "Items: Id Value
// Name index ByValue rows 3 read 3", then closed. "rows" is the stored count and "read" the rows a
// scan reaches, so a mismatch shows in comparisons.
DatabaseState TableDataEnv::State() {
  DatabaseState state;
  state.tables = db->GetTablesList();
  for (const std::string& name : state.tables) {
    auto cursor = OpenCursor(name);
    DiskTableData* table = Table(name);
    std::string line = name + ":";
    const FieldDefs& fields = table->FieldManager()->FieldDefs();
    for (int i = 0; i < fields.Count(); ++i) line += " " + fields.GetDef(i)->Name();
    const IndexDefs& indexes = table->IndexManager()->IndexDefs();
    for (int i = 0; i < indexes.Count(); ++i) line += " index " + indexes.GetIndexDef(i)->Name();
    line += " rows " + std::to_string(table->GetRecordCount(session));
    line += " read " + std::to_string(Values(table, cursor.get()).size());
    table->CloseTable(cursor.get());
    state.contents.push_back(line);
  }
  DiskPageManager* pm = db->GetDiskPageManager();
  DatabaseFreeSpaceManager* fsm = pm->FreeSpaceManager();
  const int32_t count = pm->GetPageCount();
  // Used pages are those the free-space map marks in use, system pages left out.
  for (int32_t n = 0; n < count; ++n) {
    if (!fsm->IsSystemPage(n) && fsm->GetPageUsageFromPFS(n)) state.used_pages.push_back(n);
  }
  return state;
}

// Each finding becomes one line of numeric kind, kind name and message. `text` is cleared first,
// so it holds only this check's findings.
bool TableDataEnv::CheckClean(std::string* text) {
  const DatabaseCheckReport report = CheckDatabase(db->File(), session);
  text->clear();
  for (const CheckFinding& f : report.findings) {
    *text += std::to_string(f.kind) + " " + CheckKindName(f.kind) + ": " + f.message + "\n";
  }
  return report.Clean();
}

}  // namespace engine::testing
