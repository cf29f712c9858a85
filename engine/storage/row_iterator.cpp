#include "engine/storage/row_iterator.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/storage/base_index_manager.h"
#include "engine/storage/base_record_manager.h"
#include "engine/storage/table_data.h"

namespace engine {

namespace {

// What both orders share: the read scope held for the iterator's life, the row it stands on and
// the status of the last positioning call. Each positioning call goes through Position(), which
// refuses when the scope was not had and turns an engine failure into the status, so that no
// positioning call raises.
class TableRowIterator : public RowIterator {
 public:
  // Without `take_scope` the caller holds the table already (a walk inside an operation).
  TableRowIterator(TableData* table, int32_t session_id, bool take_scope)
      : table_(table), session_id_(session_id), held_(!take_scope) {
    if (held_) return;
    try {
      scope_.emplace(table, session_id);
      if (!scope_->ok()) {
        scope_.reset();
        opening_status_ = RowIteratorStatus(lock_error::kSetTableLock, "Cannot set table lock");
      }
    } catch (const EngineException& e) {
      scope_.reset();
      opening_status_ = RowIteratorStatus(e.NativeError(), e.Message());
    }
    status_ = opening_status_;
  }

  bool Valid() const override { return valid_; }
  const PageItemID& RecordID() const override { return record_id_; }
  const uint8_t* Record() const override { return buffer_.data(); }
  const RowIteratorStatus& status() const override { return status_; }

 protected:
  // Runs one positioning step; `step` returns whether the iterator now stands on a row (in
  // record_id_ and buffer_). A step that raises leaves the iterator not Valid() with the failure.
  template <typename Step>
  void Position(Step step) {
    valid_ = false;
    status_ = opening_status_;
    if (!HasScope()) return;
    try {
      valid_ = step();
    } catch (const EngineException& e) {
      valid_ = false;
      status_ = RowIteratorStatus(e.NativeError(), e.Message());
    }
  }

  // Makes the status of a step that found the table's structures inconsistent.
  bool Fail(int code, const char* message) {
    status_ = RowIteratorStatus(code, message);
    return false;
  }

  // Whether the table is held (false: every positioning call reports opening_status_).
  bool HasScope() const { return held_ || scope_.has_value(); }
  // Stops every positioning call with `status`.
  void Refuse(RowIteratorStatus status) {
    scope_.reset();
    held_ = false;
    opening_status_ = std::move(status);
    status_ = opening_status_;
  }

  TableData* table_;
  int32_t session_id_;
  // Set when the scope could not be had (or raised): every positioning call reports it.
  RowIteratorStatus opening_status_;
  RowIteratorStatus status_;
  std::optional<TableData::ReadScope> scope_;
  bool held_;
  bool valid_ = false;
  PageItemID record_id_;
  std::vector<uint8_t> buffer_;
};

// Physical order: the record manager's own order of rows.
class PhysicalRowIterator final : public TableRowIterator {
 public:
  PhysicalRowIterator(TableData* table, int32_t session_id, bool take_scope)
      : TableRowIterator(table, session_id, take_scope) {
    if (HasScope()) {
      buffer_.assign(static_cast<size_t>(table->FieldManager()->GetMemoryRecordBufferSize()), 0);
    }
  }

  void SeekToFirst() override {
    Position([&] { return Read(grmNext, PageItemID{}, /*first=*/true, /*last=*/false); });
  }
  void SeekToLast() override {
    Position([&] { return Read(grmPrior, PageItemID{}, /*first=*/false, /*last=*/true); });
  }
  void Seek(const PageItemID& record_id) override {
    Position([&] {
      // The row itself, else (a slot that holds none) the first row after it.
      return Read(grmCurrent, record_id, false, false) || Read(grmNext, record_id, false, false);
    });
  }
  void Next() override { Step(grmNext); }
  void Prev() override { Step(grmPrior); }

 private:
  void Step(GetRecordMode mode) {
    if (!valid_) return;
    const PageItemID from = record_id_;
    Position([&] { return Read(mode, from, false, false); });
  }

