// Every native error code the engine raises, in one place.
//
// Codes are five digits in three families (10000, 20000 and 30000 and up). Many are fixed by the
// engine's published behaviour: callers and users rely on them (30445 makes the front ask for
// the password again; 20235 is the mixed single/multi-user open), so they keep their numbers.
// The codes the engine chose for itself sit in one range per layer, inside blocks that no fixed
// code uses:
//
//   platform  20400-20449     types     20450-20499     crypto   20500-20549
//   metadata  20550-20599     pager     20600-20799     btree    20800-20899
//   storage   20900-21199     front     21200-21299     sql      21300-21399
//   codecs    21400-21449
//
// A test reads this file and fails when two names share a number, so a new code is added here,
// in its layer's range, and nowhere else.
#pragma once

namespace engine {

// ---- platform: locale, collation and code-page conversion ----
namespace locale {
// "String ordering is not available for locale '%s'"
inline constexpr int kLocaleCollatorUnavailable = 20400;
// "Date and time formats are not available for locale '%s'"
inline constexpr int kLocaleDateFormatUnavailable = 20401;
// "The ANSI code page converter is not available"
inline constexpr int kAnsiConverterUnavailable = 20402;
// "Text cannot be converted to the ANSI code page"
inline constexpr int kAnsiConversionFailed = 20403;
}  // namespace locale

// ---- types ----
// "Unknown DateFormatType": a date format token of a kind outside the enumeration.
inline constexpr int kErrUnknownDateFormatType = 20450;
// Block copies between streams and files.
// "Cannot read from stream. ..." / "Cannot write to stream. ...": a block of a copy came up short
inline constexpr int kErrStreamCopyRead = 20452;
inline constexpr int kErrStreamCopyWrite = 20453;
// "Stream size cannot be changed": SetSize of a stream of fixed size
inline constexpr int kErrStreamSizeFixed = 20454;
// "Cannot open file '%s': %s" / "Cannot write file '%s': %s" / "Cannot read file '%s': %s"
inline constexpr int kErrStreamFile = 20455;

// ---- types: fixed codes of the value types, comparison, conversion and value streams ----
namespace value_error {
inline constexpr int kUnknownHostFieldType = 30289;  // "Unknown DataType: '%s'" (host field type)
inline constexpr int kUnknownValueSizeType = 30050;  // "Unknown DataType: '%s'" (a type without a value size)
inline constexpr int kIncompatibleCompare = 30044;   // "Cannot compare Incompatible DataTypes: '%s' and '%s'"
inline constexpr int kCompareUnknownType = 30047;    // "Unknown DataType: '%s'" (comparison)
inline constexpr int kCompareNull = 30140;           // "Value is Null" (comparison without a buffer)
inline constexpr int kAmPmWordExpected = 30129;      // "AM/PM word expected, but '%s' found"
inline constexpr int kBufferSizeExceeded = 20056;    // "Buffer size exceeded"
inline constexpr int kDivisionError = 30128;         // "Division error: %s"
inline constexpr int kInvertNonNumeric = 30123;      // "Cannot invert value with non-numeric type '%s'"
// A value stream: each field's short write or read, an unknown type byte (10183) and a size that
// does not fit the type (10185).
inline constexpr int kSaveDataType = 10179;
inline constexpr int kSaveNullFlag = 10180;
inline constexpr int kSaveSize = 10181;
inline constexpr int kSaveData = 10182;
inline constexpr int kLoadDataType = 10183;          // also "Unknown DataType: '%s'"
inline constexpr int kLoadNullFlag = 10184;
inline constexpr int kLoadSize = 10185;
inline constexpr int kLoadData = 10186;              // "Cannot read from stream. Position = %d, ..."
inline constexpr int kGetNull = 30016;               // "Value is Null" (a typed getter on NULL)
inline constexpr int kUnsupportedHostSet = 30113;    // "Unsupported Variant Type %s" (from a host value)
inline constexpr int kUnsupportedHostGet = 30114;    // "Unsupported Variant Type %s" (to a host value)
}  // namespace value_error

// ---- crypto ----
// A cipher used wrongly: an algorithm outside the table, a bad key length, use before InitKey.
inline constexpr int kErrCipherMisuse = 20500;

// ---- metadata: definition lists ----
// "List index out of bounds (%d)"
inline constexpr int kErrListIndexOutOfBounds = 20550;
// "A definition is required": a null or wrongly typed definition added to a list.
inline constexpr int kErrDefinitionRequired = 20551;

// ---- metadata: fixed codes of the definitions ----
namespace metadata_error {
inline constexpr int kUnsupportedAdvancedType = 30007;  // "Unsupported data type '%s'" (declared type)
inline constexpr int kUnsupportedBaseType = 30008;      // "Unsupported data type '%s'" (storage type)
inline constexpr int kConstraintNotImplemented = 30035; // "Not implemented yet"
inline constexpr int kUnknownConstraintType = 30316;    // "Unknown Constraint Type: '%d'"
inline constexpr int kMethodNotOverridden = 30339;      // "The method '%s' is not overrided in class '%s'"
inline constexpr int kDuplicateFieldName = 10424;       // "Duplicate field name %s"
inline constexpr int kDifferentListLengths1 = 10278;    // "Error - different list lengths. L1 = %d, L2 = %d"
inline constexpr int kDifferentListLengths2 = 10279;
inline constexpr int kNilFieldNames = 10389;            // "Nil pointer occured"
inline constexpr int kNilDirections = 10390;            // "Nil pointer occured"
inline constexpr int kNilCases = 10391;                 // "Nil pointer occured"
}  // namespace metadata_error

// ---- pager: the operating-system file behind a database (DatabaseFile) ----
namespace file_error {
inline constexpr int kBlankFileName = 20600;
inline constexpr int kClosedFileOperation = 20601;
inline constexpr int kOpenedFileOperation = 20602;
inline constexpr int kCreateFile = 20603;
inline constexpr int kOpenFile = 20604;
inline constexpr int kCloseFile = 20605;
inline constexpr int kDeleteFile = 20606;
inline constexpr int kRenameFile = 20607;
inline constexpr int kSetPosition = 20608;
inline constexpr int kGetPosition = 20609;
inline constexpr int kFlush = 20610;
inline constexpr int kGetSize = 20611;
inline constexpr int kSetSize = 20612;
inline constexpr int kUnknownAccessMode = 20613;
inline constexpr int kUnknownShareMode = 20614;
inline constexpr int kRead = 20615;   // default read failure code
inline constexpr int kWrite = 20616;  // default write failure code
// "Cannot write to file '%s': %s" (a file opened read-only; the reason it is)
inline constexpr int kWriteReadOnly = 20617;
}  // namespace file_error

// ---- pager: the database file's prologue and raw page I/O (PageFile) ----
namespace db_error {
inline constexpr int kNotOpened = 20620;
inline constexpr int kInUse = 20621;
inline constexpr int kInvalidSignature = 20622;
inline constexpr int kInvalidFormat = 20623;
inline constexpr int kDatabaseLocked = 20624;
inline constexpr int kObjectIDLocked = 20625;
inline constexpr int kTablesLocked = 20626;
inline constexpr int kTablesUnlock = 20627;
inline constexpr int kInvalidPageOffset = 20628;
inline constexpr int kReadHeader = 20629;
inline constexpr int kWriteHeader = 20630;
inline constexpr int kReadPage = 20631;
inline constexpr int kWritePage = 20632;
inline constexpr int kDecryptCRC = 20633;
inline constexpr int kEncrypt = 20634;
inline constexpr int kInvalidPageNo = 20635;
// "Unknown database format version %s: this engine reads format versions up to %s ..."
inline constexpr int kUnknownVersion = 20636;
inline constexpr int kIncorrectPassword = 30445;  // fixed: the front asks for the password again
}  // namespace db_error

// ---- pager: the page cache (PageManager and its subclasses) ----
enum PageManagerError : int {
  kErrInvalidSessionID = 20640,
  kErrPageReadFailed = 20641,
  kErrInvalidPageType = 20642,
  kErrPageUsedByOtherSession = 20643,
  kErrInvalidPageNumber = 20644,
  kErrSessionPagesNotReleased = 20645,
  kErrInvalidPage = 20646,
  kErrCannotWriteUsedPage = 20647,
  kErrCannotRemoveUsedPage = 20648,
  kErrInvalidIndexPage = 20649,
  kErrNonCommittedPages = 20650,
  kErrPageNotFound = 20651,
  kErrSortedListEmpty = 20652,
  kErrSortedListNotFound = 20653,
  kErrInvalidPageModification = 20654,
  kErrPageBufferNil = 20655,
  kErrUnknownPageType = 20656,
};

// ---- pager: the rollback journal beside the database file ----
namespace journal_error {
inline constexpr int kCreate = 20740;    // "Cannot create journal file: '%s' Error code: %d. ..."
inline constexpr int kWrite = 20741;     // "Cannot write journal file: '%s' Error code: %d. ..."
inline constexpr int kSync = 20742;      // "Cannot flush journal file: '%s' Error code: %d. ..."
inline constexpr int kRead = 20743;      // "Cannot read journal file: '%s' Error code: %d. ..."
inline constexpr int kDelete = 20744;    // "Cannot delete journal file: '%s' Error code: %d. ..."
inline constexpr int kRecovery = 20745;  // "Cannot roll back the interrupted commit in '%s' ..."
inline constexpr int kReadOnlyRecovery =
    20746;  // "Cannot read '%s': an interrupted commit left ..."
}  // namespace journal_error

// ---- pager: the free-space maps ----
namespace fsm_error {
inline constexpr int kWrongMapPageType = 20660;
inline constexpr int kPageNotAddressable = 20661;
inline constexpr int kPageAlreadyUsed = 20662;
inline constexpr int kPageAlreadyFree = 20663;
inline constexpr int kSystemPage = 20664;
inline constexpr int kMapDamaged = 20665;
}  // namespace fsm_error

// ---- pager: internal files ----
enum InternalFileError : int {
  kErrClosedInternalFile = 20670,
  kErrInternalFileExists = 20671,
  kErrBrokenChain = 20672,
  kErrReadPastInternalFile = 20673,
  kErrChainTooShort = 20674,
  kErrDirectFilePageType = 20675,
  kErrSeekPastInternalFile = 20676,
  kErrWritePastInternalFile = 20677,
  kErrTableFileCompression = 20678,
  kErrTableFileDecompression = 20679,
  kErrInvalidPageNo = 20680,
};

// ---- pager: the system directory, the table list, the active sessions file ----
enum SystemDirectoryError : int { kErrSystemDirectoryPage = 20685 };
enum TableListError : int {
  kErrTableListOpened = 20690,
  kErrTableExists = 20691,
  kErrTableDoesNotExist = 20692,
  kErrTableNameTooLong = 20693,
  kErrTableListFormat = 20694,
  kErrInvalidTableName = 20695,  // "Invalid table name '%s': ..."
};
enum ActiveSessionsError : int {
  kErrMaxConnections = 20700,
  kErrDisconnectSession = 20701,
  kErrUnlockSessionsFile = 20702,
  kErrInvalidSessionSlot = 20703,
};

// ---- pager: the shared database object (DiskDatabaseData) ----
enum DiskDatabaseDataError : int {
  kErrMixedUserModes = 20235,  // fixed
  kErrNotConnected = 20710,
  kErrSessionNotConnected = 20711,
};


// ---- storage: record buffers, record pages, the record and field managers ----
enum RecordStorageError : int {
  kErrNoFieldsSpecified = 20900,      // "Error creating table - no fields were specified"
  kErrRecordTooLarge = 20901,         // "Cannot create table. Record is too large ..."
  kErrInvalidRecordsOnPage = 20902,   // "Invalid number of records on page"
  kErrRecordPageFull = 20903,         // "Cannot add record to page. Page is full"
  kErrRecordNotFound = 20904,         // "Record not found" (a used slot that cannot be read)
  kErrFirstRecordNotFound = 20905,    // "Record not found. PageNo=%d, PageRecordCount=%d"
  kErrLastRecordNotFound = 20906,     // "Record not found" (last row of a page)
  kErrRecNoRecordNotFound = 20907,    // "Record not found" (rank lookup)
  kErrAutoincMaxExceeded = 20908,     // "Autoinc max value exceeded for field '%s'"
  kErrAutoincFieldNotFound = 20909,   // "Field #%d not found"
  kErrNoSequenceLastValue = 20910,    // "No SequenceLastValue in session for sequence '%s'. ..."
  kErrBlobBlockSize = 20911,          // "BLOB block size should be > 0 for field %s"
  kErrInvalidTableHeaderData = 20912, // "Invalid table header data" (most-updated content)
  kErrRecordPageIndexRootSave = 20913,  // writing the record page index root to the metadata
  kErrRecordPageIndexRootLoad = 20914,  // reading it back
  kErrRecordManagerNotInitialised = 20915,  // "Record manager is not initialised"
};

// ---- storage: BLOB values, their pages, cache and streams ----
enum BlobStorageError : int {
  kErrStreamBlockSizeZero = 20920,   // "Stream block size = 0 is not allowed"
  kErrCannotReadBlob = 20921,        // "Cannot read BLOB field value"
  kErrInvalidBlobSize = 20922,       // "Invalid blob field size" (also a damaged entry list)
  kErrBlobPageFull = 20923,          // "Cannot add blob. Page is full: BlobCount=%d, ..."
  kErrBlobNotFound = 20924,          // "Cannot find blob field"
  kErrInvalidBlobID = 20925,         // "Invalid blob field ID"
  kErrBlobCacheNotReleased = 20926,  // "Blob cache not released"
  kErrBlobStreamRead = 20927,        // "Cannot read from stream. ReadSize = %d"
  kErrBlobStreamWrite = 20928,       // "Error writing to stream" (storing a posted value)
  kErrTemporaryFile = 20930,         // a temporary stream's file failed (the platform's text)
  kErrNotBlobField = 20931,          // "Field #%d is not a BLOB field"
  kErrBlobPageIndexRootSave = 20932,  // writing the BLOB page index root to the metadata
  kErrBlobPageIndexRootLoad = 20933,  // reading it back
};

// ---- storage: database and table data objects (create, open, drop, rename, rows, constraints) ----
namespace table_error {
// "Cannot access table '%s' in exclusive mode. Table is open by other cursors"
inline constexpr int kOpenByOtherCursors = 21000;
// "Cannot delete table '%s'. Table is open by another dataset"
inline constexpr int kDeleteOpenTable = 21001;
// "Cannot rename table '%s'. Table is open by another dataset"
inline constexpr int kRenameOpenTable = 21002;
// "Field '%s' not found" (renaming a field, linking a constraint)
inline constexpr int kFieldNotFound = 21003;
// "Cannot rename field '%s'. Field '%s' already exists"
inline constexpr int kFieldExists = 21004;
// "Index '%s' not found" (linking a constraint)
inline constexpr int kIndexNotFound = 21005;
// "Not implemented yet": a foreign-key or unknown constraint
inline constexpr int kConstraintNotImplemented = 21006;
// "Primary Key constraint '%s' violated. Duplicate found."
inline constexpr int kPrimaryKeyViolated = 21007;
// "Constraint unique '%s' violated. Duplicate found."
inline constexpr int kUniqueViolated = 21008;
// "Constraint '%s' violated. Value in field '%s' cannot be null"
inline constexpr int kNotNullViolated = 21009;
// "Constraint '%s' violated. Value in field '%s' cannot be lower than '%s'"
inline constexpr int kCheckLowerViolated = 21010;
// "Constraint '%s' violated. Value in field '%s' cannot be greater than '%s'"
inline constexpr int kCheckGreaterViolated = 21011;
// "Field #%d not found": a constraint naming a field the table does not have
inline constexpr int kConstraintFieldMissing = 21012;
// "Nil pointer occured": a table operation on a table that is not open
inline constexpr int kTableNotOpen = 21013;
// "Pointer is nil": a row operation without a cursor or its buffers
inline constexpr int kNilCursor = 21014;
// "Cannot repair page index for large table. Table name: \"%s\""
inline constexpr int kRepairLargeTable = 21015;
// "Index #%d not found": an index identifier the table does not have
inline constexpr int kIndexIDNotFound = 21016;
// "Cannot insert record" / "Cannot update record" / "Cannot delete record": the record manager
// refused the row
inline constexpr int kInsertRecord = 21017;
inline constexpr int kUpdateRecord = 21018;
inline constexpr int kDeleteRecord = 21019;
// "Cannot create temporary index: no temporary page manager"
inline constexpr int kNoTemporaryPageManager = 21020;
}  // namespace table_error

// ---- storage: in-memory and temporary page stores and record managers ----
namespace memory_error {
// "Page allocation not released": a memory (or temporary) page read or written while its number
// is not allocated
inline constexpr int kPageNotAllocated = 21100;
// "Invalid pointer": a temporary page beyond the memory share while there is no page file
inline constexpr int kInvalidPointer = 21101;
// "Invalid record size = 0"
inline constexpr int kInvalidRecordSize = 21102;
// "Cannot read from stream. ..." / "Cannot write to stream. ...": saving or loading a memory
// page store, also a count or size in the stream that asks for more bytes than the stream holds
inline constexpr int kStoreStreamRead = 21103;
inline constexpr int kStoreStreamWrite = 21104;
// "Invalid memory page store: %s": values of a loaded page store that do not fit together
inline constexpr int kInvalidStore = 21105;
// The same three for the rows of an in-memory table ("Invalid memory table rows: %s")
inline constexpr int kRowsStreamRead = 21106;
inline constexpr int kRowsStreamWrite = 21107;
inline constexpr int kInvalidRows = 21108;
// "Cannot read temporary record page %d": a page of a temporary table's row file came up short
inline constexpr int kTemporaryRowsRead = 21109;
// The same three for the BLOB values of an in-memory table ("Invalid memory table BLOBs: %s")
inline constexpr int kBlobsStreamRead = 21110;
inline constexpr int kBlobsStreamWrite = 21111;
inline constexpr int kInvalidBlobs = 21112;
// "Cannot read temporary BLOB value %d": a value of a temporary table's BLOB stream came up short
inline constexpr int kTemporaryBlobRead = 21113;
// "Cannot write temporary BLOB value": appending to a temporary table's BLOB stream failed
inline constexpr int kTemporaryBlobWrite = 21114;
// "Invalid memory table stream: %s": a saved in-memory table whose parts do not fit together
inline constexpr int kInvalidTableStream = 21115;
// "Cannot update record" / "Cannot delete record": rows of a temporary table are only appended
inline constexpr int kTemporaryRowChange = 21116;
}  // namespace memory_error

// ---- storage: table and record locks between sessions and processes ----
namespace lock_error {
// "Cannot set table lock"
inline constexpr int kSetTableLock = 21150;
// "Cannot set table lock. Try to repair the database or increase number of allowed connections"
inline constexpr int kSessionBeyondLockFile = 21151;
// "Cannot unlock table"
inline constexpr int kUnlockTable = 21152;
// "Cannot lock record"
inline constexpr int kLockRecord = 21153;
// "Cannot unlock record"
inline constexpr int kUnlockRecord = 21154;
// "Cannot remove table lock. Lock not found"
inline constexpr int kLockNotFound = 21155;
// "Some table locks still exist"
inline constexpr int kLocksStillExist = 21156;
// "Cannot commit changes. Locks of modified tables failed"
inline constexpr int kCommitLocksFailed = 21157;
// "Nil pointer occured": a lock request without the table's lock file
inline constexpr int kNilLocksFile = 21158;
// "Cannot open table '%s'. Table is locked"
inline constexpr int kOpenTableLocked = 21159;
// "Cannot access table '%s' in exclusive mode. Table is open by another user"
inline constexpr int kExclusiveOpenLocked = 21160;
// "Invalid lock type: %d": a lock type outside the seven, or one a request cannot name
inline constexpr int kInvalidLockType = 21161;
}  // namespace lock_error

// ---- storage: the kinds of damage the database check reports (CheckFinding::kind) ----
enum DatabaseCheckKind : int {
  kCheckUnreadablePage = 20950,     // a page beyond the file, a map page, or an unreadable one
  kCheckWrongPageType = 20951,      // a page of another type than its structure needs
  kCheckBrokenChain = 20952,        // an internal-file chain that loops or leaves the file
  kCheckPageReachedTwice = 20953,   // a page reached from two structures
  kCheckUnreachedUsedPage = 20954,  // a page the maps hold as used that nothing reaches
  kCheckReachedFreePage = 20955,    // a page something reaches that the maps hold as free
  kCheckTreeKeyOrder = 20956,       // tree entries or separators out of key order
  kCheckTreeLinks = 20957,          // child, sibling or level links of a tree that do not match
  kCheckTreeEntryCount = 20958,     // a tree page's header or entry count out of range
  kCheckRecordPageCount = 20959,    // a directory count differing from the page's used slots
  kCheckRecordPageNotIndexed = 20960,  // a record page of a table that its directory misses
  kCheckRowCount = 20961,           // the directory's rows differing from the stored row count
  kCheckIndexEntries = 20962,       // a table index whose entries do not match the rows
  kCheckTableFile = 20963,          // unreadable content of a system file or a table's file
  kCheckBlobValue = 20964,          // a BLOB reference whose entry or page chain is damaged
  kCheckRepairNeeded = 20965,       // the header marked "repair needed" (write-changes state 1)
  kCheckDuplicateKey = 20966,       // a unique or primary index holding one key more than once
};
// "Leaked pages are returned only from a database without other damage (%d problems found)"
inline constexpr int kRepairRefused = 20970;
// "The repair-needed mark stays: the database still has %d problems"
inline constexpr int kRepairMarkKept = 20971;

// ---- front: sessions and the database component ----
namespace front_error {
inline constexpr int kInvalidSessionName = 20002;    // fixed: "Invalid session name '%s'"
inline constexpr int kEngineNotInitialized = 20007;  // fixed: "Database Engine is not initialized"
// fixed: "Cannot create database. Database is already open"
inline constexpr int kCreateOpenDatabase = 20092;
// fixed: "Database is not within a transaction. Cannot perform operation"
inline constexpr int kNotInTransaction = 20229;
// fixed: the repair an open asked for failed: the database cannot be converted to the new format
inline constexpr int kCannotConvert = 20238;
inline constexpr int kPasswordInvalid = 20298;  // fixed: "Database password is invalid."
// fixed: "There is not enough free space on drive to perform required operation with the ..."
inline constexpr int kNotEnoughDiskSpace = 20303;
// The database errors the component raises itself (no published code).
inline constexpr int kDatabaseNameMissing = 21200;  // "Database name missing"
inline constexpr int kDatabaseFileMissing = 21201;  // "Database file '%s' does not exist"
inline constexpr int kDatabaseOpenError = 21202;    // "Database open error"
// "Cannot perform this operation on an open database"
inline constexpr int kDatabaseIsOpen = 21203;
// "Cannot perform this operation on a closed database"
inline constexpr int kDatabaseIsClosed = 21204;
inline constexpr int kDuplicateDatabaseName = 21205;  // "Duplicate database name '%s'"
inline constexpr int kSessionNameMissing = 21206;     // "Session name missing"
inline constexpr int kDuplicateSessionName = 21207;   // "Duplicate session name '%s'"
// "Cannot enable AutoSessionName property with more than one session on a form or data-module"
inline constexpr int kAutoSessionNameTwice = 21208;
// "Cannot modify SessionName while AutoSessionName is enabled"
inline constexpr int kAutoSessionNameSet = 21209;
// "Cannot repair database '%s': it is open (%s)": repair needs the file to itself
inline constexpr int kRepairFileInUse = 21210;
// "Cannot repair database '%s': %d problems other than leaked pages" (nothing changed)
inline constexpr int kRepairDamaged = 21211;
// "Database '%s' is not a disk database": a file operation asked of "MEMORY" or "TEMP"
inline constexpr int kNotDiskDatabase = 21212;
// "List index out of bounds (%d)": a session, database or dataset index out of range
inline constexpr int kIndexOutOfBounds = 21213;
}  // namespace front_error

// ---- sql: lexer and expressions (codes the engine chose; the fixed ones are in the sql headers) ----
namespace sql_error {
inline constexpr int kInvalidUtf8 = 21300;          // "Invalid UTF-8 text at line %d, column %d"
inline constexpr int kInvalidNumber = 21301;        // "Invalid number '%s' at line %d, column %d"
inline constexpr int kIntegerOutOfRange = 21302;    // "Integer constant '%s' is out of range ..."
inline constexpr int kNestingTooDeep = 21303;       // "Expression is nested too deeply ..."
inline constexpr int kFieldNotFound = 21304;        // "Field '%s' not found"
inline constexpr int kAmbiguousField = 21305;       // "Ambiguous field reference to '%s'"
inline constexpr int kNotInstalled = 21306;         // "%s is not available here"
inline constexpr int kTokenExpected = 21307;        // "Token '%s' expected, but '%s' found ..."
inline constexpr int kArgumentExpected = 21308;     // "Argument expected for function '%s' ..."
inline constexpr int kStringArgumentExpected = 21309;
inline constexpr int kDateFormatExpected = 21310;   // "Const DateFormat string expected ..."
inline constexpr int kCommaExpected = 21311;        // "comma (",") expected but not found ..."
inline constexpr int kUnknownOperator = 21312;      // "Unknown operator: '%s'"
inline constexpr int kCannotDetermineType = 21313;  // "Cannot determine expression type"
inline constexpr int kInvalidFloatOperation = 21314;  // "Invalid floating point operation in '%s'"
inline constexpr int kIntegerResultOutOfRange = 21315;  // "Result of '%s' is out of the integer range"
inline constexpr int kTimeStringExpected = 21316;   // "Time string expected ..."
inline constexpr int kNodeNotField = 21317;         // "Node is not a field"
inline constexpr int kUnexpectedToken = 21318;      // "Unexpected token '%s' found at line %d, column %d"
inline constexpr int kNonStringArgument = 21319;    // "Non-string argument in function '%s'"
inline constexpr int kNodeNotSubquery = 21320;      // "Node is not a subquery"
// The column-definition parser (CREATE TABLE, ALTER TABLE ADD / MODIFY, dbtool's column lists).
// Fixed codes: "Field name expected", "Field type expected", "Unknown field type", "'(' symbol
// expected", "Decimal constant expected", "')' or ',' symbol expected" (after the length and
// after an attribute), "'NULL' expected (for NOT NULL)".
inline constexpr int kColumnNameExpected = 30227;
inline constexpr int kColumnTypeExpected = 30228;
inline constexpr int kColumnEndExpected = 30229;
inline constexpr int kUnknownColumnType = 30232;
inline constexpr int kColumnLengthRequired = 30233;
inline constexpr int kColumnLengthExpected = 30235;
inline constexpr int kColumnLengthEndExpected = 30236;
inline constexpr int kNullExpectedAfterNot = 2011;
// The engine's own: a length outside 1 .. 1073741822, a length given to a type that takes none,
// a column list with no column, an empty item, a name twice (without regard to case), a name
// that is not a plain word.
inline constexpr int kColumnLengthOutOfRange = 21330;
inline constexpr int kColumnLengthNotAllowed = 21331;
inline constexpr int kNoColumns = 21332;
inline constexpr int kEmptyColumnItem = 21333;
inline constexpr int kDuplicateColumnName = 21334;
inline constexpr int kInvalidColumnName = 21335;
// Fixed codes of the lexer.
inline constexpr int kMissingRightParenthesis = 30059;     // "Missing symbol ')' at line %d, column %d"
inline constexpr int kUnexpectedRightParenthesis = 30060;  // "Unexpected symbol ')' found at line %d, ..."
inline constexpr int kUnterminatedString = 30061;          // "Unterminated string at line %d, column %d"
inline constexpr int kInvalidNumericSymbol = 30062;  // "Invalid numeric symbol '%s' at line %d, column %d"
inline constexpr int kParameterValueNotFound = 30358;      // "Value for parameter '%s' not found"
// Fixed codes of the expression parser ("Boolean expression expected, but '%s' found at line %d,
// column %d" in four places, "Unexpected end of SQL command found at line %d, column %d" in three).
inline constexpr int kBooleanExpected = 30066;         // a whole condition, a searched CASE's WHEN
inline constexpr int kTruthValueExpected = 30067;      // "Token '%s' expected, ..." after IS [NOT]
inline constexpr int kBooleanExpectedAfterAnd = 30069;
inline constexpr int kBooleanExpectedAfterOr = 30070;
inline constexpr int kEndOfCommandInCondition = 30118;
inline constexpr int kEndOfCommandInValue = 30136;
inline constexpr int kEndOfCommandInRowSubquery = 30497;
inline constexpr int kBlankCommand = 30119;            // "Blank SQL command"
inline constexpr int kDateStringExpected = 20283;      // "Date string expected \"%s\", but found ..."
inline constexpr int kDateTimeConstantInvalid = 20284; // "Token '%s' expected, ..." (a date/time literal)
inline constexpr int kCoalesceArgumentsMissing = 20276;  // "COALESCE arguments are missing at line ..."
inline constexpr int kEscapeLength = 20294;            // "Invalid escape character length ..."
inline constexpr int kCannotCastToType = 30077;  // "Cannot convert an expression to specified type: '%s'"
inline constexpr int kLocateCountMismatch = 30112;     // "Count of FieldNames (%d) does not equal ..."
inline constexpr int kLocateValueNull = 30110;         // "Value is Null"
// Fixed codes of the evaluation.
inline constexpr int kLikeNonString = 30120;           // "Non-string argument in function '%s'"
inline constexpr int kSumNonNumeric = 30132;  // "Non-numeric argument in numeric operator '%s'"
inline constexpr int kAvgNonNumeric = 30133;
inline constexpr int kAmbiguousJoinField1 = 10404;     // "Ambiguous field reference to '%s'"
inline constexpr int kAmbiguousJoinField2 = 10405;
}  // namespace sql_error

// ---- btree: index pages, keys, trees and the page directories ----
// The fixed codes keep their numbers; several places share one message.
namespace btree_error {
inline constexpr int kInvalidScanCondition = 10388;        // "Invalid scan condition - ..."
inline constexpr int kInvalidScanItemNo = 10413;           // "Invalid item number - ..."
inline constexpr int kNilScanItem = 10414;                 // "Nil pointer occured"
inline constexpr int kNilPosition1 = 10384;                // "Nil pointer occured"
inline constexpr int kNilPosition2 = 10385;
inline constexpr int kNodeOperationOnLeaf = 20020;         // "Internal index error"
inline constexpr int kNodeOperationOnLeaf2 = 20024;        // "Internal index error"
inline constexpr int kRemoveFromEmptyPage = 20025;         // "Index error: page is empty"
inline constexpr int kDeleteEntryNotFound = 20027;         // "...cannot delete entry. Entry not found"
inline constexpr int kIntegrityLeafOrder = 20028;          // "Index integrity error. PageNo=%d EntryNo=%d"
inline constexpr int kIntegrityNodeOrder = 20029;
inline constexpr int kIntegrityLowerBound = 20030;
inline constexpr int kIntegrityUpperBound = 20031;
inline constexpr int kIntegrityCircularLinks = 20032;
inline constexpr int kIntegrityLeftLink = 20033;
inline constexpr int kIntegrityRightLink = 20034;
inline constexpr int kCannotFindIndexField = 20043;
inline constexpr int kNilFieldDefs = 20044;
inline constexpr int kNilIndexDef = 20045;
inline constexpr int kInvalidKeyPathDepth = 20051;
inline constexpr int kInvalidKeyPathPage = 20052;
inline constexpr int kInvalidGetRecordMode = 20053;
inline constexpr int kInvalidPositionNext = 20068;
inline constexpr int kInvalidPositionPrior = 20069;
inline constexpr int kMissingRightNeighbour = 20070;
inline constexpr int kMissingLeftNeighbour = 20071;
inline constexpr int kRecNoInEmptyIndex = 20074;
inline constexpr int kRecNoPastEnd = 20075;
inline constexpr int kNilSearchInfo = 20077;
inline constexpr int kInvalidSearchParams = 20078;
inline constexpr int kUnknownCurrentPageNext = 20104;
inline constexpr int kUnknownCurrentPagePrior = 20105;
inline constexpr int kDirectoryPageFull = 20106;
inline constexpr int kDirectoryUnknownPage = 20111;
inline constexpr int kDirectoryPageEmpty = 20112;
inline constexpr int kDirectoryRecNoPastEnd = 20113;
inline constexpr int kDirectoryRecNoUnknownPage = 20114;
inline constexpr int kIndexWithoutRoot = 20123;
inline constexpr int kCannotRetrieveRecord = 20170;
inline constexpr int kIntegrityNodeBound = 20194;
inline constexpr int kUpdateEntryNotFound = 20250;
inline constexpr int kDirectoryValidate = 20292;
inline constexpr int kDirectoryWithoutRoot = 20293;
inline constexpr int kCannotIndexBlob = 20295;
// Codes of this layer's own choosing.
inline constexpr int kIntegrityPageType = 20800;     // not an index page
inline constexpr int kIntegrityPageHeader = 20801;   // flags, sizes or count out of range
inline constexpr int kIntegrityLevel = 20802;        // leaves at different depths
inline constexpr int kIntegrityEmptyPage = 20803;    // a non-root page without entries
inline constexpr int kTreeTooDeep = 20804;           // a descent past the deepest key path
inline constexpr int kInvalidKeyPart = 20805;        // a key column of an unusable size
inline constexpr int kDirectoryValueRange = 20806;   // a directory value past 65535
inline constexpr int kLoadIntoNonEmptyTree = 20807;  // "Internal index error": bulk load
// "Index position too deep to number: %d levels of %d entries" (a packed position would not
// fit 63 bits)
inline constexpr int kPackedPositionOverflow = 20808;
}  // namespace btree_error

// ---- storage: record views and searches of a cursor ----
namespace view_error {
// "No active index is set for Key search. Set Table.IndexName to the index on search fields."
inline constexpr int kNoKeySearchIndex = 20258;
// "Invalid condition number = %d, count = %d"
inline constexpr int kInvalidConditionNo = 10382;
// "Cannot find record position in index %d, RecordID = %d %d"
inline constexpr int kPositionNotFound = 10386;
inline constexpr int kCandidatePositionNotFound = 10432;
// "Nil pointer occured": Locate without a search expression
inline constexpr int kNilLocateExpression = 10272;
// "Nil pointer occured": navigation without record manager, record buffer or index manager
inline constexpr int kNilRecordManager = 10015;
inline constexpr int kNilRecordBuffer = 10016;
inline constexpr int kNilIndexManager = 10380;
// "Pointer is nil": a chosen index condition names an index that cannot be opened
inline constexpr int kNilPricedIndex = 20058;
inline constexpr int kNilOrderedIndex = 20273;
}  // namespace view_error

// ---- codecs: block compressors and compressed streams ----
namespace codec_error {
// "PPM Compression error"
inline constexpr int kPpmCompression = 21400;
// "PPM Decompression error" (also a parameter word of another variant or a model memory that
// cannot be had)
inline constexpr int kPpmDecompression = 21401;
// "PPM DecpmpressBuf: OutSize must be set"
inline constexpr int kPpmOutSizeNotSet = 21402;
// "Compress buffer failed. CompAlg = %d, CompMode = %d, InSize = %d, OutSize = %d"
inline constexpr int kCompressBuffer = 21403;
// "Decompress buffer failed. CompAlg = %d, InSize = %d, OutSize = %d"
inline constexpr int kDecompressBuffer = 21404;
// "Decompress buffer failed. UncompSize = %d, Header.UncompSize = %d"
inline constexpr int kDecompressedSize = 21405;
// "Decompress buffer failed. CheckSum = %d, Header.Crc32 = %d"
inline constexpr int kBlockChecksum = 21406;
// "Stream size = %d too small. Should be at least = %d"
inline constexpr int kStreamTooSmall = 21407;
// "Cannot set stream position to %d. Position = %d, Size = %d"
inline constexpr int kStreamPosition = 21408;
// "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d"
inline constexpr int kStreamRead = 21409;
// "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d"
inline constexpr int kStreamWrite = 21410;
// "Error writing to stream": a write into a block before the last one.
inline constexpr int kStreamWriteInterior = 21411;
// "Invalid stream size = %d. Should be = %d": a block header whose sizes do not fit the stream.
inline constexpr int kInvalidStreamSize = 21412;
// "PPM compression is not available for writing": raised by builds whose PPM coder did not yet
// reproduce the stored format. No longer raised; the number stays taken.
inline constexpr int kPpmWriteUnavailable = 21413;
// "Invalid extension size. NewSize = %d, UncompressedSize = %d, ExtensionSize = %d": a negative
// new size.
inline constexpr int kInvalidExtensionSize = 21414;
}  // namespace codec_error

}  // namespace engine
