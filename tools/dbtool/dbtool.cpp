// dbtool: command-line maintenance of database files.
//
// The commands are the rows of kCommands below: each names itself, its one-line usage, its help
// text and the function that declares its options and runs it. The usage text shown after a bad
// command line and `dbtool --help` are both produced from that table. `dbtool --help` lists the
// commands, `dbtool <command> --help` shows one command's options.
//
// Exit codes: 0 success, 1 the engine refused (message on stderr) or `check` found damage, 2 bad
// command line (the parser's message, naming the bad option or argument, and the usage text on
// stderr).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/crypto/buffer_encryption.h"
#include "engine/front/database.h"
#include "engine/front/repair_database.h"
#include "engine/pager/db_header.h"
#include "engine/pager/disk_database_data.h"
#include "engine/pager/page.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"
#include "engine/platform/scope_guard.h"
#include "engine/sql/expression.h"
#include "engine/sql/table_row_condition.h"
#include "engine/storage/storage.h"
#include "engine/types/stream.h"
#include "tools/dbtool/csv_reader.h"
#include "tools/dbtool/csv_transfer.h"

namespace {

using engine::DiskDatabaseData;

// Shown after a bad command line; one line per command of kCommands.
std::string UsageText();

constexpr int kBadCommandLine = 2;
constexpr int kEngineRefused = 1;

// A database file opened the way applications open it: through a Database component (silent:
// no dialog, no repair on the way), single-user, read-only unless the command writes. A file
// that needs repair opens all the same; unless the command is the repair, stderr says so and
// names the command that repairs it (or, for a file of an old format, that it is not converted).
class ToolDatabase {
 public:
  ToolDatabase(const std::string& file, const std::string& password, bool read_only,
               bool repairing = false) {
    db_.SetDatabaseName("DBTOOL");
    db_.SetDatabaseFileName(file);
    db_.SetPassword(password);
    db_.SetReadOnly(read_only);
    db_.SetSilentMode(true);
    db_.Open();
    if (db_.Handle()->RepairNeeded() && !repairing) {
      const double version = File().PageManager()->GetDBHeader().version;
      if (version < engine::kMinCurrentVersion) {
        std::fprintf(stderr,
                     "dbtool: %s is of an old format (version %.2f), which this engine reads "
                     "but does not convert\n",
                     file.c_str(), version);
      } else {
        std::fprintf(stderr,
                     "dbtool: %s was not closed correctly and needs repair: run 'dbtool check "
                     "--repair %s'\n",
                     file.c_str(), file.c_str());
      }
    }
  }
  engine::DiskDatabase& Disk() const { return *db_.LocalHandle()->Disk(); }
  DiskDatabaseData& File() const { return Disk().File(); }
  int32_t Session() const { return db_.Handle()->SessionID(); }

