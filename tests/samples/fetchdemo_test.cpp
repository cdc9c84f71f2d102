// fetchdemo against real engines: a 20 MB file served by Servlet.cHttp on port 9090 is
// written to disk slice by slice and arrives byte-identical, with the bar full.
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <cstdlib>
#include <limits>
#include <string>

#include "samples/fetchdemo/fetch_demo.h"
#include "tests/samples/chttp_server.h"
#include "tests/samples/sample_test_support.h"

namespace netvane::samples {
namespace {

using netvane::testing::EnsureSampleEnvironment;
using netvane::testing::MessageBoxWatcher;
using netvane::testing::PatternBytes;
using netvane::testing::ReadWholeFile;
using netvane::testing::RunQtUntil;
using netvane::testing::StartChttp;
using netvane::testing::WriteWholeFile;

TEST(FetchDemo, DownloadsALargeFileByteIdentical) {
  EnsureSampleEnvironment();
  const QByteArray served = PatternBytes(20 * 1024 * 1024 + 17);
  ASSERT_TRUE(WriteWholeFile(ServedFolder() + "/goodtime.mpg", served));
  // An earlier, longer download must leave nothing behind.
  ASSERT_TRUE(WriteWholeFile(FetchDemo::OutputPath(), PatternBytes(served.size() + 5000)));
  auto server = StartChttp(FetchDemo::kPort);
  ASSERT_NE(server, nullptr);

  FetchDemo window;
  window.show();
  auto* status = window.findChild<QLineEdit*>("TStatus");
  auto* progress = window.findChild<QProgressBar*>("progress");
  auto* button = window.findChild<QPushButton*>("bDownLoad");
  ASSERT_TRUE(status && progress && button);
  EXPECT_EQ(status->text(), "TStatus");
  EXPECT_EQ(button->text(), "DownLoad");
  EXPECT_EQ(window.windowTitle(), "Form1");

  QTest::mouseClick(button, Qt::LeftButton);
  // Part way, the bar counts against the Content-Length it read from the head.
  ASSERT_TRUE(RunQtUntil([&] { return progress->value() > 0; }, 30'000));
  EXPECT_GT(progress->maximum(), 1);
  ASSERT_TRUE(RunQtUntil([&] { return status->text().contains("COMPLETE"); }, 60'000))
      << status->text().toStdString();
  EXPECT_TRUE(status->text().endsWith(" COMPLETE " + QString::number(served.size())))
      << status->text().toStdString();
  EXPECT_EQ(progress->value(), progress->maximum());
  const QByteArray written = ReadWholeFile(FetchDemo::OutputPath());
  EXPECT_EQ(written.size(), served.size());
  EXPECT_TRUE(written == served) << "the download differs from the served file";
}

TEST(FetchDemo, StopEndsTheDownloadAndSaysSo) {
  EnsureSampleEnvironment();
  {
    // A file far larger than the download gets before Stop (sparse: nothing on disk).
    QFile large(ServedFolder() + "/goodtime.mpg");
    ASSERT_TRUE(large.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(large.resize(qint64{4} << 30));
  }
  const auto removeLarge = qScopeGuard([] { QFile::remove(ServedFolder() + "/goodtime.mpg"); });
  auto server = StartChttp(FetchDemo::kPort);
  ASSERT_NE(server, nullptr);

  FetchDemo window;
  window.show();
  auto* status = window.findChild<QLineEdit*>("TStatus");
  auto* download = window.findChild<QPushButton*>("bDownLoad");
  auto* stop = window.findChild<QPushButton*>("bStop");
  ASSERT_TRUE(status && download && stop);
  EXPECT_EQ(stop->text(), "Stop");
  EXPECT_FALSE(stop->isEnabled()) << "nothing to stop before a download";

  QTest::mouseClick(download, Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return status->text().contains(" : "); }, 30'000))
      << status->text().toStdString();
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_FALSE(download->isEnabled());
  QTest::mouseClick(stop, Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return status->text().contains("STOPPED"); }, 10'000))
      << status->text().toStdString();
  EXPECT_TRUE(status->text().startsWith("1 STOPPED ")) << status->text().toStdString();
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_TRUE(download->isEnabled());
  // What arrived before the stop is on disk, and no more than that.
  const qint64 shown = status->text().section(' ', 2).toLongLong();
  EXPECT_GT(shown, 0);
  EXPECT_EQ(QFileInfo(FetchDemo::OutputPath()).size(), shown);
}

TEST(FetchDemo, SaysWhenNoServerListens) {
  EnsureSampleEnvironment();
  FetchDemo window;
  window.show();
  auto* status = window.findChild<QLineEdit*>("TStatus");
  QTest::mouseClick(window.findChild<QPushButton*>("bDownLoad"), Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return status->text().endsWith(" Client Did Not Find Site"); }))
      << status->text().toStdString();
  EXPECT_FALSE(QFile::exists(FetchDemo::OutputPath()));
}

// Runs netvane with `argument` (-RegServer, -UnregServer) and has the bus daemon read its
// service files again at once; whether both worked.
bool Netvane(const char* argument) {
  const std::string command = std::string("\"") + NETVANE_PROGRAM + "\" " + argument +
                              " && dbus-send --session --print-reply --dest=org.freedesktop.DBus"
                              " /org/freedesktop/DBus org.freedesktop.DBus.ReloadConfig >/dev/null";
  return std::system(command.c_str()) == 0;
}

// netvane unregistered while the window opens: one box says what is wrong and how to mend
// it; once mended, the window's button makes its engine after all.
TEST(FetchDemo, WithoutARegisteredEngineOneBoxSaysHowToMendItAndTheButtonTriesAgain) {
  EnsureSampleEnvironment();
  MessageBoxWatcher boxes;
  ASSERT_TRUE(Netvane("-UnregServer"));
  const auto registerAgain = qScopeGuard([] { Netvane("-RegServer"); });
  FetchDemo window;
  window.show();
  auto* status = window.findChild<QLineEdit*>("TStatus");
  ASSERT_TRUE(RunQtUntil([&] { return !boxes.Texts().isEmpty(); }, 10'000));
  RunQtUntil([] { return false; }, 500);  // time for a second box, if one were opened
  ASSERT_EQ(boxes.Texts().size(), 1);
  EXPECT_TRUE(boxes.Texts().front().contains("not registered"))
      << boxes.Texts().front().toStdString();
  EXPECT_TRUE(boxes.Texts().front().contains("netvane -RegServer"));
  EXPECT_TRUE(boxes.Texts().front().contains("scripts/demo"));

  ASSERT_TRUE(Netvane("-RegServer"));
  QTest::mouseClick(window.findChild<QPushButton*>("bDownLoad"), Qt::LeftButton);
  // Nothing listens on the port: the engine's answer shows that the request went out.
  ASSERT_TRUE(RunQtUntil([&] { return status->text().endsWith(" Client Did Not Find Site"); }))
      << status->text().toStdString();
  EXPECT_EQ(boxes.Texts().size(), 1);
}

// Sizes above 2 GB: the length read from the head and the bar's scale both hold them.
TEST(FetchDemo, ProgressHoldsSizesAboveTwoGigabytes) {
  EnsureSampleEnvironment();
  EXPECT_EQ(FetchDemo::ContentLength("HTTP/1.1 200 OK\r\ncontent-length: 5000000000\r\n"),
            5'000'000'000);
  EXPECT_EQ(FetchDemo::ContentLength("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"), -1);
  struct Case {
    qint64 done, total;
    int percent;
  };
  const Case cases[] = {
      {0, 5'000'000'000, 0},
      {2'500'000'000, 5'000'000'000, 50},
      {5'000'000'000, 5'000'000'000, 100},
      {3'000'000'000, std::numeric_limits<qint64>::max(), 0},
      {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), 100},
      {500, 1000, 50},
  };
  QProgressBar bar;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
    ShowProgress(&bar, c.done, c.total);
    EXPECT_GT(bar.maximum(), 0);
    EXPECT_EQ(100 * (qint64{bar.value()} - bar.minimum()) / (bar.maximum() - bar.minimum()),
              c.percent);
  }
}

}  // namespace
}  // namespace netvane::samples
