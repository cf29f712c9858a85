#include "app/gui/main_window.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "app/console/console_front.h"

namespace updater {

namespace {

QString Q(const std::string& text) { return QString::fromUtf8(text.data(), text.size()); }

// QProgressBar counts in int; larger transfers are scaled down together with their maximum.
int Scaled(int64_t value, int64_t max) {
  if (max <= INT32_MAX) return static_cast<int>(value);
  return static_cast<int>(value / (max / INT32_MAX + 1));
}

constexpr int kStatusHeight = 22;
constexpr int kStatusWidth = 298;
constexpr int kNarrowestStretch = 90;  // per cent of the font's normal width

// Shows `text` in a label of fixed width. The window's size is fixed and fonts differ from
// desktop to desktop: a text wider than the label is drawn a little narrower (down to 90 % of the
// font's width), and one that still does not fit is shortened with "…" where `mode` says, with
// the full text as the label's tooltip. `font` is the label's font as designed.
void ShowFitted(QLabel* label, const QFont& font, const std::string& text, Qt::TextElideMode mode) {
  QString full = Q(text);
  int width = label->contentsRect().width();
  QFont fitted = font;
  for (int stretch = 100; stretch >= kNarrowestStretch; stretch -= 2) {
    fitted.setStretch(stretch);
    if (QFontMetrics(fitted).horizontalAdvance(full) <= width) break;
  }
  label->setFont(fitted);
  QString shown = QFontMetrics(fitted).elidedText(full, mode, width);
  label->setText(shown);
  label->setToolTip(shown == full ? QString() : full);
}

}  // namespace

MainWindow::MainWindow(Platform* platform, DatabaseSteps* database)
    : form_(std::make_unique<MainForm>(platform, this, database)) {
  setWindowTitle(Q(kWindowCaption));
  setFixedSize(kClientWidth, kClientHeight);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // The designed font first, then common fonts of about its width, before the desktop's default.
  QFont base;
  base.setFamilies({"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arimo", "Arial",
                    "Helvetica", "Nimbus Sans"});
  base.setPointSize(8);
  setFont(base);

  auto* panel1 = new QFrame(this);
  panel1->setGeometry(0, 0, kClientWidth, kClientHeight - kStatusHeight);
  panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);

  auto* panel2 = new QFrame(panel1);
  panel2->setGeometry(13, 10, 420, 76);
  panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
  info_font_ = base;
  info_font_.setBold(true);
  QPalette navy = palette();
  navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
  auto make_info = [&](int y) {
    auto* label = new QLabel(panel2);
    label->setGeometry(6, y, 408, 18);  // the panel's width less a small margin
    label->setFont(info_font_);
    label->setPalette(navy);
    return label;
  };
  label1_ = make_info(8);
  label2_ = make_info(29);
  label3_ = make_info(50);
  label1_->setObjectName("Label1");
  label2_->setObjectName("Label2");
  label3_->setObjectName("Label3");

  label4_ = new QLabel(panel1);
  label4_->setObjectName("Label4");
  label4_->setGeometry(13, 94, 420, 20);
  label4_font_ = base;
  label4_font_.setPointSize(9);
  label4_->setFont(label4_font_);
  QPalette red = palette();
  red.setColor(QPalette::WindowText, QColor(255, 0, 0));
  label4_->setPalette(red);

  genstart_ok_ = new QCheckBox(QStringLiteral("Start VELKOR"), panel1);
  genstart_ok_->setObjectName("GenstartOK");
  genstart_ok_->setLayoutDirection(Qt::RightToLeft);  // text left of the box
  genstart_ok_->setGeometry(163, 122, 120, 20);

  ok_ = new QPushButton(QStringLiteral("Start"), panel1);
  ok_->setGeometry(103, 160, 91, 27);
  afbryd_ = new QPushButton(QStringLiteral("Afbryd"), panel1);
  afbryd_->setGeometry(253, 160, 91, 27);

  auto* status_panel = new QFrame(this);
  status_panel->setGeometry(0, kClientHeight - kStatusHeight, kClientWidth, kStatusHeight);
  status_panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  status_ = new QLabel(status_panel);
  status_->setObjectName("PStatus");
  // The status texts are long and the bar needs little room to show progress.
  status_->setGeometry(4, 2, kStatusWidth, kStatusHeight - 4);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_->setFont(info_font_);
  status_->setPalette(navy);
  bar_ = new QProgressBar(status_panel);
  bar_->setGeometry(kStatusWidth + 8, 3, kClientWidth - kStatusWidth - 12, kStatusHeight - 6);
  bar_->setTextVisible(false);
  bar_->setRange(0, 100);
  bar_->setValue(0);