 private:
  engine::Database db_;
};

struct CreateOptions {
  std::string file;
  long page_size = engine::kDefaultPageSize;
  long extent = engine::kDefaultPageCountInExtent;
  long connections = engine::kDefaultMaxSessionCount;
  std::string password;
  long cipher = engine::craRijndael_128;
  bool has_password = false;
  bool force = false;
};

struct InfoOptions {
  std::string file;
  std::string password;
  bool repair = false;
};

struct DumpOptions {
  std::string file;
  std::string table;
  std::string password;
  long limit = -1;
  // The view: rows in the order of `index`, restricted by `where`, a key range on the index's
  // leading columns (values separated by ',') and DISTINCT on its first `distinct` columns.
  std::string index;
  std::string where;
  std::string range_start;
  std::string range_end;
  int distinct = 0;
  bool explain = false;
};

struct LocateOptions {
  std::string file;
  std::string table;
  std::string expression;
  std::string index;
  std::string password;
};

struct ImportCommand {
  std::string file;
  std::string table;
  std::string csv_file;
  std::string columns;
  std::string primary_key;
  std::string delimiter = ",";
  std::string password;
  bool append = false;
  bool no_sync = false;
};

struct ExportCommand {
  std::string file;
  std::string table;
  std::string output;
  std::string password;
};

struct EvalOptions {
  std::string expression;
  std::vector<std::string> params;
  std::string locale = "da_DK";
};

int Create(const CreateOptions& options) {
  // Creating replaces whatever the path names; a database there would be lost without a word.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(options.file, ec);
  if (!options.force && std::filesystem::exists(status)) {
    std::fprintf(stderr,
                 "dbtool: %s already exists; it is left as it is (give --force to replace it "
                 "with a new, empty database)\n",
                 options.file.c_str());
    return kEngineRefused;
  }
  engine::Password password;
  if (options.has_password) {
    password.password = options.password;
    password.crypto_algorithm = static_cast<engine::CryptoAlgorithm>(options.cipher);
  }
  DiskDatabaseData data(options.file);
  data.SetPageSize(static_cast<uint16_t>(options.page_size));
  data.SetPageCountInExtent(static_cast<uint16_t>(options.extent));
  data.SetMaxSessionCount(static_cast<int32_t>(options.connections));
  data.SetPassword(password);
  data.CreateDatabase();
  std::printf("Created %s\n", options.file.c_str());
  return 0;
}

int Info(const InfoOptions& options) {
  engine::Password password;
  password.password = options.password;

  // A read-only opening takes no connection slot and changes nothing in the file.
  ToolDatabase tool(options.file, options.password, /*read_only=*/true);
  DiskDatabaseData& data = tool.File();
  engine::DiskPageManager* pm = data.PageManager();
  const engine::DBHeader& h = pm->GetDBHeader();

  std::printf("File: %s\n", options.file.c_str());
  std::printf("HeaderOffset: %lld\n", static_cast<long long>(pm->File().HeaderOffset()));
  std::printf("Signature: %s\n", h.SignatureText().c_str());
  std::printf("HeaderSize: %d\n", h.header_size);
  std::printf("Version: %.2f\n", h.version);
  std::printf("PageSize: %u\n", h.page_size);
  std::printf("PageCountInExtent: %u\n", h.page_count_in_extent);
  std::printf("TotalPageCount: %d\n", h.total_page_count);
  std::printf("LastUsedPageNo: %d\n", h.last_used_page_no);
  std::printf("State: %d\n", h.state);
  std::printf("WriteChangesState: %u\n", h.write_changes_state);
  std::printf("Encrypted: %s\n", h.encrypted != 0 ? "yes" : "no");
  std::printf("RepairNeeded: %s\n", data.RepairNeeded() ? "yes" : "no");
  const uint8_t algorithm = pm->File().GetCryptoHeader().crypto_algorithm;
  std::printf("CryptoAlgorithm: %u (%s)\n", algorithm, engine::CryptoAlgorithmName(algorithm));
  std::printf("SystemDirectory: page %d\n", engine::kSystemDirectoryPageNo);
  std::printf("ActiveSessionsList: page %d (%d slots)\n",
              data.Directory()->GetFileFirstPageNo(engine::dbftActiveSessionsList),
              data.MaxSessionCount());
  std::printf("TablesList: page %d (%zu tables)\n",
              data.Directory()->GetFileFirstPageNo(engine::dbftTablesList),
              data.TableList()->Items().size());

  // Count page types from the headers on disk (map pages carry only their type).
  std::map<int, int32_t> counts;
  uint8_t header[engine::kPageHeaderSize];
  for (int32_t page_no = 0; page_no < h.total_page_count; ++page_no) {
    pm->File().ReadPageRegion(header, page_no, engine::kPageHeaderSize, 0);
    ++counts[engine::DiskPageHeader::Read(header).page_type];
  }
  std::printf("Pages by type:\n");
  for (const auto& [type, count] : counts) {
    const std::string name = type <= engine::kMaxPageType
                                 ? engine::PageTypeName(type)
                                 : "Unknown Page Type: (" + std::to_string(type) + ")";
    std::printf("  %2d %-26s %d\n", type, name.c_str(), count);
  }
  return 0;
}

void PrintReport(const engine::DatabaseCheckReport& report) {
  for (const engine::CheckFinding& f : report.findings) {
    std::printf("%d %s: %s\n", f.kind, engine::CheckKindName(f.kind), f.message.c_str());
  }
  // What other processes are doing is not damage: the committed state is what was checked.
  if (report.other_connections > 0 || report.uncommitted_pages > 0) {
    std::printf(
        "In use by other processes (%d connection slots held): %lld pages their "
        "transactions allocated and have not committed are not counted\n",
        report.other_connections, static_cast<long long>(report.uncommitted_pages));
  }
  if (report.abandoned_pages > 0) {
    std::printf(
        "%lld pages allocated by sessions that ended without committing go back to the "
        "free-space maps with the next writer\n",
        static_cast<long long>(report.abandoned_pages));
  }
  std::printf("%d pages, %d tables, %zu problems\n", report.page_count, report.table_count,
              report.findings.size());
}

// Checks the whole file and prints one line per finding and a summary. Damage found exits with 1
// like an engine refusal. Without --repair the file is opened read-only and not changed (an
// interrupted commit's journal is then left for the next writer, and the file reports
// RepairNeeded); with --repair it is opened for writing, which first rolls back an interrupted
// commit and gives back the uncommitted allocations of sessions that died, then pages nothing
// reaches are returned to the free-space maps and, once the file checks clean, the header's
// repair-needed mark is cleared.
int Check(const InfoOptions& options) {
  engine::Password password;
  password.password = options.password;
  if (options.repair) {
    // The repair of a database that was not closed correctly, with the file to itself (refused
    // while another process has it open): an interrupted commit rolled back, dead sessions'
    // pages and leaked pages given back, the repair-needed mark cleared. Damage of other kinds
    // is not repaired: the check below reports it and refuses the leaked-page repair.
    try {
      std::printf("%s", engine::RepairDatabase(options.file, password).c_str());
    } catch (const engine::EngineException& e) {
      if (e.NativeError() != engine::front_error::kRepairDamaged) throw;
    }
  }
  ToolDatabase tool(options.file, options.password, /*read_only=*/!options.repair,
                    /*repairing=*/options.repair);
  DiskDatabaseData& data = tool.File();
  const int32_t session = tool.Session();
  if (options.repair && data.ReadOnly()) {
    // Opened read-only although writing was asked for: the file says why.
    data.PageManager()->File().CheckWritable();
  }
  engine::DatabaseCheckReport report = engine::CheckDatabase(data, session);
  PrintReport(report);
  if (options.repair && !report.Clean()) {
    const bool marked = report.Has(engine::kCheckRepairNeeded);
    const std::vector<int32_t> returned = engine::ReturnLeakedPages(data, session, report);
    if (!returned.empty() || !marked) {
      std::printf("Returned %zu leaked pages to the free-space maps\n", returned.size());
    }
    report = engine::CheckDatabase(data, session);
    // The repair-needed mark goes only once the file checks clean but for it (a commit that
    // returned pages has already cleared it).
    if (report.Has(engine::kCheckRepairNeeded) && report.findings.size() == 1) {
      engine::ClearRepairNeeded(data, report);
      report = engine::CheckDatabase(data, session);
    }
    if (marked && !report.Has(engine::kCheckRepairNeeded)) {
      std::printf("Cleared the repair-needed mark of the header\n");
    }
    PrintReport(report);
  }
  return report.Clean() ? 0 : kEngineRefused;
}

// A parameter value from the command line: an integer, a decimal number with '.', or text.
void SetParamValue(engine::SQLParam* param, const std::string& text) {
  int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) {
    if (i >= INT32_MIN && i <= INT32_MAX) {
      param->SetAsInteger(static_cast<int32_t>(i));
    } else {
      param->SetAsInt64(i);
    }
    return;
  }
  double d = 0;
  auto [q, ec2] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec2 == std::errc() && q == text.data() + text.size() && !text.empty()) {
    param->SetAsDouble(d);
    return;
  }
  param->Clear(engine::bftWideVarchar);
  param->SetAsUtf8String(text);
  param->TryToReduceWideStringToAnsiString();
}

