#include "tools/dbtool/csv_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/btree/key_value_compare.h"
#include "engine/codecs/compressed_blob_stream.h"
#include "engine/front/base_session.h"
#include "engine/front/database.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/scope_guard.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/database_table_lock_manager.h"
#include "engine/storage/storage.h"
#include "engine/storage/small_record_page.h"
#include "engine/storage/temporary_stream.h"
#include "engine/types/stream.h"
#include "tools/dbtool/csv_reader.h"

namespace dbtool {

namespace {

using engine::FieldDef;
using engine::FieldDefs;

// Progress is reported every this many rows.
constexpr int64_t kProgressEvery = 4096;
// Dirty pages an import's transaction keeps before it writes its new pages to the file.
constexpr int32_t kImportDirtyPages = 2048;
// Clean pages an import keeps in the page cache.
constexpr int32_t kImportCachedPages = 256;

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsBlobField(const FieldDef& def) { return engine::IsBlobDataType(def.BaseFieldType()); }

bool IsAutoIncField(const FieldDef& def) {
  return def.AdvancedFieldType() >= engine::aftAutoInc &&
         def.AdvancedFieldType() <= engine::aftAutoIncCardinal;
}

// A file removed when the object goes unless Keep() was called.
class FileRemover {
 public:
  explicit FileRemover(std::string path) : path_(std::move(path)) {}
  ~FileRemover() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenFile(const std::string& path, const char* mode, const char* what) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) {
    throw std::runtime_error(std::string("cannot open ") + what + " " + path + ": " +
                             std::strerror(errno));
  }
  return f;
}

// The table an import fills: the fields with their memory layout, which of them refuse NULL and
// the primary key's fields.
struct Target {
  FieldDefs fields;
  std::vector<bool> not_null;
  std::vector<int> key_fields;
  std::vector<int> blob_fields;
};

// The converted rows pass 1 keeps for pass 2, up to kKeptRowBytes: per row its line, the memory
// record and, per non-NULL BLOB field in field order, the value's size and bytes. The rows after
// those are read and converted again from the CSV file. The bytes are held in chunks that pass 2
// frees as it goes, so the kept rows and the pages of the transaction are not in memory together
// at their largest.
class KeptRows {
 public:
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  // Keeps the row whole if it fits within the bound; false (and nothing kept) otherwise.
  bool Keep(int64_t line, const std::vector<uint8_t>& row, const Target& target,
            const std::vector<std::vector<uint8_t>>& blobs);
  int64_t Count() const { return count_; }
  // Where the first record not kept begins in the CSV file (when the reader knew it): pass 2
  // reads on from there instead of passing over the kept records again.
  bool resume_known = false;
  uint64_t resume_offset = 0;
  int64_t resume_line = 0;

  // Reads the kept rows in order; a consuming reader frees each chunk it has read past.
  class Reader {
   public:
    Reader(KeptRows* rows, bool consume) : rows_(rows), consume_(consume) {}
    // Reads the next kept row into `row` (and its BLOB values into `blobs`, by field number);
    // returns its line.
    int64_t Next(const Target& target, std::vector<uint8_t>* row,
                 std::vector<std::vector<uint8_t>>* blobs);

   private:
    void Read(void* data, size_t size);
    KeptRows* rows_;
    bool consume_;
    size_t chunk_ = 0;
    size_t offset_ = 0;
  };

 private:
  void Write(const void* data, size_t size);

  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  size_t used_in_last_ = kChunkBytes;
  size_t bytes_ = 0;
  int64_t count_ = 0;
};

// Orders the CSV file's columns (its header) to the target's fields: every field named once,
// names compared without regard to case.
std::vector<int> MatchHeader(const CsvRecord& header, const FieldDefs& fields) {
  std::vector<int> field_of_column;
  std::vector<bool> seen(static_cast<size_t>(fields.Count()), false);
  for (size_t i = 0; i < header.Size(); ++i) {
    const std::string name = Upper(header.fields[i]);
    int found = -1;
    for (int f = 0; f < fields.Count(); ++f) {
      if (Upper(fields.GetDef(f)->Name()) == name) found = f;
    }
    if (found < 0) {
      throw CsvError("line " + std::to_string(header.line) + ": column " +
                     std::string(header.fields[i]) + " of the header is not a column of the table");
    }
    if (seen[static_cast<size_t>(found)]) {
      throw CsvError("line " + std::to_string(header.line) + ": column " +
                     std::string(header.fields[i]) + " appears twice in the header");
    }
    seen[static_cast<size_t>(found)] = true;
    field_of_column.push_back(found);
  }
  for (int f = 0; f < fields.Count(); ++f) {
    if (!seen[static_cast<size_t>(f)]) {
      throw CsvError("line " + std::to_string(header.line) + ": the header has no column " +
                     fields.GetDef(f)->Name());
    }
  }
  return field_of_column;
}

bool KeptRows::Keep(int64_t line, const std::vector<uint8_t>& row, const Target& target,
                    const std::vector<std::vector<uint8_t>>& blobs) {
  size_t size = sizeof line + row.size();
  for (const int f : target.blob_fields) {
    if (!engine::IsRecordFieldNull(row.data(), f)) {
      size += sizeof(uint64_t) + blobs[static_cast<size_t>(f)].size();
    }
  }
  if (bytes_ + size > kKeptRowBytes) return false;
  Write(&line, sizeof line);
  Write(row.data(), row.size());
  for (const int f : target.blob_fields) {
    if (engine::IsRecordFieldNull(row.data(), f)) continue;
    const std::vector<uint8_t>& blob = blobs[static_cast<size_t>(f)];
    const uint64_t blob_size = blob.size();
    Write(&blob_size, sizeof blob_size);
    Write(blob.data(), blob.size());
  }
  ++count_;
  return true;
}

void KeptRows::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  bytes_ += size;
  while (size > 0) {
    if (used_in_last_ == kChunkBytes) {
      chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes));
      used_in_last_ = 0;
    }
    const size_t n = std::min(size, kChunkBytes - used_in_last_);
    std::memcpy(chunks_.back().get() + used_in_last_, bytes, n);
    used_in_last_ += n;
    bytes += n;
    size -= n;
  }
}

