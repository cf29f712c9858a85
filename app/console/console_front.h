// The console front: runs the main form without a window. Every text the form gives a label or
// the status line and every message box is printed as one line; where the window would wait for
// the user, the console presses "Start" by itself.
#pragma once

#include <ostream>
#include <string>

#include "app/database_steps.h"
#include "app/platform/platform.h"

namespace updater {

class ConsoleUserInterface : public UserInterface {
 public:
  explicit ConsoleUserInterface(std::ostream* out) : out_(out) {}

  void SetText(Control control, const std::string& text) override;
  void SetGenstartChecked(bool checked) override;
  bool GenstartChecked() override { return genstart_checked_; }
  void SetGenstartEnabled(bool enabled) override;
  void FocusAfbryd() override {}
  void SetProgressMax(int64_t max) override { progress_max_ = max; }
  void SetProgressPosition(int64_t position) override { progress_position_ = position; }
  void SetBusyCursor(bool) override {}
  void ProcessEvents() override {}
  int WindowLeft() override { return 0; }
  int WindowTop() override { return 0; }
  void MessageBox(MessageKind kind, const std::string& text, int x, int y) override;
  void ShowException(const std::string& text) override;
  void CloseWindow() override { closed_ = true; }

  bool closed() const { return closed_; }
  // Whether an error box or an uncaught error was shown.
  bool error_shown() const { return error_shown_; }

 private:
  std::ostream* out_;
  bool genstart_checked_ = true;
  bool closed_ = false;
  bool error_shown_ = false;
  int64_t progress_max_ = 0;
  int64_t progress_position_ = 0;
};

// Line breaks in a printed text are shown as "\n" and "\r" so that each text stays on one line.
std::string OneLine(const std::string& text);

// Runs the updater on the console: creation, activation and, when the form waits, Start.
// Returns 0 when the update was completed without an error shown, 1 otherwise (a start-up error or
// message, a broken download, a failed install).
int RunConsole(Platform* platform, DatabaseSteps* database, std::ostream* out);

}  // namespace updater