std::string ValueText(const engine::Variant& v) {
  if (v.IsNull()) return "NULL";
  if (v.IsBlobDataType() && v.DataType() == engine::bftBlob) {
    // BLOB bytes as hexadecimal (the holder keeps a terminating zero).
    std::string out;
    char buf[3];
    for (int32_t i = 0; i + 1 < v.DataSize(); ++i) {
      std::snprintf(buf, sizeof buf, "%02X", v.PData()[i]);
      out += buf;
    }
    return out;
  }
  return v.AsUtf8String();
}

// A database opened read-only for the table commands (no connection slot, nothing written).
struct ReadOnlyDatabase {
  ReadOnlyDatabase(const std::string& file, const std::string& password)
      : tool(file, password, /*read_only=*/true), db(tool.Disk()), session(tool.Session()) {}
  engine::TableData* Table(const std::string& name) { return db.FindOrCreateTableData(name); }
  ToolDatabase tool;
  engine::DiskDatabase& db;
  int32_t session = -1;
};

// Backslash escapes for the characters that would break a dump line or its columns: tab, line
// feed, carriage return and the backslash itself by name, other control characters as \xHH.
std::string EscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// At most this many bytes of a binary BLOB are shown, in hexadecimal.
constexpr size_t kBlobHexPrefix = 32;

// The value of a BLOB field as text: memo text converted to UTF-8, wide memo text from UTF-16LE,
// and binary values as their size and the hexadecimal of their first kBlobHexPrefix bytes
// ("(BLOB 3 bytes) 0A0B0C", "..." after a cut prefix). The row's cache entry is released again.
std::string BlobText(engine::TableData* table, int32_t session, engine::BaseFieldType type,
                     int field_no, uint8_t* row) {
  const std::vector<uint8_t> value = dbtool::ReadBlobValue(table, session, field_no, row);
  if (type == engine::bftClob) {
    return EscapeText(engine::locale::AnsiToUtf8(
        std::string_view(reinterpret_cast<const char*>(value.data()), value.size())));
  }
  if (type == engine::bftWideClob) {
    std::u16string wide(value.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
      wide[i] = static_cast<char16_t>(value[2 * i] | (value[2 * i + 1] << 8));
    }
    return EscapeText(engine::locale::WideToUtf8(wide));
  }
  std::string out = "(BLOB " + std::to_string(value.size()) + " bytes)";
  if (!value.empty()) out += ' ';
  char buf[3];
  for (size_t i = 0; i < value.size() && i < kBlobHexPrefix; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", value[i]);
    out += buf;
  }
  if (value.size() > kBlobHexPrefix) out += "...";
  return out;
}

// The text of one field of a memory record: NULL, the BLOB text above, else its value; text is
// escaped so that the row stays one line.
std::string FieldText(engine::TableData* table, int32_t session, const engine::FieldDef& field,
                      int field_no, uint8_t* row) {
  if (engine::IsRecordFieldNull(row, field_no)) return "NULL";
  const engine::BaseFieldType type = field.BaseFieldType();
  if (engine::IsBlobDataType(type)) return BlobText(table, session, type, field_no, row);
  const uint8_t* data = row + field.MemoryOffset();
  const int32_t size = field.MemoryDataSize();
  engine::Variant v;
  if (engine::IsStringDataType(type)) {
    // The stored string ends at its terminator or at the field's end; the holder wants one.
    const int unit = engine::IsWideStringDataType(type) ? 2 : 1;
    int32_t length = 0;
    while (length + unit <= size && !(data[length] == 0 && (unit == 1 || data[length + 1] == 0))) {
      length += unit;
    }
    std::vector<uint8_t> text(data, data + length);
    text.resize(static_cast<size_t>(length + unit), 0);
    v.SetData(text.data(), static_cast<int32_t>(text.size()), type, true);
  } else {
    v.SetData(data, size, type, true);
  }
  return EscapeText(ValueText(v));
}

