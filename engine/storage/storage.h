// The storage engine as its callers see it: include this header, not the kinds behind it.
//
//   DatabaseData / DiskDatabase     a database shared by the sessions of the process
//                                   (database_data.h); MemoryDatabase() and TemporaryDatabase()
//                                   the two process-wide local ones (local_database_data.h)
//   TableData                       one table with its row pipeline, BLOB face, locks and
//                                   iterators (table_data.h)
//   TableCursor                     what a table needs of a cursor (table_cursor.h)
//   RowIterator                     one way to walk rows (row_iterator.h)
//   BlobStore                       the record-buffer side of BLOB fields (blob_store.h)
//   CheckDatabase                   the structural check of a database file (database_check.h)
//
// The kinds (DiskTableData, MemoryTableData, TemporaryTableData, their record and BLOB managers)
// stay behind these: a caller that needs one is part of the storage engine.
#pragma once

#include "engine/storage/blob_store.h"
#include "engine/storage/database_check.h"
#include "engine/storage/database_data.h"
#include "engine/storage/local_database_data.h"
#include "engine/storage/lock_type.h"
#include "engine/storage/record_bitmap.h"
#include "engine/storage/row_iterator.h"
#include "engine/storage/table_cursor.h"
#include "engine/storage/table_data.h"