  // One read of the record manager; true on a row. Running off either end is no failure; a
  // navigation step that finds no row where the manager says one is is.
  bool Read(GetRecordMode mode, const PageItemID& from, bool first, bool last) {
    std::fill(buffer_.begin(), buffer_.end(), uint8_t{0});
    NavigationInfo info;
    info.get_record_mode = mode;
    info.record_id = from;
    info.first_position = first;
    info.last_position = last;
    info.record_buffer = buffer_.data();
    table_->RecordManager()->GetRecordBuffer(session_id_, &info);
    switch (info.get_record_result) {
      case grrOK:
        record_id_ = info.record_id;
        return true;
      case grrBOF:
      case grrEOF:
        return false;
      case grrError:
        // grmCurrent on a slot without a row is the caller's question, not a failure.
        if (mode == grmCurrent) return false;
        return Fail(kErrRecordNotFound, "Record not found");
    }
    return false;
  }
};

// Index order: the entries of one index, each row read by its identifier.
class IndexRowIterator final : public TableRowIterator {
 public:
  IndexRowIterator(TableData* table, int32_t session_id, int32_t index_id)
      : TableRowIterator(table, session_id, /*take_scope=*/true) {
    if (!HasScope()) return;
    try {
      index_ = table->UseIndex(session_id, index_id);
    } catch (const EngineException& e) {
      Refuse(RowIteratorStatus(e.NativeError(), e.Message()));
    }
  }

  void SeekToFirst() override {
    Position([&] { return Navigate(grmNext, /*first=*/true, /*last=*/false); });
  }
  void SeekToLast() override {
    Position([&] { return Navigate(grmPrior, /*first=*/false, /*last=*/true); });
  }
  void Seek(const PageItemID& record_id) override {
    Position([&] {
      // The row is read first: its key leads to its entry.
      if (!table_->ReadRecordForIndex(session_id_, record_id, &buffer_)) return false;
      KeyPath path;
      if (!index_->GetIndexPosition(session_id_, record_id, buffer_.data(), &path)) {
        // Every row of the table has its entry: the index is damaged.
        return Fail(btree_error::kCannotRetrieveRecord, "Cannot retrieve record for index");
      }
      record_id_ = record_id;
      cache_.position = path;
      cache_.index_id = index_->Def()->ObjectID();
      cache_.record_id = record_id;
      cache_.table_state = table_->RecordManager()->TableState();
      return true;
    });
  }
  void Next() override {
    if (valid_) Position([&] { return Navigate(grmNext, false, false); });
  }
  void Prev() override {
    if (valid_) Position([&] { return Navigate(grmPrior, false, false); });
  }

 private:
  // One step of the index from an end or from the current row (whose buffer is still in
  // buffer_, for the index to find its entry when the position cache does not hold it).
  bool Navigate(GetRecordMode mode, bool first, bool last) {
    IndexNavigation navigation;
    navigation.get_record_mode = mode;
    navigation.record_id = record_id_;
    navigation.record_buffer = &buffer_;
    navigation.first_position = first;
    navigation.last_position = last;
    const GetRecordResult result = index_->GetRecordBuffer(
        session_id_, &navigation, table_->RecordManager()->TableState(), &cache_);
    switch (result) {
      case grrOK:
        record_id_ = navigation.record_id;
        return true;
      case grrBOF:
      case grrEOF:
        return false;
      case grrError:
        // An entry whose row cannot be read, or a current row the index does not hold.
        return Fail(btree_error::kCannotRetrieveRecord, "Cannot retrieve record for index");
    }
    return false;
  }

  Index* index_ = nullptr;
  IndexPositionCache cache_;
};

}  // namespace

std::unique_ptr<RowIterator> TableData::NewRowIterator(int32_t session_id, int32_t index_id) {
  if (index_id == -1) return std::make_unique<PhysicalRowIterator>(this, session_id, true);
  return std::make_unique<IndexRowIterator>(this, session_id, index_id);
}

std::unique_ptr<RowIterator> TableData::NewRowIteratorInScope(int32_t session_id) {
  return std::make_unique<PhysicalRowIterator>(this, session_id, false);
}

}  // namespace engine