// One line per table of the list: name, rows, fields, indexes and record pages.
int Tables(const InfoOptions& options) {
  ReadOnlyDatabase data(options.file, options.password);
  std::printf("Name\tRows\tFields\tIndexes\tPages\n");
  for (const std::string& name : data.db.GetTablesList()) {
    engine::TableData* table = data.Table(name);
    engine::TableCursor cursor(data.session, name);
    table->OpenTable(&cursor);
    std::set<int32_t> pages;
    {
      std::unique_ptr<engine::RowIterator> it = table->NewRowIterator(data.session);
      for (it->SeekToFirst(); it->Valid(); it->Next()) pages.insert(it->RecordID().page_no);
      dbtool::RaiseIfFailed(it->status());
    }
    std::printf("%s\t%lld\t%d\t%d\t%zu\n", name.c_str(),
                static_cast<long long>(table->GetRecordCount(data.session)),
                table->FieldManager()->FieldCount(), table->IndexManager()->IndexDefs().Count(),
                pages.size());
    table->CloseTable(&cursor);
  }
  return 0;
}

// The rows of a table as text, one line each (fields separated by tabs, a header line of field
// names first), in primary-key order when the table has a primary index, else as stored. Memo
// fields print as text, binary BLOBs as their size and a hexadecimal prefix; tabs, line breaks,
// backslashes and other control characters in values are escaped. With a view (an index, a
// condition, a key range or DISTINCT) the rows are the view's, in its order; --explain prints
// the plan of the view's walk instead of the rows.
void PrintHeader(const engine::FieldDefs& fields) {
  std::string header;
  for (int i = 0; i < fields.Count(); ++i) header += (i ? "\t" : "") + fields.GetDef(i)->Name();
  std::printf("%s\n", header.c_str());
}

void PrintRow(engine::TableData* table, int32_t session, uint8_t* row) {
  const engine::FieldDefs& fields = table->FieldManager()->FieldDefs();
  std::string line;
  for (int i = 0; i < fields.Count(); ++i) {
    line += (i ? "\t" : "") + FieldText(table, session, *fields.GetDef(i), i, row);
  }
  std::printf("%s\n", line.c_str());
}

// The index named `name` of the open table ("Index '%s' not found" when it has none).
int32_t IndexNamed(engine::TableData* table, const std::string& name) {
  const engine::IndexDef* def = table->IndexManager()->IndexDefs().GetIndexDefByName(name);
  if (def == nullptr) {
    throw engine::EngineException(engine::table_error::kIndexNotFound, "Index '%s' not found",
                                  {name});
  }
  return def->ObjectID();
}

// A key record of the index's leading columns from values separated by ','; returns how many.
int32_t KeyFromText(engine::TableData* table, int32_t index_id,
                    engine::TableRowCondition* writer, const std::string& text,
                    std::vector<uint8_t>* key) {
  const engine::IndexDef* def = table->IndexManager()->IndexDefs().GetIndexDefByObjectId(index_id);
  writer->InitKeyRecordBuffer(key);
  int32_t count = 0;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    const std::string value_text = text.substr(pos, comma == std::string::npos ? comma : comma - pos);
    if (count >= def->ColumnCount()) {
      throw engine::EngineException(engine::table_error::kFieldNotFound,
                                    "Field '%s' not found", {value_text});
    }
    const std::string& field = def->GetIndexColumn(count)->FieldName();
    engine::Variant value;
    if (value_text != "NULL") value.SetAsUtf8String(value_text);
    if (!writer->SetRecordValue(key->data(), field, value_text == "NULL" ? nullptr : &value)) {
      throw engine::EngineException(engine::table_error::kFieldNotFound,
                                    "Invalid key value '%s' for field '%s'", {value_text, field});
    }
    ++count;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return count;
}

int Dump(const DumpOptions& options) {
  ReadOnlyDatabase data(options.file, options.password);
  engine::TableData* table = data.Table(options.table);
  engine::TableCursor cursor(data.session, options.table);
  table->OpenTable(&cursor);
  engine::ScopeGuard close([&] { table->CloseTable(&cursor); });
  const engine::FieldDefs& fields = table->FieldManager()->FieldDefs();
  const bool view = !options.index.empty() || !options.where.empty() ||
                    !options.range_start.empty() || !options.range_end.empty() ||
                    options.distinct > 0 || options.explain;
  if (!view) {
    PrintHeader(fields);
    if (options.limit != 0) {
      // A row is copied out of the iterator: reading its BLOBs links cache entries into it.
      std::vector<uint8_t> row;
      const size_t row_size =
          static_cast<size_t>(table->FieldManager()->GetMemoryRecordBufferSize());
      long printed = 0;
      std::unique_ptr<engine::RowIterator> it =
          dbtool::NewPrimaryOrderIterator(table, data.session);
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        row.assign(it->Record(), it->Record() + row_size);
        PrintRow(table, data.session, row.data());
        if (++printed == options.limit) break;
      }
      dbtool::RaiseIfFailed(it->status());
    }
    return 0;
  }
  engine::TableRowCondition where(&fields, options.table);
  engine::ViewState& state = cursor.View();
  if (!options.index.empty()) cursor.SetIndexID(IndexNamed(table, options.index));
  if ((!options.range_start.empty() || !options.range_end.empty() || options.distinct > 0) &&
      cursor.IndexID() == -1) {
    throw engine::EngineException(engine::view_error::kNoKeySearchIndex,
                                  "No active index is set for Key search. Set Table.IndexName to "
                                  "the index on search fields.");
  }
  if (!options.where.empty()) {
    where.Parse(options.where);
    state.filter_expression = &where;
  }
  if (!options.range_start.empty()) {
    state.has_range_start = true;
    state.range_start_key_field_count = KeyFromText(table, cursor.IndexID(), &where,
                                                    options.range_start,
                                                    &state.range_start_buffer);
  }
  if (!options.range_end.empty()) {
    state.has_range_end = true;
    state.range_end_key_field_count =
        KeyFromText(table, cursor.IndexID(), &where, options.range_end, &state.range_end_buffer);
  }
  state.distinct_field_count = options.distinct;
  if (options.explain) {
    std::printf("%s", table->ExplainView(&cursor).c_str());
    return 0;
  }
  PrintHeader(fields);
  long printed = 0;
  cursor.SetPosition(true, false);
  while (options.limit != 0) {
    const engine::GetRecordResult result = table->GetRecordBuffer(&cursor, engine::grmNext);
    if (result == engine::grrEOF) break;
    if (result != engine::grrOK) {
      throw engine::EngineException(engine::btree_error::kCannotRetrieveRecord,
                                    "Cannot retrieve record");
    }
    PrintRow(table, data.session, cursor.CurrentRecordBuffer().data());
    if (++printed == options.limit) break;
  }
  return 0;
}

