// The dialogs the engine's front may ask while it opens or repairs a database: the password
// prompt, the repair question, the old-format notice, warnings and the wait window.
//
// The engine shows no window itself: an application that wants the dialogs implements
// FrontDialogs and installs it with SetFrontDialogs. With none installed, or for a database whose
// SilentMode is set, no dialog is asked and the default answer applies: no new password (the
// password error is raised), no repair (the file opens with its repair request), information and
// warnings not shown, no wait window.
//
// Ownership: the application owns the installed object and keeps it alive until it installs
// another or nullptr. Dialogs are asked on the thread that opens the database.
#pragma once

#include <string>

namespace engine {

class FrontDialogs {
 public:
  virtual ~FrontDialogs() = default;
  // The password dialog, titled "Database authentication", with one password field. True with
  // the typed text in `password` when the user confirms, false when cancelled.
  virtual bool AskPassword(const std::string& database_name, std::string* password) = 0;
  // A Yes/No question; true for Yes.
  virtual bool AskYesNo(const std::string& question) = 0;
  virtual void ShowInformation(const std::string& text) = 0;
  virtual void ShowWarning(const std::string& text) = 0;
  // The wait window ("Please Wait...") with its text, shown until EndWait.
  virtual void BeginWait(const std::string& text) = 0;
  virtual void EndWait() = 0;
};

// Installs the dialogs (nullptr: none); returns the ones installed before.
FrontDialogs* SetFrontDialogs(FrontDialogs* dialogs);
FrontDialogs* InstalledFrontDialogs();

}  // namespace engine
