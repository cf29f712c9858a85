// Sessions, the session list, the default session and the datasets' edit error.
#include "engine/front/session.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/front/database.h"
#include "engine/front/engine_error.h"
#include "engine/platform/error_codes.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;
using testing::TempDir;

// Every code is built with the same extra text, but only the message expected for -8 equals that
// text; every other code gets its own fixed wording after the "Engine Error # <code>" prefix.
TEST(EngineErrorTest, EachCodeHasItsText) {
  struct Case {
    int code;
    const char* message;
  };
  const Case cases[] = {
      {.code = -1, .message = "Engine Error # -1 Error adding record"},
      {.code = -2, .message = "Engine Error # -2 Error updating record"},
      {.code = -3, .message = "Engine Error # -3 Error deleting record"},
      {.code = -4,
       .message =
           "Engine Error # -4 Error updating record - record was modified by another process"},
      {.code = -5,
       .message =
           "Engine Error # -5 Error deleting record - record was modified by another process"},
      {.code = -6,
       .message =
           "Engine Error # -6 Error updating record - record was deleted by another process"},
      {.code = -7,
       .message =
           "Engine Error # -7 Error deleting record - record was deleted by another process"},
      {.code = -8, .message = "Engine Error # -8 Field 'X' must have a value"},
      {.code = -9, .message = "Engine Error # -9 Cannot update record in temporary mode"},
      {.code = -10, .message = "Engine Error # -10 Cannot delete record in temporary mode"},
      {.code = -11, .message = "Engine Error # -11 Cannot cancel operation in temporary mode"},
      {.code = -12, .message = "Engine Error # -12 Record is locked"},
      {.code = -13, .message = "Engine Error # -13 Table is locked"},
  };
  // ErrorCode must return the code unchanged, and what() must return the whole formatted message.
  for (const Case& c : cases) {
    const EngineError e = MakeEngineError(c.code, "Field 'X' must have a value");
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_STREQ(e.what(), c.message);
  }
}

// The default session is reached three ways: by index 0, by the empty name and by its name in any
// letter case; an unknown name gives nullptr from FindSession but raises kInvalidSessionName from
// GetSessionByName.
TEST(SessionListTest, TheDefaultSessionIsFirstAndFoundByAnEmptyName) {
  Session& def = DefaultSession();
  EXPECT_EQ(def.SessionName(), "Default");
  EXPECT_TRUE(def.IsDefault());
  EXPECT_EQ(Sessions().GetSession(0), &def);
  EXPECT_EQ(Sessions().FindSession(""), &def);
  EXPECT_EQ(Sessions().FindSession("dEfAuLt"), &def);
  EXPECT_EQ(Sessions().FindSession("nobody"), nullptr);
  ExpectEngineException([] { Sessions().GetSessionByName("nobody"); },
                        front_error::kInvalidSessionName, "Invalid session name 'nobody'");
  Session other;
  EXPECT_FALSE(other.IsDefault());
}

// The constructor argument does not count as a session name, so SetActive(true) fails until
// SetSessionName supplies one.
TEST(SessionListTest, ActivatingASessionActivatesTheDefaultOneAndGivesAManager) {
  Session s("Form1");
  ExpectEngineException([&] { s.SetActive(true); }, front_error::kSessionNameMissing,
                        "Session name missing");
  s.SetSessionName("Work");
  int startups = 0;
  // Counting on_startup calls shows that Open runs the handler exactly once.
  s.on_startup = [&](Session*) { ++startups; };
  s.Open();
  EXPECT_TRUE(s.Active());
  EXPECT_EQ(startups, 1);
  // Opening any session also activates the default one, and the current session manager then
  // points at the session just opened.
  EXPECT_TRUE(DefaultSession().Active());
  EXPECT_EQ(CurrentSessionManager()->GetSession(), &s);
  // Session names clash without regard to case, so "WORK" is refused while "Work" exists, and the
  // setter raises before any activation.
  Session dup;
  ExpectEngineException([&] { dup.SetSessionName("WORK"); }, front_error::kDuplicateSessionName,
                        "Duplicate session name 'WORK'");
  // OpenSession returns the existing session for a known name; for an unknown name it creates,
  // activates and registers a session that FindSession then finds in any case.
  EXPECT_EQ(Sessions().OpenSession("Work"), &s);
  Session* opened = Sessions().OpenSession("Other");
  EXPECT_TRUE(opened->Active());
  EXPECT_EQ(Sessions().FindSession("other"), opened);
  s.Close();
  EXPECT_FALSE(s.Active());
}

