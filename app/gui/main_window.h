// The Qt 6 Widgets front: the updater's fixed-size window (client area 447 x 252) with its
// panels, the four labels, "Start", "Afbryd", the check box "Start VELKOR" and the status line with
// its progress bar. The window owns the main form; platform and database steps are owned by the
// caller and must outlive the window.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "app/database_steps.h"
#include "app/main_form.h"
#include "app/platform/platform.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace updater {

class MainWindow : public QWidget, public UserInterface {
 public:
  MainWindow(Platform* platform, DatabaseSteps* database);
  ~MainWindow() override;

  MainForm& form() { return *form_; }
  // Message boxes and uncaught errors go to stderr instead of modal boxes (for rendering the
  // window without a user).
  void SetQuiet(bool quiet) { quiet_ = quiet; }

  // UserInterface.
  void SetText(Control control, const std::string& text) override;
  void SetGenstartChecked(bool checked) override;
  bool GenstartChecked() override;
  void SetGenstartEnabled(bool enabled) override;
  void FocusAfbryd() override;
  void SetProgressMax(int64_t max) override;
  void SetProgressPosition(int64_t position) override;
  void SetBusyCursor(bool busy) override;
  void ProcessEvents() override;
  int WindowLeft() override;
  int WindowTop() override;
  void MessageBox(MessageKind kind, const std::string& text, int x, int y) override;
  void ShowException(const std::string& text) override;
  void CloseWindow() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<MainForm> form_;
  QFont info_font_;    // navy bold: the three info lines and the status line
  QFont label4_font_;  // red, 9 pt
  QLabel* label1_;
  QLabel* label2_;
  QLabel* label3_;
  QLabel* label4_;
  QPushButton* ok_;
  QPushButton* afbryd_;
  QCheckBox* genstart_ok_;
  QLabel* status_;
  QProgressBar* bar_;
  int64_t progress_max_ = 0;
  int64_t progress_position_ = 0;
  bool busy_ = false;
  bool quiet_ = false;
};

// Renders the window as it stands after start-up, without showing it, to a PNG file of the
// client area's size. Needs a QApplication. Returns false when the file cannot be written.
bool RenderWindowToPng(MainWindow* window, const std::string& png_path);

// Whether the window system Qt would use can be reached: Qt ends the process when its platform
// plugin cannot connect (a DISPLAY naming a server that is not there), so a child process tries
// it first. Call before any QApplication exists; `argc` and `argv` as for RunGui.
bool WindowSystemAvailable(int argc, char** argv);

// The program with its window: creates the application, runs start-up and the event loop.
int RunGui(int argc, char** argv, Platform* platform, DatabaseSteps* database);

// `fornyer35 --screenshot FILE.png`: renders the window offscreen after start-up.
int RunScreenshot(int argc, char** argv, Platform* platform, DatabaseSteps* database,
                  const std::string& png_path);

}  // namespace updater