// The first row of the table (in the order of --index when given) for which the expression
// holds, with the header line; exits 1 when there is none.
int Locate(const LocateOptions& options) {
  ReadOnlyDatabase data(options.file, options.password);
  engine::TableData* table = data.Table(options.table);
  engine::TableCursor cursor(data.session, options.table);
  table->OpenTable(&cursor);
  engine::ScopeGuard close([&] { table->CloseTable(&cursor); });
  if (!options.index.empty()) cursor.SetIndexID(IndexNamed(table, options.index));
  engine::TableRowCondition search(&table->FieldManager()->FieldDefs(), options.table);
  search.Parse(options.expression);
  if (!table->Locate(&cursor, &search)) {
    std::fprintf(stderr, "dbtool: no row matches\n");
    return 1;
  }
  PrintHeader(table->FieldManager()->FieldDefs());
  PrintRow(table, data.session, cursor.CurrentRecordBuffer().data());
  return 0;
}

// Progress of a long import or export on standard error while it is a terminal: rows done, rows
// per second and the time left, redrawn in place at most five times a second.
class ProgressLine {
 public:
  ProgressLine() : terminal_(isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}
  ~ProgressLine() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }
  void Update(int64_t rows, double fraction) {
    if (!terminal_) return;
    const Clock::time_point now = Clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    const double seconds = Seconds();
    const double rate = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
    std::string left = "?";
    if (fraction > 0.001) {
      left =
          std::to_string(static_cast<long long>(seconds * (1 - fraction) / fraction + 0.5)) + " s";
    }
    std::fprintf(stderr, "\r\033[K%lld rows, %.0f rows/s, %s left", static_cast<long long>(rows),
                 rate, left.c_str());
    std::fflush(stderr);
  }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  dbtool::ProgressFunction Function() {
    return [this](int64_t rows, double fraction) { Update(rows, fraction); };
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool terminal_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point last_;
};

std::string RateText(int64_t rows, double seconds) {
  char text[96];
  std::snprintf(text, sizeof text, "in %.2f s (%.0f rows/s)", seconds,
                seconds > 0 ? static_cast<double>(rows) / seconds : 0.0);
  return text;
}

// Reads a CSV file into a new table (or, with --append, an existing one), all or nothing.
int Import(const ImportCommand& command) {
  dbtool::ImportOptions options;
  options.database = command.file;
  options.table = command.table;
  options.csv_file = command.csv_file;
  options.append = command.append;
  options.password = command.password;
  options.sync = !command.no_sync;
  options.delimiter =
      command.delimiter == "\\t" || command.delimiter == "tab" ? '\t' : command.delimiter[0];
  if (!command.append) options.columns = dbtool::ParseColumnList(command.columns);
  size_t from = 0;
  while (!command.primary_key.empty() && from <= command.primary_key.size()) {
    const size_t comma = std::min(command.primary_key.find(',', from), command.primary_key.size());
    std::string name = command.primary_key.substr(from, comma - from);
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    options.primary_key.push_back(name);
    from = comma + 1;
  }
  ProgressLine progress;
  options.progress = progress.Function();
  const int64_t rows = dbtool::ImportCsv(options);
  const double seconds = progress.Seconds();
  std::printf("Imported %lld rows into %s %s\n", static_cast<long long>(rows),
              command.table.c_str(), RateText(rows, seconds).c_str());
  return 0;
}

// Writes a table as CSV to a file or to standard output (the summary then goes to standard
// error).
int Export(const ExportCommand& command) {
  dbtool::ExportOptions options;
  options.database = command.file;
  options.table = command.table;
  options.output = command.output;
  options.password = command.password;
  ProgressLine progress;
  options.progress = progress.Function();
  const int64_t rows = dbtool::ExportCsv(options);
  const double seconds = progress.Seconds();
  std::fprintf(command.output.empty() ? stderr : stdout, "Exported %lld rows of %s %s\n",
               static_cast<long long>(rows), command.table.c_str(),
               RateText(rows, seconds).c_str());
  return 0;
}