void KeptRows::Reader::Read(void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (offset_ == kChunkBytes) {
      if (consume_) rows_->chunks_[chunk_].reset();
      ++chunk_;
      offset_ = 0;
    }
    if (chunk_ >= rows_->chunks_.size() || !rows_->chunks_[chunk_]) {
      throw std::logic_error("read past the kept rows");
    }
    const size_t n = std::min(size, kChunkBytes - offset_);
    std::memcpy(bytes, rows_->chunks_[chunk_].get() + offset_, n);
    offset_ += n;
    bytes += n;
    size -= n;
  }
}

int64_t KeptRows::Reader::Next(const Target& target, std::vector<uint8_t>* row,
                               std::vector<std::vector<uint8_t>>* blobs) {
  int64_t line = 0;
  Read(&line, sizeof line);
  Read(row->data(), row->size());
  for (const int f : target.blob_fields) {
    std::vector<uint8_t>& blob = (*blobs)[static_cast<size_t>(f)];
    blob.clear();
    if (engine::IsRecordFieldNull(row->data(), f)) continue;
    uint64_t size = 0;
    Read(&size, sizeof size);
    blob.resize(static_cast<size_t>(size));
    Read(blob.data(), blob.size());
  }
  return line;
}

// Compares the primary keys of two memory records as a new table's primary index orders them
// (ascending, case-sensitive): -1, 0 or 1.
int CompareKeys(const Target& target, const uint8_t* a, const uint8_t* b) {
  for (const int f : target.key_fields) {
    const FieldDef& def = *target.fields.GetDef(f);
    const engine::CompareResult r = engine::CompareKeyValues(
        a + def.MemoryOffset(), b + def.MemoryOffset(), def.BaseFieldType(),
        engine::IsRecordFieldNull(a, f), engine::IsRecordFieldNull(b, f), false, -1,
        def.MemoryDataSize());
    switch (r) {
      case engine::cmprEqual:
      case engine::cmprBothNull:
        continue;
      case engine::cmprLower:
      case engine::cmprLeftNull:
        return -1;
      default:
        return 1;
    }
  }
  return 0;
}

[[noreturn]] void DuplicateInFile(int64_t line, int64_t earlier) {
  throw CsvError("line " + std::to_string(line) +
                 ": duplicate key: the same primary key as line " + std::to_string(earlier));
}

// The primary keys of pass 1. While the rows come in ascending key order (the order the index
// itself compares in, so that equal keys are neighbours) only the last key is kept; once the
// order breaks, the keys of the kept rows so far and of every row from then on are kept by their
// bytes, up to kMaxKeySetBytes. What this misses (keys past the bound, earlier rows that were not
// kept, keys the index orders as equal though their bytes differ) the primary index refuses in
// pass 2.
class KeyChecker {
 public:
  KeyChecker(const Target& target, bool may_rely_on_order)
      : target_(target), ordered_(may_rely_on_order) {}

  // True while every key so far was above the one before.
  bool Ascending() const { return ordered_ && !set_used_; }

  // Refuses the row's key when an earlier row had it (CsvError naming both lines). `kept`: the
  // rows kept so far, `all_kept`: whether every earlier row is among them.
  void Add(const std::vector<uint8_t>& row, int64_t line, KeptRows* kept, bool all_kept) {
    if (target_.key_fields.empty()) return;
    if (ordered_ && !set_used_) {
      if (last_line_ == 0) {
        Remember(row, line);
        return;
      }
      const int order = CompareKeys(target_, row.data(), last_.data());
      if (order > 0) {
        Remember(row, line);
        return;
      }
      if (order == 0) DuplicateInFile(line, last_line_);
      // Out of order: from here on every key goes into the set, with those of the rows so far.
      if (all_kept) {
        FillSet(kept);
      } else {
        full_ = true;
      }
    }
    set_used_ = true;
    Insert(row, line);
  }

