// The Qt window builds, carries its controls and renders offscreen to a PNG of the client size.
#include "app/gui/main_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/platform/linux_platform.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// The fixture shares one QApplication across the whole suite, because Qt allows only one
// application object per process; it is created in SetUpTestSuite rather than in each test.
class MainWindowTest : public ::testing::Test {
 protected:
  // The platform variable has to be set before the QApplication is constructed, since Qt picks its
  // platform plugin at construction; offscreen rendering lets the tests run without a display.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // argc and argv are static because QApplication keeps references to them for its whole
    // lifetime, so they have to outlive this function.
    static int argc = 1;
    static char name[] = "main_window_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  // The application is deleted only after the last test of the suite, when no widgets of any test
  // remain.
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  void SetUp() override {
    // The process id in the folder name keeps test runs that happen at the same time from sharing
    // one folder.
    dir_ = fs::temp_directory_path() / ("fornyer35-gui-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The user hive is .reg text whose Database key names a folder on a share that does not exist.
    // The value is escaped once for C++ and once for the .reg format, and Label4 later shows that
    // folder with the database file name appended.
    std::ofstream(dir_ / "user.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                        "[HKEY_CURRENT_USER\\Software\\VELKOR\\Database]\r\n"
                                        "\"StiAbs\"=\"\\\\\\\\srv\\\\missing\"\r\n";
    options_.user_hive = (dir_ / "user.reg").string();
    // Nothing writes machine.reg, so the machine hive is absent in these tests.
    options_.machine_hive = (dir_ / "machine.reg").string();
    options_.roaming_app_data = dir_.string();
    // This host is the one Label1 names in the text the first test expects.
    options_.download_host = "download.test";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static QApplication* app_;
  fs::path dir_;
  LinuxPlatformOptions options_;
};

QApplication* MainWindowTest::app_ = nullptr;

TEST_F(MainWindowTest, RendersToPngOfTheClientSize) {
  LinuxPlatform platform(options_);
  UnavailableDatabaseSteps database;
  // The form is set up in the same order the other tests use: first InitialiseControls, then
  // CreateWindow, which reads the settings above.
  MainWindow window(&platform, &database);
  window.SetQuiet(true);
  window.form().InitialiseControls();
  window.form().CreateWindow();
  // With the database folder on the missing share, creating the window leaves the form's error
  // number at 3.
  EXPECT_EQ(3, window.form().Fejlnummer());

  EXPECT_EQ(QString::fromUtf8("  VELKOR 3.50 download og opdatering"), window.windowTitle());
  // Size, minimum and maximum are all equal, so the window cannot be resized and every label keeps
  // a fixed width.
  EXPECT_EQ(QSize(447, 252), window.size());
  EXPECT_EQ(QSize(447, 252), window.minimumSize());
  EXPECT_EQ(QSize(447, 252), window.maximumSize());

  QStringList texts;
  // Every label's text is collected, so the checks below do not depend on which label holds which
  // text.
  for (QLabel* label : window.findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("VELKOR downloades fra download.test"));
  EXPECT_TRUE(texts.contains("og opdateres umiddelbart efter."));
  EXPECT_TRUE(texts.contains("Herefter kan VELKOR startes."));
  // The .reg value's doubled backslashes come out single here, so the path is shown as stored.
  EXPECT_TRUE(texts.contains("\\\\srv\\missing\\VelkorBase35.abs")) << "Label4 shows the path";
  QStringList buttons;
  for (QPushButton* b : window.findChildren<QPushButton*>()) buttons << b->text();
  // The buttons are compared as an ordered list, so there must be exactly these two, in this
  // order.
  EXPECT_EQ((QStringList{"Start", "Afbryd"}), buttons);
  auto boxes = window.findChildren<QCheckBox*>();
  ASSERT_EQ(1, boxes.size());
  EXPECT_EQ("Start VELKOR", boxes[0]->text());
  EXPECT_TRUE(boxes[0]->isChecked());
  // With right-to-left layout the check indicator sits on the right of the box and the text on its
  // left.
  EXPECT_EQ(Qt::RightToLeft, boxes[0]->layoutDirection()) << "text left of the box";

  std::string png = (dir_ / "window.png").string();
  // The PNG is read back from disk, so the size checks apply to the written file and not to the
  // widget.
  ASSERT_TRUE(RenderWindowToPng(&window, png));
  QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(447, image.width());
  EXPECT_EQ(252, image.height());
  // Not a blank picture: the panels and texts give many colours.
  std::set<QRgb> colours;
  // Sampling every third pixel in each direction keeps the set small: for 447 by 252 pixels that
  // is 149 × 84 = 12,516 samples.
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  }
  // More than five distinct colours rules out a blank or nearly uniform render.
  EXPECT_GT(colours.size(), 5u);
}

// Every text the window can show fits its label with the fonts at hand (the window's size is
// fixed): it is shown whole, or shortened with "…" and given whole as the tooltip.
TEST_F(MainWindowTest, EveryTextFitsItsLabel) {
  LinuxPlatform platform(options_);
  UnavailableDatabaseSteps database;
  MainWindow window(&platform, &database);
  window.SetQuiet(true);
  window.form().InitialiseControls();
  ASSERT_EQ(QSize(447, 252), window.size());

  // This path is far wider than any label, so both Label3 and Label4 have to shorten it.
  const std::string long_path =
      "\\\\fileserver.example.local\\velkor-data\\afdeling\\regnskab\\2026\\databaser\\"
      "VelkorBase35.abs";
  // Each case names a label and a text to put into it through SetText.
  struct Text {
    Control control;
    std::string text;
    bool fixed;  // a text of the window itself, not a path or host from the settings
  };
  std::vector<Text> texts = {
      {Control::kLabel1, "VELKOR downloades fra www.velkor.dk", true},
      {Control::kLabel1, "VELKOR downloades fra download-mirror.velkor.example:8080", false},
      {Control::kLabel1, "VELKOR opdatering af databasen. Henter ingen programopdatering", true},
      {Control::kLabel2, "og opdateres umiddelbart efter.", true},
      {Control::kLabel2, "Efter at databasen er opdateret stoppes programmet", true},
      {Control::kLabel3, "Herefter kan VELKOR startes.", true},
      {Control::kLabel3, "C:\\Data\\VelkorBase35.abs", false},
      {Control::kLabel3, long_path, false},
      {Control::kLabel4, "GENSTART MASKINEN OG KØR OPDATERINGEN IGEN", true},
      {Control::kLabel4, "C:\\Data\\VelkorBase35.abs", false},
      {Control::kLabel4, long_path, false},
  };
  // Every status line the form can produce is checked against the status label.
  for (const std::string& status : StatusTexts()) texts.push_back({Control::kStatus, status, true});
  // Together with the 11 listed texts, more than 30 means StatusTexts returned at least 20 lines,
  // which guards against an empty or truncated list.
  ASSERT_GT(texts.size(), 30u);
  // With the fonts that scripts/setup.sh installs, as on many desktops, the window's own texts
  // are shown whole.
  QFont bold = window.font();
  bold.setBold(true);
  // The rule that fixed texts are shown whole applies only when the bold window font resolves to
  // this family. With other fonts, shortening is allowed.
  const bool dejavu = QFontInfo(bold).family() == "DejaVu Sans";

  // Each control is mapped to its widget's object name so findChild can locate it. at() throws for
  // a control that is not in the map.
  const std::map<Control, QString> names = {{Control::kLabel1, "Label1"},
                                            {Control::kLabel2, "Label2"},
                                            {Control::kLabel3, "Label3"},
                                            {Control::kLabel4, "Label4"},
                                            {Control::kStatus, "PStatus"}};
  int shortened = 0;
  for (const auto& [control, text, fixed] : texts) {
    SCOPED_TRACE(text);
    QLabel* label = window.findChild<QLabel*>(names.at(control));
    ASSERT_NE(nullptr, label);
    // SetText is the code under test: it either sets the whole text, or shortens it and puts the
    // full text in the tooltip.
    window.SetText(control, text);
    QString full = QString::fromStdString(text);
    QString shown = label->text();
    // contentsRect leaves out the frame and margins, so this is the width actually usable for
    // text.
    int available = label->contentsRect().width();
    // The check holds whether or not the text was shortened: what is shown must never be wider
    // than the space it has.
    EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(shown), available)
        << shown.toStdString() << " in " << available << " px with "
        << QFontInfo(label->font()).family().toStdString();
    if (shown == full) {
      // A tooltip is only expected when the text was shortened.
      EXPECT_TRUE(label->toolTip().isEmpty());
    } else {
      ++shortened;
      EXPECT_FALSE(fixed && dejavu) << "shortened";
      // U+2026 is the horizontal ellipsis that marks a shortened text.
      EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
      EXPECT_EQ(full, label->toolTip());
    }
  }
  // long_path goes to both Label3 and Label4, so at least two shortenings are expected.
  EXPECT_GE(shortened, 2) << "the long path does not fit in either label";

  // The check box shows its whole text beside the box.
  auto* box = window.findChild<QCheckBox*>("GenstartOK");
  ASSERT_NE(nullptr, box);
  // sizeHint is the width the box needs to show its whole text, and it must not exceed the width
  // the box is given.
  EXPECT_LE(box->sizeHint().width(), box->width());
}

}  // namespace
}  // namespace updater
