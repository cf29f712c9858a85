// CsvReader: the records of a CSV file, one at a time, with the line each begins on.
//
// The format is RFC 4180: records end at a line break (LF, CR LF or CR), fields are separated by
// the delimiter, a field may be quoted with '"' and then hold delimiters, line breaks and doubled
// quotes. Spaces are part of a field. An empty unquoted field is told apart from a quoted empty
// one ("") so that the caller can read the first as NULL. A UTF-8 byte-order mark at the start of
// the input is skipped. Blank lines are skipped. Anything else (a quote inside an unquoted field,
// text after a closing quote, a quoted field still open at the end of the input) is an error
// naming the line.
//
// Parsing is done by libcsv in strict mode; this class feeds it one line at a time so that the
// line number of every record is known, and bounds the memory a single record may take. A whole
// line without any quote or carriage return (but a last one before its line feed) that begins
// between records is split at the delimiters here instead: libcsv spends an indirect call per
// byte on the blank test that keeps spaces in fields, the largest cost of an import's first
// pass. Both give the same records (the fuzz target compares them).
#pragma once

#include <csv.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dbtool {

// A failure tied to a place in the CSV input: the message already names the line (and the
// column, where there is one).
class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One record: its fields' texts (views into the reader's buffer, valid until the next call of
// Next) and whether each was NULL (an empty unquoted field).
struct CsvRecord {
  std::vector<std::string_view> fields;
  std::vector<bool> is_null;
  int64_t line = 0;  // the line the record begins on, from 1
  size_t Size() const { return fields.size(); }
};

class CsvReader {
 public:
  // A record (its fields' bytes together) may not take more than this.
  static constexpr size_t kMaxRecordBytes = size_t{256} << 20;

  // Reads from `in`, which the caller owns and keeps open; `delimiter` separates fields (not a
  // quote or a line break). `split_plain_lines` false: every line goes through libcsv.
  CsvReader(std::FILE* in, char delimiter, bool split_plain_lines = true);
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // The next record; false at the end of the input. Throws CsvError for malformed input and
  // std::runtime_error when the input cannot be read.
  bool Next(CsvRecord* record);
  // Bytes of the input consumed so far (for progress).
  uint64_t BytesRead() const { return bytes_read_; }
  // Where the reader stands: the line after the last one fed to the parser.
  int64_t CurrentLine() const { return line_; }
  // Where the next record begins, as a byte offset into the input and its line, when the reader
  // stands cleanly between records (every record it completed was handed out); false otherwise
  // (several records on one line ended by carriage returns alone).
  bool NextRecordStart(uint64_t* offset, int64_t* line) const;
  // Goes on reading from a place NextRecordStart gave for the same input (REQUIRES: the reader
  // stands between records, as after a NextRecordStart that returned true).
  void ResumeAt(uint64_t offset, int64_t line);

 private:
  static void OnField(void* data, size_t size, void* self);
  static void OnRecordEnd(int terminator, void* self);
  // Reads more input; false at its end.
  bool Fill();
  // Feeds the parser up to and including the next line feed of the buffer (or all of it).
  void FeedLine();
  // Splits a complete line without quotes; false when libcsv must read it.
  bool SplitPlainLine(const char* line, size_t size);
  void Finish();
  [[noreturn]] void Malformed();

  std::FILE* in_;
  char delimiter_;
  bool split_plain_lines_;
  csv_parser parser_{};
  std::vector<char> buffer_;
  size_t begin_ = 0;  // first byte of buffer_ not yet fed
  size_t end_ = 0;    // end of the bytes read into buffer_
  bool at_start_ = true;
  uint64_t skipped_bom_ = 0;  // bytes of a byte-order mark passed over at the start
  bool input_done_ = false;
  bool finished_ = false;
  uint64_t bytes_read_ = 0;
  int64_t line_ = 1;         // line of the next byte fed
  int64_t record_line_ = 1;  // line the record being parsed began on

  // Records completed by the parser and not yet handed out (a line ended by CR alone can hold
  // several), with their fields' bytes in one buffer.
  struct Pending {
    std::vector<size_t> ends;  // end offset of each field in `bytes`
    std::vector<bool> is_null;
    std::string bytes;
    int64_t line = 0;
    void Clear() {
      ends.clear();
      is_null.clear();
      bytes.clear();
    }
  };
  std::vector<Pending> done_;
  size_t done_count_ = 0;
  size_t next_done_ = 0;
  Pending current_;
  size_t current_bytes_ = 0;
};

// Appends `text` to `out` as one CSV field: as it is when it needs no quoting, else quoted with
// doubled quotes (through libcsv). Quoted are texts holding the delimiter, a quote or a line
// break, and texts beginning or ending with a blank. An empty text is written as "" (a NULL is
// written by the caller as nothing at all).
void AppendCsvField(std::string_view text, char delimiter, std::string* out);

}  // namespace dbtool