// CurrentSessionManager depends on the default session being active: deactivating it makes the
// call raise kEngineNotInitialized, and reactivating it gives a manager whose session is the
// default one.
TEST(SessionListTest, WithoutTheDefaultSessionTheEngineIsNotInitialized) {
  DefaultSession().SetActive(true);
  EXPECT_NE(CurrentSessionManager(), nullptr);
  DefaultSession().SetActive(false);
  EXPECT_EQ(CodeOf([] { CurrentSessionManager(); }), front_error::kEngineNotInitialized);
  DefaultSession().SetActive(true);
  EXPECT_EQ(CurrentSessionManager()->GetSession(), &DefaultSession());
}

// AutoSessionName builds a name from the owner plus an underscore and locks SessionName against
// changes; a second session with the same owner may not enable it, while another owner gets a
// different generated name.
TEST(SessionListTest, AutoSessionNameFollowsTheOwnerAndOnlyOneSessionPerOwnerMayUseIt) {
  Session a("DataModule1");
  a.SetAutoSessionName(true);
  EXPECT_EQ(a.SessionName().rfind("DataModule1_", 0), 0u) << a.SessionName();
  ExpectEngineException([&] { a.SetSessionName("X"); }, front_error::kAutoSessionNameSet,
                        "Cannot modify SessionName while AutoSessionName is enabled");
  Session b("DataModule1");
  ExpectEngineException(
      [&] { b.SetAutoSessionName(true); }, front_error::kAutoSessionNameTwice,
      "Cannot enable AutoSessionName property with more than one session on a form or "
      "data-module");
  Session c("Form2");
  c.SetAutoSessionName(true);
  EXPECT_NE(c.SessionName(), a.SessionName());
}

// Opening an alias that no Database declares creates a temporary, silent, connected in-memory
// database named as written; lookups ignore case, and each OpenDatabase call adds one reference.
TEST(SessionListTest, AnUndeclaredAliasGetsATemporaryDatabase) {
  Session s;
  s.SetSessionName("Temporaries");
  Database* memory = s.OpenDatabase("MEMORY");
  ASSERT_NE(memory, nullptr);
  EXPECT_TRUE(memory->Temporary());
  EXPECT_TRUE(memory->SilentMode());
  EXPECT_TRUE(memory->Connected());
  EXPECT_EQ(memory->DatabaseName(), "MEMORY");
  EXPECT_EQ(memory->RefCount(), 1);
  EXPECT_TRUE(memory->LocalHandle()->InMemory());
  EXPECT_EQ(s.FindDatabase("memory"), memory);
  EXPECT_EQ(s.GetDatabaseNames(), std::vector<std::string>{"MEMORY"});
  // The same alias again is the same database.
  EXPECT_EQ(s.OpenDatabase("Memory"), memory);
  EXPECT_EQ(memory->RefCount(), 2);
  // Two CloseDatabase calls release both references, yet with KeepConnections on the database
  // stays listed; it disappears only after KeepConnections is switched off and DropConnections
  // runs.
  s.CloseDatabase(memory);
  s.CloseDatabase(memory);
  // KeepConnections (the default) keeps it.
  EXPECT_EQ(s.FindDatabase("MEMORY"), memory);
  s.SetKeepConnections(false);
  s.DropConnections();
  EXPECT_EQ(s.FindDatabase("MEMORY"), nullptr);
}

// A Database that names a session joins that session's list as soon as it has a database name, so
// FindDatabase and GetDatabaseNames see it before it is opened; opening it through the session
// connects this same object rather than a temporary one.
TEST(SessionListTest, ADeclaredAliasIsFoundBeforeItIsOpened) {
  TempDir dir("velkor-front-session-");
  const std::string path = dir.Path() + "/declared.abs";
  Session s;
  s.SetSessionName("Declaring");
  Database db;
  db.SetSessionName("Declaring");
  db.SetDatabaseName("DECLARED");
  db.SetDatabaseFileName(path);
  db.CreateDatabase();
  EXPECT_EQ(s.FindDatabase("declared"), &db);
  EXPECT_EQ(s.GetDatabaseNames(), std::vector<std::string>{"DECLARED"});
  EXPECT_EQ(s.OpenDatabase("Declared"), &db);
  EXPECT_TRUE(db.Connected());
  EXPECT_FALSE(db.Temporary());
  EXPECT_TRUE(s.GetTableNames("DECLARED").empty());
  s.CloseDatabase(&db);
  EXPECT_TRUE(db.Connected());  // KeepConnection
  // Moved to another session, it leaves this one's list.
  db.Close();
  // An empty session name moves the database into the default session's list.
  db.SetSessionName("");
  EXPECT_EQ(s.FindDatabase("DECLARED"), nullptr);
  EXPECT_EQ(DefaultSession().FindDatabase("DECLARED"), &db);
}

}  // namespace
}  // namespace engine