// Parses one expression over no row: a value expression, or, when that does not take every
// token, a condition.
int Eval(const EvalOptions& options) {
  engine::locale::ScopedLocale locale(options.locale);
  engine::SQLParams params;
  for (const std::string& assignment : options.params) {
    size_t eq = assignment.find('=');
    engine::SQLParam* param = params.AddCreated();
    param->SetName(assignment.substr(0, eq));
    SetParamValue(param, assignment.substr(eq + 1));
  }
  engine::Lexer lexer(options.expression, &params, false);
  if (lexer.NumCommands() == 0)
    throw engine::EngineException(engine::sql_error::kBlankCommand, "Blank SQL command");
  lexer.GetNextCommand();
  const int32_t token_count = lexer.Commands()[0].NumTokens();
  engine::Expression e;
  bool whole = false;
  try {
    e.ParseForValueExpression(&lexer);
    whole = !e.IsEmpty() && lexer.GetCurrentTokenNo() == token_count;
  } catch (const engine::EngineException&) {
    whole = false;
  }
  if (!whole) {
    lexer.SetCurrentTokenNo(0);
    e.ParseForBooleanExpression(&lexer);
  }
  engine::Token left;
  if (lexer.GetCurrentToken(&left) || lexer.NumCommands() > 1) {
    if (left.token_type == engine::tktNone) {
      lexer.GetNextCommand();
      lexer.SetCurrentTokenNo(0, &left);
    }
    throw engine::EngineException(engine::sql_error::kUnexpectedToken,
                                  "Unexpected token '%s' found at line %d, column %d",
                                  {left.text, left.line_num, left.column_num});
  }
  e.AssignRowSource(nullptr);
  e.Init();
  const engine::Variant* value = e.GetValue(true);
  engine::AdvancedFieldType type;
  try {
    type = e.GetDataType();
  } catch (const engine::EngineException&) {
    type = engine::BaseToAdvancedFieldType(value->DataType());
  }
  std::printf("%s\t%s\n", engine::AdvancedFieldTypeToSQLName(type).c_str(),
              ValueText(*value).c_str());
  return 0;
}

// Runs a command that opens `file` read-only. Such an opening cannot roll back a commit a crash
// interrupted; the refusal then names the command that can.
int RunReadOnly(const std::string& file, const std::function<int()>& run) {
  try {
    return run();
  } catch (const engine::EngineException& e) {
    if (e.NativeError() != engine::journal_error::kReadOnlyRecovery) throw;
    std::fprintf(stderr, "dbtool: %s\n", e.what());
    std::fprintf(stderr,
                 "dbtool: 'dbtool check --repair %s' rolls the interrupted commit back (as "
                 "does any command that writes the file: import, export)\n",
                 file.c_str());
    return kEngineRefused;
  }
}

// A non-empty text.
CLI::Validator NonEmpty() {
  return CLI::Validator(
      [](const std::string& value) {
        return value.empty() ? std::string("must not be empty") : std::string();
      },
      "TEXT", "non-empty");
}

// Runs a parsed command; returns its exit code.
using CommandRunner = std::function<int()>;

CommandRunner DefineCreate(CLI::App* create) {
  auto options = std::make_shared<CreateOptions>();
  create->add_option("FILE", options->file, "the database file to create")->required();
  // Pages must hold the 40-byte header, the 10-byte internal-file header and some content.
  create->add_option("--page-size", options->page_size, "page size in bytes")
      ->check(CLI::Range(64L, 65535L))
      ->capture_default_str();
  create->add_option("--extent", options->extent, "pages per extent")
      ->check(CLI::Range(1L, 65535L))
      ->capture_default_str();
  create->add_option("--max-connections", options->connections, "connection slots")
      ->check(CLI::Range(1L, 1000000L))
      ->capture_default_str();
  CLI::Option* password =
      create->add_option("--password", options->password, "encrypt the pages with it")
          ->check(NonEmpty());
  create
      ->add_option("--cipher", options->cipher,
                   "cipher of an encrypted database: 0-7 (craRijndael_128 ... craSquare)")
      ->check(CLI::Range(0L, static_cast<long>(engine::kCryptoAlgorithmCount - 1)))
      ->needs(password)
      ->capture_default_str();
  create->add_flag("--force", options->force,
                   "replace an existing file of that name (its content is lost); without it an "
                   "existing file is refused and left as it is");
  return [options, password] {
    options->has_password = password->count() != 0;
    return Create(*options);
  };
}

CommandRunner DefineInfo(CLI::App* info) {
  auto options = std::make_shared<InfoOptions>();
  info->add_option("FILE", options->file, "the database file; it is not changed")->required();
  info->add_option("--password", options->password, "password of an encrypted database");
  return [options] { return RunReadOnly(options->file, [&] { return Info(*options); }); };
}

CommandRunner DefineCheck(CLI::App* check) {
  auto options = std::make_shared<InfoOptions>();
  check
      ->add_option("FILE", options->file,
                   "the database file; it is not changed unless --repair is given")
      ->required();
  check->add_option("--password", options->password, "password of an encrypted database");
  check->add_flag("--repair", options->repair,
                  "open the file for writing (which rolls back an interrupted commit) and return "
                  "pages marked used that nothing reaches to the free-space maps; refused when "
                  "the file has other damage");
  return [options] {
    if (options->repair) return Check(*options);
    return RunReadOnly(options->file, [&] { return Check(*options); });
  };
}

