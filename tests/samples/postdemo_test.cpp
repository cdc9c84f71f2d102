// postdemo against real engines: its upload reaches Servlet.cHttp on port 9090 whole, in
// slices handed over on demand; a missing input file is said, naming it, and nothing is sent.
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <limits>

#include "samples/postdemo/post_demo.h"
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

QString UploadedPath() {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  return base + "/netvane/uploads/BinaryUPLoad.ASP";
}

// The test program's QApplication exists before the window is made.
struct Environment {
  Environment() { EnsureSampleEnvironment(); }
};

struct Window : Environment {
  Window() {
    form.show();
    status = form.findChild<QLineEdit*>("TStatus");
    progress = form.findChild<QProgressBar*>("progress");
    button = form.findChild<QPushButton*>("bUpLoad");
  }
  bool Complete() const { return status->text().contains(" COMPLETE "); }
  PostDemo form;
  QLineEdit* status;
  QProgressBar* progress;
  QPushButton* button;
};

TEST(PostDemo, UploadsAFileWhole) {
  EnsureSampleEnvironment();
  auto server = StartChttp(PostDemo::kPort);
  ASSERT_NE(server, nullptr);
  // 10000 bytes go out as one slice, 10001 as two with a last slice of one byte.
  for (const qint64 size : {10'001, 10'000, 1'000'000}) {
    SCOPED_TRACE(size);
    const QByteArray upload = PatternBytes(size);
    ASSERT_TRUE(WriteWholeFile(PostDemo::InputPath(), upload));
    QFile::remove(UploadedPath());
    Window window;
    ASSERT_TRUE(window.status && window.progress && window.button);
    EXPECT_EQ(window.status->text(), "TStatus");
    EXPECT_EQ(window.button->text(), "UpLoad");
    QTest::mouseClick(window.button, Qt::LeftButton);
    ASSERT_TRUE(RunQtUntil([&] { return window.Complete(); }))
        << window.status->text().toStdString();
    EXPECT_TRUE(window.status->text().endsWith(" COMPLETE " + QString::number(size)));
    EXPECT_EQ(window.progress->value(), window.progress->maximum());
    EXPECT_TRUE(ReadWholeFile(UploadedPath()) == upload)
        << ReadWholeFile(UploadedPath()).size() << " bytes stored";
  }
}

// Without its file postdemo says which file it looked for and sends nothing: the server's
// earlier upload stays, and the bar does not fill.
TEST(PostDemo, SaysWhichFileIsMissingAndSendsNothing) {
  EnsureSampleEnvironment();
  auto server = StartChttp(PostDemo::kPort);
  ASSERT_NE(server, nullptr);
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "an empty file" : "no file");
    QFile::remove(PostDemo::InputPath());
    if (exists) {
      ASSERT_TRUE(WriteWholeFile(PostDemo::InputPath(), QByteArray()));
    }
    ASSERT_TRUE(WriteWholeFile(UploadedPath(), "an earlier upload"));
    Window window;
    MessageBoxWatcher boxes;
    QTest::mouseClick(window.button, Qt::LeftButton);
    ASSERT_EQ(boxes.Texts().size(), 1);
    EXPECT_TRUE(boxes.Texts().front().startsWith("No File")) << boxes.Texts().front().toStdString();
    EXPECT_TRUE(boxes.Texts().front().contains(PostDemo::InputPath()))
        << boxes.Texts().front().toStdString();
    RunQtUntil([] { return false; }, 500);  // time for a request, if one were sent
    EXPECT_EQ(window.status->text(), "TStatus");
    EXPECT_LT(window.progress->value(), window.progress->maximum());
    EXPECT_EQ(ReadWholeFile(UploadedPath()), "an earlier upload");
  }
}

// A length above 2 GB is written in full in the head, which a server of the test's own
// reads (it answers before any body byte, so nothing large moves).
TEST(PostDemo, SendsAContentLengthAboveTwoGigabytesInFull) {
  EnsureSampleEnvironment();
  const qint64 size = 3LL * 1024 * 1024 * 1024 + 7;
  {
    QFile input(PostDemo::InputPath());
    ASSERT_TRUE(input.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(input.resize(size));  // sparse: no 3 GB written
  }
  QTcpServer server;
  // An earlier test's server may still be closing its listener.
  ASSERT_TRUE(RunQtUntil(
      [&] {
        return server.isListening() || server.listen(QHostAddress::LocalHost, PostDemo::kPort);
      },
      5000));
  QByteArray head;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket* socket = server.nextPendingConnection();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [&head, socket] {
      if (head.contains("\r\n\r\n")) {
        socket->readAll();
        return;
      }
      head += socket->readAll();
      if (!head.contains("\r\n\r\n")) return;
      socket->write(
          "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      socket->disconnectFromHost();
    });
  });
  Window window;
  QTest::mouseClick(window.button, Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return head.contains("\r\n\r\n"); })) << head.toStdString();
  EXPECT_TRUE(head.startsWith("POST /BinaryUPLoad.ASP HTTP/1.1\r\nContent-Length: " +
                              QByteArray::number(size) + "\r\n\r\n"))
      << head.left(200).toStdString();
  EXPECT_GT(window.progress->maximum(), 0);
  // The server's answer ends the request long before 3 GB went out: the bar shows what
  // was sent, not a finished upload.
  ASSERT_TRUE(RunQtUntil([&] { return window.Complete(); })) << window.status->text().toStdString();
  EXPECT_LT(window.progress->value(), window.progress->maximum());
  QFile::remove(PostDemo::InputPath());
}

}  // namespace
}  // namespace netvane::samples
