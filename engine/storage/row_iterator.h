// RowIterator: one way to walk the rows of a table, in physical order or in an index's order.
//
//   std::unique_ptr<RowIterator> it = table->NewRowIterator(session_id, index_id);
//   for (it->SeekToFirst(); it->Valid(); it->Next()) Use(it->RecordID(), it->Record());
//   if (!it->status().ok()) ...
//
// The iterator reads the table as its session sees it and holds the table for the whole walk
// (TableData::ReadScope: the critical section, and in multi-user mode the shared table lock and
// the counters' reload), so a walk is one consistent read; other writers wait until it goes.
// Positioning never raises: a failure (the shared lock refused, a damaged page, a row that
// cannot be read) leaves the iterator not Valid() with the failure in status():
// lock_error::kSetTableLock "Cannot set table lock" when the shared lock was refused (then for
// every positioning call), btree_error::kCannotRetrieveRecord "Cannot retrieve record for index"
// for an index entry whose row cannot be read, else the code and
// message of the engine's exception. Running off either end is no failure. Record() is a
// memory record buffer of the table's layout, valid until the next positioning call; BLOB fields
// hold their references, read them through the table's BLOB face.
//
// Ownership: the caller owns the iterator; the table must stay open while it lives. One
// iterator per session at a time: the session makes no other read of the table meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include "engine/pager/page.h"

namespace engine {

// The outcome of the iterator's last positioning call.
class RowIteratorStatus {
 public:
  RowIteratorStatus() = default;
  RowIteratorStatus(int code, std::string message) : code_(code), message_(std::move(message)) {}
  bool ok() const { return code_ == 0; }
  // The engine error code of the failure (0 when ok).
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_ = 0;
  std::string message_;
};

class RowIterator {
 public:
  virtual ~RowIterator() = default;
  RowIterator(const RowIterator&) = delete;
  RowIterator& operator=(const RowIterator&) = delete;

  // True while the iterator stands on a row.
  virtual bool Valid() const = 0;
  virtual void SeekToFirst() = 0;
  virtual void SeekToLast() = 0;
  // Physical order: the row `record_id` if it exists, else the first row after it. Index order:
  // the row's entry in the index (the row must exist), else not Valid().
  virtual void Seek(const PageItemID& record_id) = 0;
  // REQUIRES: Valid().
  virtual void Next() = 0;
  virtual void Prev() = 0;
  // REQUIRES: Valid().
  virtual const PageItemID& RecordID() const = 0;
  virtual const uint8_t* Record() const = 0;
  virtual const RowIteratorStatus& status() const = 0;

 protected:
  RowIterator() = default;
};

}  // namespace engine