CommandRunner DefineTables(CLI::App* tables) {
  auto options = std::make_shared<InfoOptions>();
  tables->add_option("FILE", options->file, "the database file; it is not changed")->required();
  tables->add_option("--password", options->password, "password of an encrypted database");
  return [options] { return RunReadOnly(options->file, [&] { return Tables(*options); }); };
}

CommandRunner DefineDump(CLI::App* dump) {
  auto options = std::make_shared<DumpOptions>();
  dump->add_option("FILE", options->file, "the database file; it is not changed")->required();
  dump->add_option("TABLE", options->table, "the table")->required();
  dump->add_option("--limit", options->limit, "print at most N rows")
      ->check(CLI::Range(0L, 2147483647L));
  dump->add_option("--password", options->password, "password of an encrypted database");
  dump->add_option("--index", options->index, "rows in the order of this index");
  dump->add_option("--where", options->where, "only the rows for which this condition holds");
  dump->add_option("--range-start", options->range_start,
                   "the first key of the index's range (values of its leading columns, ',' "
                   "between them)");
  dump->add_option("--range-end", options->range_end, "the last key of the index's range");
  dump->add_option("--distinct", options->distinct,
                   "only the first row of each group of equal keys on the index's first N "
                   "columns")
      ->check(CLI::NonNegativeNumber);
  dump->add_flag("--explain", options->explain,
                 "print the plan of the walk (full scan, or the index range and what is tested "
                 "per row) instead of the rows");
  return [options] { return RunReadOnly(options->file, [&] { return Dump(*options); }); };
}

CommandRunner DefineLocate(CLI::App* locate) {
  auto options = std::make_shared<LocateOptions>();
  locate->add_option("FILE", options->file, "the database file; it is not changed")->required();
  locate->add_option("TABLE", options->table, "the table")->required();
  locate->add_option("EXPRESSION", options->expression, "the condition the row must meet")
      ->required();
  locate->add_option("--index", options->index, "search in the order of this index");
  locate->add_option("--password", options->password, "password of an encrypted database");
  return [options] { return RunReadOnly(options->file, [&] { return Locate(*options); }); };
}

CommandRunner DefineEval(CLI::App* eval) {
  auto options = std::make_shared<EvalOptions>();
  eval->add_option("EXPRESSION", options->expression, "the expression (SQL text)")->required();
  eval->add_option("--param", options->params,
                   "a parameter value, NAME=VALUE (integer, decimal with '.', or text); repeatable")
      ->check(CLI::Validator(
          [](const std::string& value) {
            size_t eq = value.find('=');
            return eq == std::string::npos || eq == 0 ? std::string("must be NAME=VALUE")
                                                      : std::string();
          },
          "NAME=VALUE", "assignment"));
  eval->add_option("--locale", options->locale, "locale of the value text")->capture_default_str();
  return [options] { return Eval(*options); };
}

CommandRunner DefineImport(CLI::App* import_command) {
  auto options = std::make_shared<ImportCommand>();
  import_command->add_option("FILE", options->file, "the database file")->required();
  import_command->add_option("TABLE", options->table, "the table")->required();
  import_command->add_option("CSVFILE", options->csv_file, "the CSV file")->required();
  CLI::Option* columns = import_command->add_option(
      "--columns", options->columns,
      "the new table's columns, \"NAME TYPE[(SIZE)][ NOT NULL], ...\" (SQL type names: "
      "INTEGER, VARCHAR(35), DOUBLE, DATE, ...)");
  CLI::Option* primary_key =
      import_command->add_option("--primary-key", options->primary_key,
                                 "columns of the new table's primary key, NAME[,NAME...]");
  CLI::Option* append =
      import_command->add_flag("--append", options->append,
                               "add the rows to an existing table whose columns the header names");
  import_command
      ->add_option("--delimiter", options->delimiter,
                   "the field separator: one character, or \\t or tab for a tab")
      ->check(CLI::Validator(
          [](const std::string& value) {
            if (value == "\\t" || value == "tab") return std::string();
            if (value.size() != 1) return std::string("must be one character");
            return value == "\"" || value == "\r" || value == "\n"
                       ? std::string("must not be a quote or a line break")
                       : std::string();
          },
          "C", "delimiter"))
      ->capture_default_str();
  import_command->add_option("--password", options->password, "password of an encrypted database");
  import_command->add_flag(
      "--no-sync", options->no_sync,
      "do not sync the commit to disk (faster; a machine crash may lose the import)");
  columns->excludes(append);
  primary_key->excludes(append);
  return [options, columns] {
    if (!options->append && columns->count() == 0) {
      std::fprintf(stderr, "dbtool: import: --columns is required (or --append)\n%s",
                   UsageText().c_str());
      return kBadCommandLine;
    }
    try {
      return Import(*options);
    } catch (const dbtool::CsvError& e) {
      std::fprintf(stderr, "dbtool: %s, %s\n", options->csv_file.c_str(), e.what());
      return kEngineRefused;
    }
  };
}

CommandRunner DefineExport(CLI::App* export_command) {
  auto options = std::make_shared<ExportCommand>();
  export_command
      ->add_option("FILE", options->file,
                   "the database file; the export writes nothing to it, but it opens it for "
                   "writing like any writer, and so first rolls back a commit a crash "
                   "interrupted (the file's journal)")
      ->required();
  export_command->add_option("TABLE", options->table, "the table")->required();
  export_command->add_option("--output", options->output,
                             "the CSV file to write (default: standard output)");
  export_command->add_option("--password", options->password, "password of an encrypted database");
  return [options] { return Export(*options); };
}