 private:
  void Remember(const std::vector<uint8_t>& row, int64_t line) {
    last_ = row;
    last_line_ = line;
  }
  void Insert(const std::vector<uint8_t>& row, int64_t line) {
    if (full_) return;
    key_.clear();
    for (const int f : target_.key_fields) {
      const FieldDef& def = *target_.fields.GetDef(f);
      const bool null = engine::IsRecordFieldNull(row.data(), f);
      key_.push_back(null ? '\1' : '\0');
      if (!null) {
        key_.append(reinterpret_cast<const char*>(row.data() + def.MemoryOffset()),
                    static_cast<size_t>(def.MemoryDataSize()));
      }
    }
    const auto [at, added] = keys_.emplace(key_, line);
    if (!added) DuplicateInFile(line, at->second);
    bytes_ += key_.size() + 64;
    if (bytes_ > kMaxKeySetBytes) {
      // Past the bound the primary index refuses what remains (pass 2).
      full_ = true;
      std::unordered_map<std::string, int64_t>().swap(keys_);
    }
  }
  void FillSet(KeptRows* kept) {
    KeptRows::Reader reader(kept, false);
    std::vector<uint8_t> row(last_.size());
    std::vector<std::vector<uint8_t>> blobs(static_cast<size_t>(target_.fields.Count()));
    for (int64_t i = 0; i < kept->Count(); ++i) {
      const int64_t line = reader.Next(target_, &row, &blobs);
      Insert(row, line);
    }
  }

  const Target& target_;
  bool ordered_;
  bool set_used_ = false;
  bool full_ = false;
  std::vector<uint8_t> last_;
  int64_t last_line_ = 0;
  std::unordered_map<std::string, int64_t> keys_;
  std::string key_;
  size_t bytes_ = 0;
};

// Reading the CSV file's records as rows of the target: the header matched to the fields, then
// each record converted and checked (field count, values, NOT NULL). Both passes read through
// one of these, so pass 2 converts the rows pass 1 did not keep exactly as pass 1 did.
class RowSource {
 public:
  RowSource(const ImportOptions& options, const Target& target)
      : target_(target),
        in_(OpenFile(options.csv_file, "rb", "the CSV file")),
        reader_(in_.get(), options.delimiter) {
    struct stat st {};
    file_size_ = fstat(fileno(in_.get()), &st) == 0 ? static_cast<double>(st.st_size) : 0;
    if (!reader_.Next(&record_)) {
      throw CsvError("line 1: the CSV file is empty; its first line must name the columns");
    }
    field_of_column_ = MatchHeader(record_, target.fields);
    const FieldDefs& fields = target.fields;
    row_size_ = static_cast<size_t>(fields.GetMemoryRecordBufferSize());
    // Looked up once: a row starts as this one (every field NULL), the columns' definitions, and
    // the fields that refuse NULL (auto-increment fields get their values from the insert).
    empty_row_.assign(row_size_, 0);
    for (int f = 0; f < fields.Count(); ++f) engine::SetRecordFieldNull(empty_row_.data(), f, true);
    for (const int f : field_of_column_) column_defs_.push_back(fields.GetDef(f));
    for (int f = 0; f < fields.Count(); ++f) {
      if (target.not_null[static_cast<size_t>(f)] && !IsAutoIncField(*fields.GetDef(f))) {
        required_.push_back(f);
      }
    }
  }

  size_t RowSize() const { return row_size_; }
  // The fraction of the file read so far.
  double Fraction() const {
    return file_size_ > 0 ? static_cast<double>(reader_.BytesRead()) / file_size_ : 0.0;
  }
  bool NextRecordStart(uint64_t* offset, int64_t* line) const {
    return reader_.NextRecordStart(offset, line);
  }
  void ResumeAt(uint64_t offset, int64_t line) { reader_.ResumeAt(offset, line); }
  // Passes over the next `count` records without converting them; false when the file ends
  // first.
  bool Skip(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      if (!reader_.Next(&record_)) return false;
    }
    return true;
  }
  // Converts the next record into `row` and `blobs` (by field number); false at the end of the
  // file. Throws CsvError naming the line (and column) of a bad record.
  bool Next(std::vector<uint8_t>* row, std::vector<std::vector<uint8_t>>* blobs) {
    if (!reader_.Next(&record_)) return false;
    if (record_.Size() != field_of_column_.size()) {
      throw CsvError(Where(-1) + ": " + std::to_string(record_.Size()) +
                     " fields where the header has " + std::to_string(field_of_column_.size()));
    }
    row->resize(row_size_);
    std::memcpy(row->data(), empty_row_.data(), row_size_);
    for (size_t c = 0; c < field_of_column_.size(); ++c) {
      if (record_.is_null[c]) continue;
      const int f = field_of_column_[c];
      const FieldDef& def = *column_defs_[c];
      std::vector<uint8_t>& blob = (*blobs)[static_cast<size_t>(f)];
      blob.clear();
      const std::string reason = ParseFieldText(def, f, record_.fields[c], row->data(), &blob);
      if (!reason.empty()) throw CsvError(Where(f) + ": " + reason);
      // The engine keeps an empty BLOB value as NULL, as it does an empty string.
      if (IsBlobField(def)) engine::SetRecordFieldNull(row->data(), f, blob.empty());
    }
    for (const int f : required_) {
      if (engine::IsRecordFieldNull(row->data(), f)) {
        throw CsvError(Where(f) + ": no value (empty) in a NOT NULL column");
      }
    }
    return true;
  }
  int64_t Line() const { return record_.line; }
  std::string Where(int field_no) const {
    std::string text = "line " + std::to_string(record_.line);
    if (field_no >= 0) text += ", column " + target_.fields.GetDef(field_no)->Name();
    return text;
  }

 private:
  const Target& target_;
  File in_;
  CsvReader reader_;
  CsvRecord record_;
  double file_size_ = 0;
  std::vector<int> field_of_column_;
  size_t row_size_ = 0;
  std::vector<uint8_t> empty_row_;
  std::vector<const FieldDef*> column_defs_;
  std::vector<int> required_;
};

