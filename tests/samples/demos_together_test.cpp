// The samples as a user runs them together: webdemo started with AUTOSTART serves what
// fetchdemo downloads and takes what postdemo uploads, each window with an engine of its
// own, nothing but the windows' own controls driven.
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "samples/fetchdemo/fetch_demo.h"
#include "samples/postdemo/post_demo.h"
#include "samples/webdemo/web_demo.h"
#include "tests/samples/chttp_server.h"
#include "tests/samples/sample_test_support.h"

namespace netvane::samples {
namespace {

using netvane::testing::EnsureSampleEnvironment;
using netvane::testing::MessageBoxWatcher;
using netvane::testing::PatternBytes;
using netvane::testing::ReadWholeFile;
using netvane::testing::RunQtUntil;
using netvane::testing::WriteWholeFile;

TEST(SamplesTogether, WebdemoServesFetchdemosDownloadAndPostdemosUpload) {
  EnsureSampleEnvironment();
  MessageBoxWatcher boxes;
  const QByteArray served = PatternBytes(20 * 1024 * 1024);
  ASSERT_TRUE(WriteWholeFile(ServedFolder() + "/goodtime.mpg", served));
  const QByteArray upload = PatternBytes(10001);
  ASSERT_TRUE(WriteWholeFile(PostDemo::InputPath(), upload));

  WebDemo server(QStringList{"AUTOSTART"});
  server.show();
  ASSERT_TRUE(RunQtUntil([&] { return server.isMinimized(); }));

  FetchDemo fetch;
  fetch.show();
  auto* fetchStatus = fetch.findChild<QLineEdit*>("TStatus");
  auto* fetchButton = fetch.findChild<QPushButton*>("bDownLoad");
  ASSERT_TRUE(fetchStatus && fetchButton);
  // The listener may take a moment after AUTOSTART: a refused first try says so, and the
  // user presses again.
  ASSERT_TRUE(RunQtUntil(
      [&] {
        if (fetchStatus->text().contains("COMPLETE")) return true;
        if (fetchStatus->text() == "TStatus" ||
            fetchStatus->text().endsWith(" Client Did Not Find Site")) {
          fetchStatus->setText("pressed");
          QTest::mouseClick(fetchButton, Qt::LeftButton);
        }
        return false;
      },
      60'000))
      << fetchStatus->text().toStdString();
  EXPECT_TRUE(fetchStatus->text().endsWith(" COMPLETE " + QString::number(served.size())))
      << fetchStatus->text().toStdString();
  EXPECT_TRUE(ReadWholeFile(FetchDemo::OutputPath()) == served);

  PostDemo post;
  post.show();
  auto* postStatus = post.findChild<QLineEdit*>("TStatus");
  QTest::mouseClick(post.findChild<QPushButton*>("bUpLoad"), Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return postStatus->text().contains("COMPLETE"); }, 30'000))
      << postStatus->text().toStdString();
  const QString stored =
      qEnvironmentVariable("XDG_DATA_HOME") + "/netvane/uploads/BinaryUPLoad.ASP";
  EXPECT_TRUE(ReadWholeFile(stored) == upload);

  // The server listens already: the button now says so.
  QTest::mouseClick(server.findChild<QPushButton*>("bHttpSrvr"), Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return !boxes.Texts().isEmpty(); }));
  EXPECT_EQ(boxes.Texts(), QStringList{"NOK"});
}

}  // namespace
}  // namespace netvane::samples
