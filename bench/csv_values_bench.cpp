// dbtool's CSV value texts: a row of the five-column shape of the table-data benchmarks
// (ID INTEGER, N INTEGER, NAME VARCHAR(35), AMOUNT DOUBLE, DAY DATE) read from its field texts
// into a memory record, and written back as texts. The import of a file pays the read once per
// row besides the CSV splitting and the insert.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/metadata/field_def.h"
#include "engine/platform/locale.h"
#include "tests/support/allocation_counter.h"
#include "tools/dbtool/csv_values.h"

namespace {

using namespace engine;

// Rows are used in turn through `row++ % kRows`, so runs longer than 4096 iterations wrap round
// and reuse the same texts.
constexpr int kRows = 4096;

// Builds the field definitions once, plus the five field texts of every row. A true `non_ascii`
// gives each NAME text non-ASCII letters; a false one keeps it ASCII.
struct Shape {
  FieldDefs defs;
  std::vector<std::vector<std::string>> texts;  // kRows rows of 5 field texts

  explicit Shape(bool non_ascii) {
    auto add = [&](const char* name, AdvancedFieldType type, int32_t size) {
      FieldDef* def = defs.AddCreated();
      def->SetName(name);
      def->SetFieldDefDataType(type, size);
    };
    add("ID", aftInteger, 0);
    add("N", aftInteger, 0);
    add("NAME", aftString, 35);
    add("AMOUNT", aftDouble, 0);
    add("DAY", aftDate, 0);
    // Must run after the last field is added, because the memory offsets and the record buffer
    // size read later come from it.
    defs.RecalcFieldOffsets();
    for (int id = 0; id < kRows; ++id) {
      char name[64], amount[32], day[16];
      std::snprintf(name, sizeof name, non_ascii ? "kunde nr. %08d Ærø" : "customer number %08d",
                    id);
      std::snprintf(amount, sizeof amount, "%.3f", (id % 1000) / 1000.0);
      // For id 123 this gives "2023-04-12": 123 % 100 = 23, 123 % 12 + 1 = 4, 123 % 28 + 1 = 12.
      // Days only reach 28, so every month gets a valid date.
      std::snprintf(day, sizeof day, "20%02d-%02d-%02d", id % 100, id % 12 + 1, id % 28 + 1);
      texts.push_back({std::to_string(id), std::to_string(id * 7 + 3), name, amount, day});
    }
  }
};

void BM_ReadRow(benchmark::State& state) {
  // Pins the locale to da_DK for the length of this function, so the texts are parsed under the
  // same locale on every machine.
  locale::ScopedLocale pin("da_DK");
  Shape shape(state.range(0) != 0);
  std::vector<uint8_t> record(static_cast<size_t>(shape.defs.GetMemoryRecordBufferSize()));
  // The count is taken after the setup, so Shape and the record buffer are not charged to the
  // rows.
  const int64_t allocations_before = testing::AllocationCount();
  size_t row = 0;
  for (auto _ : state) {
    const std::vector<std::string>& texts = shape.texts[row++ % kRows];
    for (int f = 0; f < 5; ++f) {
      // An empty result means the text was stored in the record. Any other result is the reason it
      // failed, and it marks the run as failed.
      std::string reason =
          dbtool::ParseFieldText(*shape.defs.GetDef(f), f, texts[f], record.data(), nullptr);
      if (!reason.empty()) state.SkipWithError(reason.c_str());
    }
    benchmark::DoNotOptimize(record.data());
  }
  // One iteration is one row, so a rate over the iterations gives rows per second.
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs/row"] =
      static_cast<double>(testing::AllocationCount() - allocations_before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadRow)->ArgName("non_ascii")->Arg(0)->Arg(1);

void BM_WriteRow(benchmark::State& state) {
  locale::ScopedLocale pin("da_DK");
  Shape shape(false);
  // The records are parsed before timing starts, so the timed loop measures only the formatting.
  std::vector<std::vector<uint8_t>> records(kRows);
  for (int r = 0; r < kRows; ++r) {
    records[r].assign(static_cast<size_t>(shape.defs.GetMemoryRecordBufferSize()), 0);
    for (int f = 0; f < 5; ++f) {
      dbtool::ParseFieldText(*shape.defs.GetDef(f), f, shape.texts[r][f], records[r].data(),
                             nullptr);
    }
  }
  std::string line;
  size_t row = 0;
  for (auto _ : state) {
    line.clear();
    const std::vector<uint8_t>& record = records[row++ % kRows];
    for (int f = 0; f < 5; ++f) {
      dbtool::FormatFieldText(*shape.defs.GetDef(f), record.data(), &line);
      // A comma follows every field, the last one included, so separator costs are measured for
      // all five fields.
      line.push_back(',');
    }
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteRow);

}  // namespace
