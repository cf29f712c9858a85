#include "tools/dbtool/csv_reader.h"

#include <cerrno>
#include <cstring>

namespace dbtool {

namespace {

constexpr size_t kReadSize = size_t{1} << 16;
// The parser's state between records (libcsv's ROW_NOT_BEGUN).
constexpr int kRowNotBegun = 0;

int NoSpaces(unsigned char) { return 0; }

}  // namespace

CsvReader::CsvReader(std::FILE* in, char delimiter, bool split_plain_lines)
    : in_(in),
      delimiter_(delimiter),
      split_plain_lines_(split_plain_lines && delimiter != '"' && delimiter != '\r' &&
                         delimiter != '\n'),
      buffer_(kReadSize) {
  if (csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI | CSV_EMPTY_IS_NULL) != 0) {
    throw std::runtime_error("cannot start the CSV parser");
  }
  // Spaces belong to the field; the parser would trim them from unquoted fields.
  csv_set_space_func(&parser_, NoSpaces);
  csv_set_delim(&parser_, static_cast<unsigned char>(delimiter));
}

CsvReader::~CsvReader() { csv_free(&parser_); }

void CsvReader::OnField(void* data, size_t size, void* self) {
  auto* reader = static_cast<CsvReader*>(self);
  Pending& r = reader->current_;
  if (r.ends.empty()) r.line = reader->record_line_;
  if (data != nullptr) r.bytes.append(static_cast<const char*>(data), size);
  r.ends.push_back(r.bytes.size());
  r.is_null.push_back(data == nullptr);
  reader->current_bytes_ = r.bytes.size();
}

void CsvReader::OnRecordEnd(int, void* self) {
  auto* reader = static_cast<CsvReader*>(self);
  if (reader->current_.ends.empty()) return;
  // Entries are swapped in and out rather than made anew, so their buffers are reused.
  if (reader->done_count_ == reader->done_.size()) reader->done_.emplace_back();
  std::swap(reader->done_[reader->done_count_++], reader->current_);
  reader->current_.Clear();
  reader->current_bytes_ = 0;
}

bool CsvReader::Fill() {
  if (input_done_) return false;
  if (begin_ == end_) begin_ = end_ = 0;
  const size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, in_);
  if (got == 0) {
    if (std::ferror(in_)) {
      throw std::runtime_error(std::string("cannot read the CSV file: ") + std::strerror(errno));
    }
    input_done_ = true;
    return false;
  }
  end_ += got;
  if (at_start_ && end_ - begin_ >= 3) {
    if (std::memcmp(buffer_.data() + begin_, "\xEF\xBB\xBF", 3) == 0) {
      begin_ += 3;
      skipped_bom_ = 3;
    }
    at_start_ = false;
  }
  return true;
}

bool CsvReader::NextRecordStart(uint64_t* offset, int64_t* line) const {
  if (next_done_ != done_count_ || parser_.pstate != kRowNotBegun || !current_.ends.empty() ||
      finished_) {
    return false;
  }
  *offset = skipped_bom_ + bytes_read_;
  *line = line_;
  return true;
}

void CsvReader::ResumeAt(uint64_t offset, int64_t line) {
  if (std::fseek(in_, static_cast<long>(offset), SEEK_SET) != 0) {
    throw std::runtime_error(std::string("cannot read the CSV file: ") + std::strerror(errno));
  }
  begin_ = end_ = 0;
  input_done_ = false;
  at_start_ = false;
  done_count_ = next_done_ = 0;
  bytes_read_ = offset - skipped_bom_;
  line_ = record_line_ = line;
}

void CsvReader::Malformed() {
  throw CsvError("line " + std::to_string(record_line_) +
                 ": malformed CSV: a quote inside an unquoted field, or text after a closing "
                 "quote");
}