// What pass 1 found.
struct PassOne {
  int64_t rows = 0;
  bool keys_ascending = false;
  uint64_t blob_values = 0;
  uint64_t blob_bytes = 0;
};

// Pass 1: reads, converts and checks every record, and keeps the first rows for pass 2.
// `existing`: when appending, the primary index of the table (rows with a key it holds are
// refused), with the session to read it in. keys_ascending: whether the rows' keys came in
// strictly ascending order of the primary index (new tables only).
PassOne ConvertRows(const ImportOptions& options, const Target& target, KeptRows* kept,
                    engine::Index* existing, int32_t session) {
  RowSource source(options, target);
  std::vector<uint8_t> row(source.RowSize());
  std::vector<std::vector<uint8_t>> blobs(static_cast<size_t>(target.fields.Count()));
  // The order of an existing table's index (descending, case-insensitive columns) is not the one
  // compared here: its keys always go to the set.
  KeyChecker keys(target, existing == nullptr);
  bool keeping = true;
  PassOne result;
  int64_t& rows = result.rows;
  while (source.Next(&row, &blobs)) {
    if (existing != nullptr && !existing->CanInsertRecord(session, row.data())) {
      throw CsvError(source.Where(-1) +
                     ": duplicate key: the table already holds a row with this primary key");
    }
    keys.Add(row, source.Line(), kept, keeping);
    if (keeping) {
      keeping = kept->Keep(source.Line(), row, target, blobs);
      if (keeping) {
        kept->resume_known = source.NextRecordStart(&kept->resume_offset, &kept->resume_line);
      }
    }
    for (const int f : target.blob_fields) {
      if (engine::IsRecordFieldNull(row.data(), f)) continue;
      ++result.blob_values;
      result.blob_bytes += blobs[static_cast<size_t>(f)].size();
    }
    ++rows;
    if (options.progress && rows % kProgressEvery == 0) {
      options.progress(rows, 0.5 * source.Fraction());
    }
  }
  result.keys_ascending = keys.Ascending();
  return result;
}

// About how many pages the rows of pass 1 take in the table: record pages, the primary index's
// leaves and the BLOB pages, with a little for directories and inner index pages.
int64_t EstimatePages(const Target& target, const PassOne& pass, int32_t page_data_size) {
  const int32_t per_page =
      engine::MaxRecordsOnPage(page_data_size, target.fields.GetDiskRecordBufferSize());
  if (per_page <= 0 || pass.rows <= 0) return 0;
  double pages = static_cast<double>((pass.rows + per_page - 1) / per_page);
  if (!target.key_fields.empty()) {
    int64_t entry = 8;  // the row's identifier and the entry's own bytes
    for (const int f : target.key_fields) entry += target.fields.GetDef(f)->MemoryDataSize();
    pages += static_cast<double>(pass.rows * entry) / page_data_size;
  }
  pages += static_cast<double>(pass.blob_bytes) / (page_data_size - 32) +
           static_cast<double>(pass.blob_values);
  return static_cast<int64_t>(pages * 1.03) + 8;
}