  QObject::connect(ok_, &QPushButton::clicked, this, [this] { form_->StartPressed(); });
  QObject::connect(afbryd_, &QPushButton::clicked, this, [this] { form_->AfbrydClick(); });
}

MainWindow::~MainWindow() {
  if (busy_) QApplication::restoreOverrideCursor();
}

void MainWindow::SetText(Control control, const std::string& text) {
  // Paths (the database-only argument, a database file not found) keep both ends in view.
  switch (control) {
    case Control::kLabel1:
      ShowFitted(label1_, info_font_, text, Qt::ElideRight);
      break;
    case Control::kLabel2:
      ShowFitted(label2_, info_font_, text, Qt::ElideRight);
      break;
    case Control::kLabel3:
      ShowFitted(label3_, info_font_, text, Qt::ElideMiddle);
      break;
    case Control::kLabel4:
      ShowFitted(label4_, label4_font_, text, Qt::ElideMiddle);
      break;
    case Control::kStatus:
      ShowFitted(status_, info_font_, text, Qt::ElideRight);
      break;
  }
}

void MainWindow::SetGenstartChecked(bool checked) { genstart_ok_->setChecked(checked); }
bool MainWindow::GenstartChecked() { return genstart_ok_->isChecked(); }
void MainWindow::SetGenstartEnabled(bool enabled) { genstart_ok_->setEnabled(enabled); }
void MainWindow::FocusAfbryd() { afbryd_->setFocus(); }

void MainWindow::SetProgressMax(int64_t max) {
  progress_max_ = max < 0 ? 0 : max;
  // A range of 0 to 0 would turn the bar into a busy indicator; an empty transfer shows an
  // empty bar instead.
  bar_->setRange(0, progress_max_ == 0 ? 1 : Scaled(progress_max_, progress_max_));
  SetProgressPosition(progress_position_);
}

void MainWindow::SetProgressPosition(int64_t position) {
  progress_position_ = std::clamp<int64_t>(position, 0, progress_max_);
  bar_->setValue(Scaled(progress_position_, progress_max_));
}

void MainWindow::SetBusyCursor(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  if (busy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void MainWindow::ProcessEvents() { QCoreApplication::processEvents(); }
int MainWindow::WindowLeft() { return frameGeometry().x(); }
int MainWindow::WindowTop() { return frameGeometry().y(); }

void MainWindow::MessageBox(MessageKind kind, const std::string& text, int x, int y) {
  if (quiet_) {
    std::cerr << (kind == MessageKind::kError ? "error" : "information") << ": " << OneLine(text)
              << "\n";
    return;
  }
  QMessageBox box(
      kind == MessageKind::kError ? QMessageBox::Critical : QMessageBox::Information,
      kind == MessageKind::kError ? QStringLiteral("Error") : QStringLiteral("Information"),
      Q(text), QMessageBox::Ok, this);
  box.move(x, y);
  box.exec();
}

void MainWindow::ShowException(const std::string& text) {
  if (quiet_) {
    std::cerr << "error: " << OneLine(text) << "\n";
    return;
  }
  QMessageBox::critical(this, Q(kApplicationTitle), Q(text));
}

void MainWindow::CloseWindow() { close(); }

void MainWindow::closeEvent(QCloseEvent* event) {
  // A close while "Start" runs is carried out by the form when the handler returns.
  if (form_->Running()) {
    form_->AfbrydClick();
    event->ignore();
    return;
  }
  form_->FormClose();
  event->accept();
}

bool RenderWindowToPng(MainWindow* window, const std::string& png_path) {
  window->ensurePolished();
  QPixmap pixmap = window->grab(QRect(0, 0, kClientWidth, kClientHeight));
  return pixmap.save(Q(png_path), "PNG");
}

bool WindowSystemAvailable(int argc, char** argv) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Qt's complaints and the abort of a failed connection belong to the probe, not the user.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    QGuiApplication probe(argc, argv);
    _exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RunGui(int argc, char** argv, Platform* platform, DatabaseSteps* database) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(Q(kApplicationTitle));
  MainWindow window(platform, database);
  window.form().InitialiseControls();
  window.form().CreateWindow();
  window.show();
  QTimer::singleShot(0, &window, [&window] { window.form().FormActivate(); });
  return app.exec();
}

int RunScreenshot(int argc, char** argv, Platform* platform, DatabaseSteps* database,
                  const std::string& png_path) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  MainWindow window(platform, database);
  window.SetQuiet(true);
  window.form().InitialiseControls();
  window.form().CreateWindow();
  if (!RenderWindowToPng(&window, png_path)) {
    std::cerr << "Cannot write " << png_path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace updater