void CsvReader::FeedLine() {
  const char* start = buffer_.data() + begin_;
  const size_t available = end_ - begin_;
  const void* lf = std::memchr(start, '\n', available);
  const size_t n =
      lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : available;
  // A record that begins within this piece begins on its line: the parser stands between
  // records, so nothing of the next record was fed before.
  if (parser_.pstate == kRowNotBegun) {
    record_line_ = line_;
    if (split_plain_lines_ && lf != nullptr && SplitPlainLine(start, n)) {
      begin_ += n;
      bytes_read_ += n;
      ++line_;
      return;
    }
  }
  if (csv_parse(&parser_, start, n, OnField, OnRecordEnd, this) != n) {
    if (csv_error(&parser_) == CSV_EPARSE) Malformed();
    throw std::runtime_error(std::string("CSV parser: ") + csv_strerror(csv_error(&parser_)));
  }
  begin_ += n;
  bytes_read_ += n;
  if (lf != nullptr) ++line_;
  if (current_bytes_ + csv_get_buffer_size(&parser_) > kMaxRecordBytes) {
    throw CsvError("line " + std::to_string(record_line_) + ": record longer than " +
                   std::to_string(kMaxRecordBytes >> 20) + " MiB");
  }
}

bool CsvReader::SplitPlainLine(const char* line, size_t size) {
  size_t length = size - 1;  // without the line feed
  if (length != 0 && line[length - 1] == '\r') --length;
  if (std::memchr(line, '"', length) != nullptr || std::memchr(line, '\r', length) != nullptr) {
    return false;
  }
  if (length == 0) return true;  // a blank line holds no record
  current_.line = record_line_;
  const char* p = line;
  const char* end = line + length;
  while (true) {
    const void* d = std::memchr(p, delimiter_, static_cast<size_t>(end - p));
    const char* field_end = d != nullptr ? static_cast<const char*>(d) : end;
    current_.bytes.append(p, field_end);
    current_.ends.push_back(current_.bytes.size());
    current_.is_null.push_back(field_end == p);
    if (d == nullptr) break;
    p = field_end + 1;
  }
  OnRecordEnd('\n', this);
  return true;
}

void CsvReader::Finish() {
  finished_ = true;
  // In strict mode a quoted field still open at the end of the input fails here.
  if (csv_fini(&parser_, OnField, OnRecordEnd, this) != 0) {
    throw CsvError("line " + std::to_string(record_line_) +
                   ": a quoted field is not closed at the end of the file");
  }
}

bool CsvReader::Next(CsvRecord* record) {
  while (next_done_ == done_count_) {
    done_count_ = 0;
    next_done_ = 0;
    if (finished_) return false;
    if (begin_ == end_ ||
        (std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) == nullptr && !input_done_)) {
      // Keep the unfed tail at the front and read more behind it.
      if (begin_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == buffer_.size()) {
        // One line longer than the buffer: feed what is there (the parser keeps the field).
        FeedLine();
        continue;
      }
      if (!Fill()) {
        if (begin_ != end_) {
          FeedLine();
          continue;
        }
        Finish();
        continue;
      }
      continue;
    }
    FeedLine();
  }
  // The record is read in place: its entry is refilled only once every entry was handed out,
  // on a later call.
  const Pending& done = done_[next_done_++];
  record->fields.clear();
  record->is_null = done.is_null;
  size_t from = 0;
  for (const size_t to : done.ends) {
    record->fields.emplace_back(done.bytes.data() + from, to - from);
    from = to;
  }
  record->line = done.line;
  return true;
}

void AppendCsvField(std::string_view text, char delimiter, std::string* out) {
  // Leading and trailing blanks are quoted too: many readers trim them from unquoted fields.
  bool quote = text.empty() || text.front() == ' ' || text.front() == '\t' || text.back() == ' ' ||
               text.back() == '\t';
  for (const char c : text) {
    if (c == delimiter || c == '"' || c == '\n' || c == '\r') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out->append(text);
    return;
  }
  const size_t at = out->size();
  const size_t needed = csv_write(nullptr, 0, text.data(), text.size());
  out->resize(at + needed);
  csv_write(out->data() + at, needed, text.data(), text.size());
}

}  // namespace dbtool