// Builds the definitions of a new table from the column list.
Target NewTarget(const ImportOptions& options, engine::IndexDefs* indexes,
                 engine::ConstraintDefs* constraints) {
  Target target;
  for (const ColumnSpec& column : options.columns) {
    FieldDef* def = target.fields.AddCreated();
    def->SetName(column.name);
    def->SetFieldDefDataType(column.type, column.size);
  }
  target.fields.RecalcFieldOffsets();
  target.not_null.assign(static_cast<size_t>(target.fields.Count()), false);
  std::vector<std::string> directions, cases;
  std::vector<std::string> key_names;
  for (const std::string& name : options.primary_key) {
    int found = -1;
    for (int f = 0; f < target.fields.Count(); ++f) {
      if (Upper(target.fields.GetDef(f)->Name()) == Upper(name)) found = f;
    }
    if (found < 0) {
      throw std::invalid_argument("--primary-key: " + name + " is not one of the columns");
    }
    for (const int f : target.key_fields) {
      if (f == found) throw std::invalid_argument("--primary-key: " + name + " is named twice");
    }
    const FieldDef& def = *target.fields.GetDef(found);
    if (IsBlobField(def)) {
      throw std::invalid_argument("--primary-key: " + name + " is a BLOB or memo column");
    }
    target.key_fields.push_back(found);
    key_names.push_back(def.Name());
    directions.emplace_back("ASC");
    cases.emplace_back("CASE");
  }
  for (size_t i = 0; i < options.columns.size(); ++i) {
    // Key columns refuse NULL as well.
    bool not_null = options.columns[i].not_null;
    for (const int f : target.key_fields) not_null = not_null || f == static_cast<int>(i);
    target.not_null[i] = not_null;
    if (not_null) {
      constraints->AddNotNull()->SetNames(options.columns[i].name, options.table, "");
    }
  }
  if (!key_names.empty()) {
    engine::IndexDef* pk = indexes->AddCreated();
    pk->SetName("PK_" + options.table);
    pk->AssignByNames(key_names, directions, cases);
    for (int i = 0; i < pk->ColumnCount(); ++i) {
      const FieldDef& def = *target.fields.GetDef(target.key_fields[static_cast<size_t>(i)]);
      if (engine::IsStringDataType(def.BaseFieldType())) {
        pk->GetIndexColumn(i)->SetMaxIndexedSize(def.FieldSize());
      }
    }
    pk->SetPrimary(true);
    pk->SetUnique(true);
  }
  for (int f = 0; f < target.fields.Count(); ++f) {
    if (IsBlobField(*target.fields.GetDef(f))) target.blob_fields.push_back(f);
  }
  return target;
}

// The definitions of an existing table, and its primary index (null when it has none).
Target ExistingTarget(engine::TableData* table, engine::Index** primary) {
  Target target;
  target.fields.Assign(table->FieldManager()->FieldDefs());
  target.fields.RecalcFieldOffsets();
  target.not_null.assign(static_cast<size_t>(target.fields.Count()), false);
  engine::ConstraintDefs& constraints = table->ConstraintManager()->ConstraintDefs();
  for (int i = 0; i < constraints.Count(); ++i) {
    const engine::ConstraintDef* c = constraints.GetDef(i);
    if (c->ConstraintType() != engine::ctNotNull) continue;
    const auto* not_null = static_cast<const engine::ConstraintDefNotNull*>(c);
    for (int f = 0; f < target.fields.Count(); ++f) {
      if (Upper(target.fields.GetDef(f)->Name()) == Upper(not_null->ColumnName())) {
        target.not_null[static_cast<size_t>(f)] = true;
      }
    }
  }
  *primary = nullptr;
  const engine::IndexDefs& indexes = table->IndexManager()->IndexDefs();
  for (int i = 0; i < indexes.Count(); ++i) {
    const engine::IndexDef* def = indexes.GetIndexDef(i);
    if (!def->Primary()) continue;
    *primary = table->IndexManager()->OpenIndex(def->ObjectID());
    for (int c = 0; c < def->ColumnCount(); ++c) {
      const std::string name = Upper(def->GetIndexColumn(c)->FieldName());
      for (int f = 0; f < target.fields.Count(); ++f) {
        if (Upper(target.fields.GetDef(f)->Name()) == name) target.key_fields.push_back(f);
      }
    }
  }
  for (int f = 0; f < target.fields.Count(); ++f) {
    if (IsBlobField(*target.fields.GetDef(f))) target.blob_fields.push_back(f);
  }
  return target;
}

// Posts a BLOB value into the row's cache entry, as a cursor edit does.
void PostBlob(engine::TableData* table, engine::Env* env, uint8_t* row, int field_no,
              const std::vector<uint8_t>& value) {
  const FieldDef& def = *table->FieldManager()->FieldDefs().GetDef(field_no);
  engine::TemporaryStream temp(env);
  engine::BlobDescriptor d;
  d.block_size = def.BLOBBlockSize();
  d.compression_algorithm = def.BLOBCompressionAlgorithm();
  d.compression_mode = def.BLOBCompressionMode();
  engine::CompressedBlobStream stream(&temp, false, true, d);
  stream.Write(value.data(), static_cast<int64_t>(value.size()));
  table->Blobs()->CopyBlobFromStreamToRecordBuffer(row, field_no, temp, stream);
}

