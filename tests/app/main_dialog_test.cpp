// The main dialog and the About dialog as a user meets them, driven off-screen: the
// buttons, the About text, and Auto Register writing the registration or saying why not.
#include "app/desktop/main_dialog.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/desktop/about_dialog.h"
#include "app/netvane_app.h"
#include "tests/app/dialog_test_support.h"
#include "tests/app/file_tree.h"

namespace netvane {
namespace {

namespace fs = std::filesystem;
using testing::BoxAnswerer;
using testing::EnsureWidgetsApplication;
using testing::FileTree;
using testing::RunQtUntil;

// Opens the real dialogs off-screen, clicks their buttons and reads back what a user would see.
// Auto Register is passed to the dialog as a function, so a test can point it at a scratch folder
// or replace it with a probe. A modal box blocks the click that opened it, so whatever answers it
// must already be running on a timer before the click. The registration tests then check the box,
// and either the files written or that nothing was registered.
class MainDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureWidgetsApplication();
    // The process id and the test name keep test programs that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("netvane-dialog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers must go first, because a test compares the whole folder and one stale file would
    // fail it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Auto Register as the process shown to a user runs it, into `dataDir` (--prefix).
  static MainDialog::Register RegisterInto(const fs::path& dataDir) {
    CommandLine line;
    line.prefix = dataDir.string();
    // The line is captured by value, since the returned function is called long after this one has
    // ended.
    return [line](RegistrationError& error) { return RegisterProgram(line, error); };
  }

  static QPushButton* Button(QWidget& window, const char* name) {
    auto* button = window.findChild<QPushButton*>(name);
    // An ASSERT cannot be used in a function that returns a value, so a missing button is reported
    // here and the caller still gets null.
    EXPECT_NE(button, nullptr) << name;
    return button;
  }

  fs::path dir_;
};

TEST_F(MainDialogTest, ShowsItsButtonsAndPictureUnclippedAndOkEndsIt) {
  MainDialog dialog(true, nullptr);
  dialog.show();
  // Sizes and positions are read below, so the window must be laid out and exposed first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.windowTitle(), "Netvane");
  EXPECT_FALSE(dialog.windowIcon().isNull());
  const struct {
    const char* name;
    const char* caption;
  } buttons[] = {
      {"aboutButton", "About"}, {"autoRegisterButton", "Auto Register"}, {"okButton", "OK"}};
  // An empty QRect has its right edge at -1, so the first button passes the order check with a
  // left edge of 0 or more.
  QRect previous;
  for (const auto& b : buttons) {
    QPushButton* button = Button(dialog, b.name);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), b.caption);
    EXPECT_TRUE(button->isVisible()) << b.name;
    // In the order of the dialog's row, none over another, each as wide as its caption.
    EXPECT_GE(button->width(), button->sizeHint().width()) << b.name;
    EXPECT_GE(button->geometry().left(), previous.right()) << b.name;
    previous = button->geometry();
  }
  EXPECT_TRUE(Button(dialog, "okButton")->isDefault());
  auto* picture = dialog.findChild<QLabel*>("picture");
  ASSERT_NE(picture, nullptr);
  EXPECT_FALSE(picture->pixmap().isNull());
  // The picture must lie below the button row; previous holds the last button, OK, at this point.
  EXPECT_GE(picture->geometry().top(), previous.bottom());
  EXPECT_TRUE(dialog.rect().contains(picture->geometry()));

  // OK ends the dialog as accepted; the process that runs it ends with it.
  QTimer::singleShot(0, Button(dialog, "okButton"), &QPushButton::click);
  // exec blocks until the dialog ends, so the click was queued beforehand and is delivered by the
  // loop that exec runs.
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(MainDialogTest, AboutShowsTheVersionsOfBothInterfacesUntilItsOk) {
  MainDialog dialog(true, nullptr);
  dialog.show();
  struct Seen {
    bool shown = false;
    bool modal = false;
    QString title, product, text;
    bool readOnly = false;
    int scrollRange = -1;
  } seen;
  // The About dialog runs modally inside the click; it is read and closed from the loop.
  QTimer poll;
  // Reads the About dialog from inside its own modal loop, since the click that opens it returns
  // only after it has closed.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* about = qobject_cast<AboutDialog*>(widget);
      // Once seen.shown is set the dialog is not read or clicked again, even if it is still
      // visible at the next tick.
      if (about == nullptr || !about->isVisible() || seen.shown) continue;
      seen.shown = true;
      seen.modal = about->isModal();
      seen.title = about->windowTitle();
      // A child that is not found leaves its field at the starting value, so the comparison after
      // the click fails instead of the test crashing on a null pointer.
      if (auto* product = about->findChild<QLabel*>("productText")) seen.product = product->text();
      if (auto* text = about->findChild<QPlainTextEdit*>("versionText")) {
        seen.text = text->toPlainText();
        seen.readOnly = text->isReadOnly();
        // A maximum of 0 means there is nothing to scroll. The starting -1 stands for a text box
        // that was not found.
        seen.scrollRange = text->verticalScrollBar()->maximum();
      }
      if (auto* ok = about->findChild<QPushButton*>("okButton")) ok->click();
    }
  });
  // Must start before the click, or nothing would close the dialog and the test would hang.
  poll.start(10);
  QTest::mouseClick(Button(dialog, "aboutButton"), Qt::LeftButton);

  ASSERT_TRUE(seen.shown);
  EXPECT_TRUE(seen.modal);
  EXPECT_EQ(seen.title, "About Netvane");
  EXPECT_EQ(seen.product, "Netvane Enterprise Version 1.0");
  // The text box gives back single line feeds, while VersionLines, checked below, joins the same
  // lines with a line feed and a carriage return.
  EXPECT_EQ(seen.text,
            "Linkvane Interface -  Version 1.0.0\n"
            "ComSMTP Interface -  Version 1.0.0\n"
            "-------------\n"
            "-------------");
  EXPECT_TRUE(seen.readOnly);
  EXPECT_EQ(seen.scrollRange, 0) << "the four lines do not fit the text box";
  // The system's own text, joined as it joins it.
  EXPECT_EQ(AboutDialog::VersionLines(),
            "Linkvane Interface -  Version 1.0.0\n\rComSMTP Interface -  Version 1.0.0\n\r"
            "-------------\n\r-------------");
  EXPECT_TRUE(dialog.isVisible());  // the main dialog stays
}

