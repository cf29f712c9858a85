/*
 * Drives the main form without a window. ConsoleUserInterface turns each label, status, check-box
 * and message call into one printed line, and keeps or drops progress and cursor calls silently.
 * RunConsole plays the window's order of creation and activation, then a single Start when the
 * form is still open. It reads the error flag together with the form's completion state to choose
 * the exit status.
 */
#include "app/console/console_front.h"

#include "app/main_form.h"

namespace updater {

namespace {
const char* ControlName(Control control) {
  switch (control) {
    case Control::kLabel1:
      return "Label1";
    case Control::kLabel2:
      return "Label2";
    case Control::kLabel3:
      return "Label3";
    case Control::kLabel4:
      return "Label4";
    case Control::kStatus:
      return "Status";
  }
  // Reached only for a value outside the five enumerators, such as one cast from an integer.
  return "?";
}
}  // namespace

std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void ConsoleUserInterface::SetText(Control control, const std::string& text) {
  *out_ << ControlName(control) << ": " << OneLine(text) << "\n" << std::flush;
}

void ConsoleUserInterface::SetGenstartChecked(bool checked) {
  genstart_checked_ = checked;
  *out_ << "Start VELKOR: " << (checked ? "checked" : "unchecked") << "\n";
}

void ConsoleUserInterface::SetGenstartEnabled(bool enabled) {
  *out_ << "Start VELKOR: " << (enabled ? "enabled" : "disabled") << "\n";
}

void ConsoleUserInterface::MessageBox(MessageKind kind, const std::string& text, int x, int y) {
  // Only error boxes count against the exit status; information boxes, including the completion
  // message, do not.
  if (kind == MessageKind::kError) error_shown_ = true;
  *out_ << "MessageBox " << (kind == MessageKind::kError ? "error" : "information") << " at " << x
        << "," << y << ": " << OneLine(text) << "\n"
        << std::flush;
}

void ConsoleUserInterface::ShowException(const std::string& text) {
  error_shown_ = true;
  *out_ << "Error: " << OneLine(text) << "\n" << std::flush;
}

int RunConsole(Platform* platform, DatabaseSteps* database, std::ostream* out) {
  ConsoleUserInterface ui(out);
  MainForm form(platform, &ui, database);
  *out << "Window: " << kWindowCaption << "\n";
  form.InitialiseControls();
  form.CreateWindow();
  form.FormActivate();
  // FormActivate closes the form unless the database check approved the update, so Start is
  // pressed only where the window would wait for the user.
  if (!ui.closed()) {
    *out << "Start pressed\n";
    form.StartPressed();
  }
  // A script running the updater learns from the exit status whether the update was done.
  return form.UpdateCompleted() && !ui.error_shown() ? 0 : 1;
}

}  // namespace updater