// The database side of an import or export: a shared, multi-user connection through a Database
// component (silent: no dialog; a file that needs repair opens all the same, as other programs
// would open it, and stderr says so).
class Connection {
 public:
  Connection(const std::string& path, const std::string& password, engine::Env* env, bool sync,
             const engine::LockRetryPolicy& lock_wait) {
    db_.SetDatabaseName("DBTOOL_TRANSFER");
    db_.SetDatabaseFileName(path);
    db_.SetPassword(password);
    db_.SetMultiUser(true);
    db_.SetSynchronousWrites(sync);
    db_.SetEnv(env);
    db_.SetSilentMode(true);
    db_.Open();
    if (db_.Handle()->RepairNeeded()) {
      std::fprintf(stderr,
                   "dbtool: %s was not closed correctly and needs repair: run 'dbtool check "
                   "--repair %s'\n",
                   path.c_str(), path.c_str());
    }
    // The commit's conversion of its table locks waits as long as the table locks do.
    if (engine::DatabaseTableLockManager* locks = Db().TableLockManager()) {
      locks->SetCommitLockPolicy(lock_wait);
    }
  }
  ~Connection() {
    try {
      db_.Close();
    } catch (const engine::EngineException&) {
      // The database object closes the file in any case.
    }
  }
  engine::DiskDatabase& Db() { return *db_.LocalHandle()->Disk(); }
  int32_t Session() const { return db_.Handle()->SessionID(); }
  engine::TableData* Table(const std::string& name) { return Db().FindOrCreateTableData(name); }

 private:
  engine::Database db_;
};

void LockOrThrow(engine::TableData* table, int32_t session, engine::LockType type,
                 const engine::LockRetryPolicy& wait) {
  if (!table->LockTable(session, type, true, wait.delay_ms, wait.attempts)) {
    throw engine::EngineException(engine::lock_error::kSetTableLock, "Cannot set table lock");
  }
}

}  // namespace

std::vector<uint8_t> ReadBlobValue(engine::TableData* table, int32_t session, int field_no,
                                   uint8_t* row) {
  engine::BlobStore* blobs = table->Blobs();
  engine::MemoryStream stored;
  engine::BlobDescriptor descriptor;
  {
    engine::ScopeGuard release([&] { blobs->ClearBlobInRecordBuffer(row, field_no, true); });
    blobs->CopyBlobFromRecordBufferToStream(session, row, stored, &descriptor, field_no);
  }
  stored.Seek(descriptor.start_position);
  engine::CompressedBlobStream stream(&stored, false, false, descriptor);
  std::vector<uint8_t> value(static_cast<size_t>(stream.Size()));
  if (!value.empty() &&
      stream.Read(value.data(), stream.Size()) != static_cast<int64_t>(value.size())) {
    throw engine::EngineException(engine::kErrCannotReadBlob, "Cannot read BLOB field value");
  }
  return value;
}

std::unique_ptr<engine::RowIterator> NewPrimaryOrderIterator(engine::TableData* table,
                                                             int32_t session) {
  int32_t primary = -1;
  const engine::IndexDefs& indexes = table->IndexManager()->IndexDefs();
  for (int i = 0; i < indexes.Count(); ++i) {
    if (indexes.GetIndexDef(i)->Primary()) primary = indexes.GetIndexDef(i)->ObjectID();
  }
  return table->NewRowIterator(session, primary);
}

void RaiseIfFailed(const engine::RowIteratorStatus& status) {
  if (!status.ok()) throw engine::EngineException(status.code(), status.message());
}