TEST_F(MainDialogTest, AutoRegisterWritesWhatRegServerWritesAndSaysSo) {
  MainDialog dialog(true, RegisterInto(dir_));
  dialog.show();
  // Created before the click so that its timer can press the box's default button; without it the
  // click would not return.
  BoxAnswerer boxes;
  QTest::mouseClick(Button(dialog, "autoRegisterButton"), Qt::LeftButton);

  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text, "Netvane is now visible to COM clients.");
  EXPECT_EQ(boxes.Boxes()[0].icon, QMessageBox::Information);
  EXPECT_EQ(boxes.Boxes()[0].title, "Netvane");
  // Maps relative paths to contents. Comparing whole maps catches a missing file, a changed one
  // and an extra one alike.
  std::map<std::string, std::string> want;
  for (const RegistrationFile& f : RegistrationFiles(dir_, ProgramPath()))
    want[fs::relative(f.path, dir_).string()] = f.text;
  const RegistrationFile servlet = ServletClassFile(dir_, ProgramPath());
  want[fs::relative(servlet.path, dir_).string()] = servlet.text;
  EXPECT_EQ(FileTree(dir_), want);
  EXPECT_TRUE(dialog.isVisible());
}

TEST_F(MainDialogTest, FailedRegistrationShowsThePlainErrorBoxWithItsCode) {
  std::ofstream(dir_ / "file") << "x";  // a file where the data folder must go
  // The data folder is given as a path that is a regular file, so no folder can be made beneath it
  // and registering fails with ENOTDIR.
  MainDialog dialog(true, RegisterInto(dir_ / "file"));
  dialog.show();
  BoxAnswerer boxes;
  QTest::mouseClick(Button(dialog, "autoRegisterButton"), Qt::LeftButton);

  ASSERT_EQ(boxes.Boxes().size(), 1u);
  // The code is shown in upper-case hexadecimal: on Linux ENOTDIR is 20, so the box begins with
  // "Error : 14 ".
  EXPECT_EQ(boxes.Boxes()[0].text, QString::asprintf("Error : %X ", ENOTDIR) +
                                       "\nThe operating system may be missing a component..."
                                       "\nOn 95 installing DCOM95 may solve the problem.");
  EXPECT_EQ(boxes.Boxes()[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(boxes.Boxes()[0].buttons, QMessageBox::Ok);
  EXPECT_TRUE(dialog.isVisible());  // the dialog stays open
}

TEST_F(MainDialogTest, NotActivatedSaysSoAndRegistersNothing) {
  bool registered = false;
  // The probe would report success and set the flag if it were called, so the flag alone shows
  // whether the dialog tried to register.
  MainDialog dialog(false, [&](RegistrationError&) { return registered = true; });
  dialog.show();
  BoxAnswerer boxes;
  QTest::mouseClick(Button(dialog, "autoRegisterButton"), Qt::LeftButton);

  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text, "Netvane not activated");
  EXPECT_EQ(boxes.Boxes()[0].icon, QMessageBox::Information);
  EXPECT_FALSE(registered);
}

}  // namespace
}  // namespace netvane