// One command of dbtool. The usage text and `--help` are produced from these rows.
struct Command {
  const char* name;
  // The arguments after the name, as the usage text shows them (one line).
  const char* usage;
  // What the command does: `dbtool --help` lists it, `dbtool <name> --help` shows it.
  const char* help;
  // Declares the command's arguments and options on its parser, bound to state the returned
  // runner owns; the runner is called once the command line has parsed.
  CommandRunner (*define)(CLI::App* command);
};

const Command kCommands[] = {
    {.name = "create",
     .usage = "FILE [--page-size N] [--extent N] [--max-connections N] "
              "[--password P --cipher 0-7] [--force]",
     .help = "Create a new, empty database file.",
     .define = DefineCreate},
    {.name = "info",
     .usage = "FILE [--password P]",
     .help = "Show the header and page counts of a database.",
     .define = DefineInfo},
    {.name = "check",
     .usage = "FILE [--password P] [--repair]",
     .help = "Check every internal file, tree and record page and the free-space maps; prints one "
             "line per problem and a summary, exits with 1 when anything is damaged.",
     .define = DefineCheck},
    {.name = "tables",
     .usage = "FILE [--password P]",
     .help = "List the tables: name, rows, fields, indexes and record pages, one line each.",
     .define = DefineTables},
    {.name = "dump",
     .usage = "FILE TABLE [--limit N] [--index NAME] [--where \"EXPRESSION\"] "
              "[--range-start KEY] [--range-end KEY] [--distinct N] [--explain] [--password P]",
     .help = "Print a table's rows as text, one line each (tab-separated, field names first, in "
             "primary-key order when the table has a primary key; memos as text, binary BLOBs as "
             "their size and first bytes in hexadecimal, tabs, line breaks and backslashes "
             "escaped). With --index, --where, a key range or --distinct the rows are those of that "
             "view, in its order; --explain prints the chosen plan instead.",
     .define = DefineDump},
    {.name = "locate",
     .usage = "FILE TABLE \"EXPRESSION\" [--index NAME] [--password P]",
     .help = "Print the first row (in the order of --index when given) for which the expression "
             "holds, after the field names; exits with 1 when no row does.",
     .define = DefineLocate},
    {.name = "eval",
     .usage = "\"EXPRESSION\" [--param NAME=VALUE ...] [--locale NAME]",
     .help = "Evaluate one expression over no row: prints its type name, a tab and its value.",
     .define = DefineEval},
    {.name = "import",
     .usage = "FILE TABLE CSVFILE --columns \"NAME TYPE[(SIZE)][ NOT NULL], ...\" "
              "[--primary-key NAME[,NAME...]] [--append] [--delimiter C] [--password P] "
              "[--no-sync]",
     .help = "Read a CSV file (RFC 4180, a header line naming the columns, UTF-8) into a new "
             "table, or with --append into an existing one, in one transaction: a bad record "
             "stops the import with its line, column and reason and leaves the database as it "
             "was. Empty unquoted fields are NULL. A table another process holds locked (a reader "
             "of it, while the rows are committed) is waited for up to 30 s.",
     .define = DefineImport},
    {.name = "export",
     .usage = "FILE TABLE [--output CSVFILE] [--password P]",
     .help = "Write a table as CSV with a header line, in primary-key order: numbers with '.', "
             "dates and times in ISO 8601, BLOBs in base64, NULL as an empty field; import reads "
             "it back exactly. A table another process is changing is waited for up to 30 s.",
     .define = DefineExport},
};

std::string UsageText() {
  std::string text;
  for (const Command& command : kCommands) {
    text += text.empty() ? "usage: dbtool " : "       dbtool ";
    text += command.name;
    text += ' ';
    text += command.usage;
    text += '\n';
  }
  text += "Run 'dbtool --help' or 'dbtool <command> --help' for details.\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Maintenance of database files.", "dbtool"};
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 success, 1 the engine refused (its message on stderr), 2 bad command line.");

  struct Defined {
    const CLI::App* parser;
    CommandRunner run;
  };
  std::vector<Defined> defined;
  for (const Command& command : kCommands) {
    CLI::App* parser = app.add_subcommand(command.name, command.help);
    defined.push_back({parser, command.define(parser)});
  }

  // The parser reports an unknown command only as a missing one; name it instead.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const Command& command : kCommands)
      known = known || std::string_view(argv[1]) == command.name;
    if (!known) {
      std::fprintf(stderr, "dbtool: unknown command %s\n%s", argv[1], UsageText().c_str());
      return kBadCommandLine;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "dbtool: %s\n%s", e.what(), UsageText().c_str());
    return kBadCommandLine;
  }

  try {
    for (const Defined& command : defined) {
      if (command.parser->parsed()) return command.run();
    }
    // require_subcommand(1) lets no command line through without one.
    return kBadCommandLine;
  } catch (const std::invalid_argument& e) {
    // A bad --columns or --primary-key list.
    std::fprintf(stderr, "dbtool: %s\n%s", e.what(), UsageText().c_str());
    return kBadCommandLine;
  } catch (const engine::EngineException& e) {
    std::fprintf(stderr, "dbtool: %s\n", e.what());
    return kEngineRefused;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dbtool: %s\n", e.what());
    return kEngineRefused;
  }
}