int64_t ImportCsv(const ImportOptions& options) {
  Connection connection(options.database, options.password, options.env, options.sync,
                        options.lock_wait);
  engine::DiskDatabase& db = connection.Db();
  const int32_t session = connection.Session();

  engine::IndexDefs indexes;
  engine::ConstraintDefs constraints;
  Target target;
  KeptRows kept;
  PassOne pass;
  engine::TableData* table = nullptr;
  engine::TableCursor cursor(session, options.table);
  engine::ScopeGuard close([&] {
    if (table != nullptr) table->CloseTable(&cursor);
  });
  if (options.append) {
    if (!db.TableExists(options.table)) {
      throw std::runtime_error("table " + options.table + " does not exist (without --append, " +
                               "import creates it)");
    }
    table = connection.Table(options.table);
    table->OpenTable(&cursor);
    engine::Index* primary = nullptr;
    target = ExistingTarget(table, &primary);
    // The rows already there are read under a shared lock; it goes before the writes.
    LockOrThrow(table, session, engine::ltS, options.lock_wait);
    {
      engine::ScopeGuard unlock([&] { table->UnlockTable(session, engine::ltS, true); });
      table->LoadMostUpdated(session);
      pass = ConvertRows(options, target, &kept, primary, session);
    }
  } else {
    if (db.TableExists(options.table)) {
      throw std::runtime_error("table " + options.table +
                               " already exists (use --append to add rows to it)");
    }
    target = NewTarget(options, &indexes, &constraints);
    pass = ConvertRows(options, target, &kept, nullptr, session);
  }

  // Pass 2: nothing above wrote to the database.
  // A new table whose rows came in ascending key order (pass 1 compared each key with the one
  // before, as the index compares them, so no two are equal) gets its primary index after the
  // rows, in the same transaction: built from the sorted keys bottom-up rather than grown entry
  // by entry. Pass 2 compares the keys again as it reads them, since the file may have changed.
  const int64_t rows = pass.rows;
  std::unique_ptr<engine::IndexDef> primary_after;
  if (!options.append && pass.keys_ascending && indexes.Count() == 1 && rows > 1) {
    primary_after = std::make_unique<engine::IndexDef>();
    primary_after->Assign(*indexes.GetIndexDef(0));
    indexes.Delete(0);
  }
  int32_t created_id = -1;
  int64_t line = 0;
  try {
    cursor.SetInTransaction(true);
    cursor.SetBatchUpdate(true);
    if (options.append) {
      LockOrThrow(table, session, engine::ltXIRW, options.lock_wait);
    } else {
      // Created in the transaction: no one else sees the table before the commit, which lists
      // it with its rows.
      engine::TableData* created = connection.Table(options.table);
      created->CreateTableInTransaction(&cursor, target.fields, constraints, indexes);
      table = created;
      created_id = table->TableID();
    }
    const FieldDefs& fields = table->FieldManager()->FieldDefs();
    const size_t row_size = static_cast<size_t>(fields.GetMemoryRecordBufferSize());
    if (row_size != static_cast<size_t>(target.fields.GetMemoryRecordBufferSize())) {
      throw std::logic_error("the table's record layout differs from the converted rows");
    }
    {
      engine::DatabaseLockGuard lock(&db);
      engine::DiskPageManager* pages = db.GetDiskPageManager();
      // The file grows once for the rows rather than a tenth at a time.
      pages->FreeSpaceManager()->SetGrowthHint(
          EstimatePages(target, pass, static_cast<int32_t>(pages->PageDataSize())));
      // The transaction's new pages go to the file (once each) after this many, so its memory
      // stays small.
      pages->SetSpillThreshold(kImportDirtyPages);
      // An import appends: it reads few pages twice, and the kept rows need the room.
      pages->SetCacheCapacity(std::min(pages->CacheCapacity(), kImportCachedPages));
    }
    KeptRows::Reader kept_rows(&kept, true);
    std::unique_ptr<RowSource> source;
    std::vector<std::vector<uint8_t>> blobs(static_cast<size_t>(fields.Count()));
    std::vector<uint8_t> previous;
    int64_t previous_line = 0;
    for (int64_t i = 0; i < rows; ++i) {
      std::vector<uint8_t>& row = cursor.EditRecordBuffer();
      row.resize(row_size);
      if (i < kept.Count()) {
        line = kept_rows.Next(target, &row, &blobs);
      } else {
        if (!source) {
          source = std::make_unique<RowSource>(options, target);
          if (kept.resume_known) {
            source->ResumeAt(kept.resume_offset, kept.resume_line);
          } else if (!source->Skip(kept.Count())) {
            throw CsvError("the file changed while it was read");
          }
        }
        if (!source->Next(&row, &blobs)) throw CsvError("the file changed while it was read");
        line = source->Line();
      }
      if (primary_after) {
        // No index refuses a duplicate before the index is built: the order pass 1 saw must hold.
        if (previous_line != 0) {
          const int order = CompareKeys(target, row.data(), previous.data());
          if (order == 0) DuplicateInFile(line, previous_line);
          if (order < 0) {
            throw CsvError("line " + std::to_string(line) +
                           ": the file changed while it was read (the keys are out of order)");
          }
        }
        previous = row;
        previous_line = line;
      }
      for (const int f : target.blob_fields) {
        if (engine::IsRecordFieldNull(row.data(), f)) continue;
        // The record holds no reference yet: the posted value makes one.
        engine::SetRecordFieldNull(row.data(), f, true);
        PostBlob(table, options.env, row.data(), f, blobs[static_cast<size_t>(f)]);
      }
      table->InsertRecord(&cursor);
      for (const int f : target.blob_fields) {
        table->Blobs()->ClearBlobInRecordBuffer(row.data(), f, true);
      }
      if (options.progress && (i + 1) % kProgressEvery == 0) {
        options.progress(i + 1, 0.5 + 0.5 * static_cast<double>(i + 1) / static_cast<double>(rows));
      }
    }
    // Rows read again must end where pass 1 saw the file end (when every row was kept, the
    // file is not read again and the rows are those pass 1 checked).
    if (source && source->Skip(1)) {
      throw CsvError("line " + std::to_string(source->Line()) +
                     ": the file changed while it was read (more records than before)");
    }
    line = 0;
    if (primary_after) table->AddIndex(*primary_after, &cursor);
    if (options.append) {
      db.Commit(session, true);
    } else {
      table->CommitCreatedTable(&cursor, true);
    }
    cursor.SetInTransaction(false);
  } catch (const std::exception& e) {
    // Another failure is propagating: what fails while undoing is not reported over it.
    try {
      db.Rollback(session);
    } catch (const std::exception&) {
    }
    cursor.SetInTransaction(false);
    if (created_id >= 0) {
      // A commit that failed after its commit point leaves the table listed: it is this
      // import's (by its identifier), so it goes again.
      try {
        if (db.TableExists(options.table) &&
            db.File().OpenTable(options.table).table_id == created_id) {
          table = connection.Table(options.table);
          table->DeleteTable(&cursor, true);
        }
      } catch (const std::exception&) {
      }
    }
    const auto* engine_error = dynamic_cast<const engine::EngineException*>(&e);
    if (line > 0 && engine_error != nullptr) {
      const int code = engine_error->NativeError();
      if (code == engine::table_error::kPrimaryKeyViolated ||
          code == engine::table_error::kUniqueViolated) {
        throw CsvError("line " + std::to_string(line) + ": duplicate key: " +
                       (options.append ? "the table or an earlier line already holds this "
                                         "primary key"
                                       : "an earlier line has the same primary key"));
      }
      throw engine::EngineException(code, "line " + std::to_string(line) + ": " +
                                              engine_error->Message());
    }
    throw;
  }
  return rows;
}

