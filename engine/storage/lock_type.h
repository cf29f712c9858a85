// The seven kinds of table lock, which of them may be held by different sessions at once, and
// which of them stands in for another within one session.
//
// The ordinals are stored in files (lock type L of session s is the lock file's content byte
// L x N + s): do not change them.
#pragma once

#include <cstdint>

namespace engine {

enum LockType : uint8_t {
  ltIS = 0,    // a cursor has the table open (non-exclusive)
  ltS = 1,     // one multi-user read of a row
  ltSIRW = 2,  // editing a row outside a transaction (with the record lock)
  ltXIRW = 3,  // editing or posting rows inside a transaction, until commit or rollback
  ltRW = 4,    // posting a row outside a transaction; at commit for every ltXIRW table
  ltU = 5,     // the session-local marker of a record lock
  ltX = 6,     // exclusive open, dropping a table (held as the lock file's own file lock)
};

inline constexpr int kLockTypeCount = 7;
// Types with one lock byte per session in the lock file's first five rows.
inline constexpr int kTableLockByteTypes = 5;

// kLockCompatibility[held][requested]: a request of `requested` may be granted while another
// session holds `held`. The table is symmetric.
inline constexpr bool kLockCompatibility[kLockTypeCount][kLockTypeCount] = {
    //         IS     S      SIRW   XIRW   RW     U      X
    /*IS  */ {true, true, true, true, true, true, false},
    /*S   */ {true, true, true, true, false, true, false},
    /*SIRW*/ {true, true, true, false, true, true, false},
    /*XIRW*/ {true, true, false, false, false, true, false},
    /*RW  */ {true, false, true, false, false, true, false},
    /*U   */ {true, true, true, true, true, true, false},
    /*X   */ {false, false, false, false, false, false, false},
};

constexpr bool IsLockCompatible(LockType held, LockType requested) {
  return kLockCompatibility[held][requested];
}

// A request for `requested` is blocked by another session's `held` unless the two are
// compatible or the request allows ltXIRW after ltSIRW and this is that pair.
constexpr bool IsLockAllowedBeside(LockType held, LockType requested, bool allow_xirw_after_sirw) {
  return IsLockCompatible(held, requested) ||
         (allow_xirw_after_sirw && requested == ltXIRW && held == ltSIRW);
}

// `a` covers `b` when every type compatible with `a` is also compatible with `b`: `a` is at
// least as restrictive, so a session holding `a` on a table may have `b` there without asking
// the file. Derived from the compatibility table. The record marker ltU takes no part: it is
// covered only by the rule of record locks (ltX, or ltXIRW requested without
// AllowXIRWAfterSIRW), and it covers nothing.
constexpr bool LockCovers(LockType a, LockType b) {
  if (a == ltU || b == ltU) return false;
  for (int c = 0; c < kLockTypeCount; ++c) {
    if (kLockCompatibility[a][c] && !kLockCompatibility[b][c]) return false;
  }
  return true;
}

static_assert(LockCovers(ltX, ltIS) && LockCovers(ltX, ltRW) && LockCovers(ltXIRW, ltSIRW));
static_assert(LockCovers(ltS, ltIS) && !LockCovers(ltIS, ltS) && !LockCovers(ltSIRW, ltS));
static_assert(LockCovers(ltRW, ltS) && !LockCovers(ltXIRW, ltRW) && !LockCovers(ltRW, ltXIRW));

const char* LockTypeName(LockType type);

}  // namespace engine