int64_t ExportCsv(const ExportOptions& options) {
  Connection connection(options.database, options.password, options.env, true,
                        options.lock_wait);
  engine::DiskDatabase& db = connection.Db();
  const int32_t session = connection.Session();
  if (!db.TableExists(options.table)) {
    throw std::runtime_error("table " + options.table + " does not exist");
  }
  engine::TableData* table = connection.Table(options.table);
  engine::TableCursor cursor(session, options.table);
  table->OpenTable(&cursor);
  engine::ScopeGuard close([&] { table->CloseTable(&cursor); });
  // One state of the table for the whole export: writers wait for the lock to go.
  LockOrThrow(table, session, engine::ltS, options.lock_wait);
  engine::ScopeGuard unlock([&] { table->UnlockTable(session, engine::ltS, true); });
  table->LoadMostUpdated(session);
  const double total = static_cast<double>(table->GetRecordCount(session));

  // The output goes to a temporary file beside the target, renamed over it when complete. A
  // target that exists and is no regular file (a device such as /dev/null, a named pipe, a
  // socket) is written as it is: a file renamed over it would take its place.
  std::string temp_path;
  File out_file;
  std::unique_ptr<FileRemover> remover;
  std::FILE* out = stdout;
  bool direct = false;
  if (!options.output.empty()) {
    struct stat target_stat {};
    direct = ::stat(options.output.c_str(), &target_stat) == 0 && !S_ISREG(target_stat.st_mode);
    if (direct) {
      out_file = OpenFile(options.output, "wb", "the output file");
    } else {
      temp_path = options.output + ".tmp-" + std::to_string(::getpid());
      out_file = OpenFile(temp_path, "wb", "the output file");
      remover = std::make_unique<FileRemover>(temp_path);
    }
    out = out_file.get();
  }
  const FieldDefs& fields = table->FieldManager()->FieldDefs();
  std::string text;
  for (int f = 0; f < fields.Count(); ++f) {
    if (f != 0) text += ',';
    AppendCsvField(fields.GetDef(f)->Name(), ',', &text);
  }
  text += "\r\n";
  std::string value;
  int64_t rows = 0;
  auto flush = [&](bool force) {
    if (!force && text.size() < (size_t{1} << 16)) return;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
      throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    }
    text.clear();
  };
  auto write_row = [&](uint8_t* row) {
    for (int f = 0; f < fields.Count(); ++f) {
      if (f != 0) text += ',';
      if (engine::IsRecordFieldNull(row, f)) continue;
      const FieldDef& def = *fields.GetDef(f);
      value.clear();
      if (IsBlobField(def)) {
        const std::vector<uint8_t> bytes = ReadBlobValue(table, session, f, row);
        FormatBlobText(def.BaseFieldType(), bytes.data(), bytes.size(), &value);
      } else {
        FormatFieldText(def, row, &value);
      }
      AppendCsvField(value, ',', &text);
    }
    text += "\r\n";
    flush(false);
    ++rows;
    if (options.progress && rows % kProgressEvery == 0) {
      options.progress(rows, total > 0 ? static_cast<double>(rows) / total : 0.0);
    }
  };

  {
    // A row is copied out of the iterator: reading its BLOBs links cache entries into it.
    std::vector<uint8_t> row;
    const size_t row_size = static_cast<size_t>(fields.GetMemoryRecordBufferSize());
    std::unique_ptr<engine::RowIterator> it = NewPrimaryOrderIterator(table, session);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      row.assign(it->Record(), it->Record() + row_size);
      write_row(row.data());
    }
    RaiseIfFailed(it->status());
  }
  flush(true);
  if (out_file && direct) {
    if (std::fflush(out) != 0) {
      throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    }
    out_file.reset();
  } else if (out_file) {
    if (std::fflush(out) != 0 || ::fsync(fileno(out)) != 0) {
      throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    }
    out_file.reset();
    if (std::rename(temp_path.c_str(), options.output.c_str()) != 0) {
      throw std::runtime_error("cannot rename " + temp_path + " to " + options.output + ": " +
                               std::strerror(errno));
    }
    remover->Keep();
  } else if (std::fflush(out) != 0) {
    throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
  }
  return rows;
}

}  // namespace dbtool
