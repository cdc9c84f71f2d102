// querydemo against a real engine and a web server of the test's own on loopback: the
// request it composes, the head and body it shows, its failures, and the temporary page
// it hands to the desktop.
#include <sys/stat.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "samples/querydemo/query_demo.h"
#include "tests/samples/chttp_server.h"
#include "tests/samples/sample_test_support.h"

namespace netvane::samples {
namespace {

using netvane::testing::EnsureSampleEnvironment;
using netvane::testing::MessageBoxWatcher;
using netvane::testing::ReadWholeFile;
using netvane::testing::RunQtUntil;

/// A web server on 127.0.0.1 that records each request head and answers it with one
/// fixed response, then closes the connection.
class RecordingServer {
 public:
  explicit RecordingServer(QByteArray response) : response_(std::move(response)) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          const QByteArray received =
              socket->property("received").toByteArray() + socket->readAll();
          socket->setProperty("received", received);
          const qsizetype end = received.indexOf("\r\n\r\n");
          if (end < 0 || socket->property("answered").toBool()) return;
          socket->setProperty("answered", true);
          requests_ << received.left(end);
          socket->write(response_);
          socket->disconnectFromHost();
        });
      }
    });
  }
  int Port() const { return server_.serverPort(); }
  const QList<QByteArray>& Requests() const { return requests_; }

 private:
  QByteArray response_;
  QTcpServer server_;
  QList<QByteArray> requests_;
};

// The test program's QApplication exists before the window is made.
struct Environment {
  Environment() { EnsureSampleEnvironment(); }
};

struct Window : Environment {
  Window() {
    form.show();
    url = form.findChild<QLineEdit*>("tUrl");
    search = form.findChild<QPushButton*>("bSearch");
    head = form.findChild<QPlainTextEdit*>("tHeaderResult");
    result = form.findChild<QPlainTextEdit*>("tResult");
    display = form.findChild<QPushButton*>("bDisplayResult");
    modem = form.findChild<QCheckBox*>("CheckBox");
    note = form.findChild<QLabel*>("tResultNote");
  }
  // Window load has run once the title names the computer.
  bool Loaded() const { return form.windowTitle().startsWith("You are on computer "); }
  void Search(const QString& text) {
    url->setText(text);
    QTest::mouseClick(search, Qt::LeftButton);
  }

  QueryDemo form;
  QLineEdit* url;
  QPushButton* search;
  QPlainTextEdit* head;
  QPlainTextEdit* result;
  QPushButton* display;
  QCheckBox* modem;
  QLabel* note;
};

TEST(QueryDemo, StartsWithItsCaptionsAndNamesTheComputer) {
  Window window;
  ASSERT_TRUE(window.url && window.search && window.head && window.result && window.display &&
              window.modem);
  EXPECT_EQ(window.url->text(), "http://localhost");
  EXPECT_EQ(window.head->toPlainText(), "HeaderResult\n");
  EXPECT_EQ(window.result->toPlainText(), "Result");
  EXPECT_EQ(window.search->text(), "Search");
  EXPECT_EQ(window.display->text(), "DisplayResult");
  EXPECT_EQ(window.modem->text(), "Modem Is Online");
  ASSERT_TRUE(RunQtUntil([&] { return window.Loaded(); }, 10'000));
  EXPECT_GT(window.form.windowTitle().size(), QString("You are on computer ").size());
  EXPECT_FALSE(window.modem->isChecked());  // no modem in the test environment
}

TEST(QueryDemo, ShowsTheHeadAndTheWholeBodyOfAPage) {
  struct Case {
    const char* what;
    QString pathAndQuery;  // after http://localhost:<port>
    QByteArray expectedRequestLine;
    qsizetype bodySize;
    QByteArray line;  // the body is this line repeated, whole lines only
    bool utf8;        // the line is UTF-8 text; otherwise a Latin-1 byte, not valid UTF-8
  };
  const Case cases[] = {
      {"no path asks for /", "", "GET / HTTP/1.1", 120, "<p>caf\xE9</p>\n", false},
      {"a query follows the path", "/find?q=vane&n=2", "GET /find?q=vane&n=2 HTTP/1.1", 120,
       "<p>caf\xE9</p>\n", false},
      {"a body over 10000 bytes, read in slices", "/big.html", "GET /big.html HTTP/1.1", 25'001,
       "<p>caf\xE9</p>\n", false},
      // Slices of 10000 bytes cut characters of two and three bytes in half.
      {"UTF-8 text, read in slices", "/utf8.html", "GET /utf8.html HTTP/1.1", 25'001,
       "<p>Caf\xC3\xA9 \xE2\x82\xAC</p>\n", true},
  };
  Window window;
  ASSERT_TRUE(RunQtUntil([&] { return window.Loaded(); }, 10'000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Numbered lines, so that a lost or repeated slice shows.
    QByteArray body;
    for (int n = 0;; ++n) {
      const QByteArray line = QByteArray::number(n) + c.line;
      if (body.size() + line.size() > c.bodySize) break;
      body += line;
    }
    RecordingServer server("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           QByteArray::number(body.size()) + "\r\n\r\n" + body);
    window.Search("http://localhost:" + QString::number(server.Port()) + c.pathAndQuery);
    const QString expected = c.utf8 ? QString::fromUtf8(body) : QString::fromLatin1(body);
    ASSERT_TRUE(RunQtUntil([&] { return window.result->toPlainText() == expected; }))
        << window.result->toPlainText().size() << " characters shown";
    if (c.utf8) {
      EXPECT_TRUE(window.result->toPlainText().contains(QString::fromUtf8("Café €")));
    }
    ASSERT_EQ(server.Requests().size(), 1);
    const QList<QByteArray> lines = server.Requests().front().split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], c.expectedRequestLine + "\r");
    EXPECT_EQ(lines[1], "Accept: */*\r");
    EXPECT_EQ(lines[2], "User-Agent: NETVANE/1.0\r");
    EXPECT_EQ(lines[3], "Host: localhost:" + QByteArray::number(server.Port()));
    EXPECT_TRUE(window.head->toPlainText().startsWith("HTTP/1.1 200 OK"));
    EXPECT_TRUE(
        window.head->toPlainText().contains("Content-Length: " + QString::number(body.size())));
    EXPECT_FALSE(window.note && window.note->isVisible());  // nothing was cut
  }
}

// The text shown goes to the page in UTF-8, as the desktop's browsers read it.
TEST(QueryDemo, TheTemporaryPageHoldsTheTextInUtf8) {
  Window window;
  MessageBoxWatcher boxes;
  window.result->setPlainText(QString::fromUtf8("<p>Café €</p>"));
  QTest::mouseClick(window.display, Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return !boxes.Texts().isEmpty(); }, 10'000));
  EXPECT_EQ(ReadWholeFile(QueryDemo::TemporaryPagePath()), "<p>Caf\xC3\xA9 \xE2\x82\xAC</p>");
}

// An 8 MB body (a video, as docs/samples.md suggests fetching) is shown through the event
// loop: a key pressed while it is shown is handled before the showing ends, and the window
// shows the first part of the body and says so. One long line is the hardest case for the
// text box.
TEST(QueryDemo, KeepsAnsweringWhileALargeBodyIsShownAndSaysItShowsPartOfIt) {
  Window window;
  ASSERT_NE(window.note, nullptr);
  ASSERT_TRUE(RunQtUntil([&] { return window.Loaded(); }, 10'000));
  const QByteArray body(8 * 1024 * 1024, 'v');
  RecordingServer server("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                         "\r\n\r\n" + body);
  window.Search("http://localhost:" + QString::number(server.Port()) + "/goodtime.mpg");
  window.url->clearFocus();

  // The first slice shown: a key press is queued behind the reading.
  bool posted = false;
  qsizetype shownWhenKeyHandled = -1;
  QObject::connect(window.result, &QPlainTextEdit::textChanged, window.url, [&] {
    if (posted || window.result->toPlainText().isEmpty()) return;
    posted = true;
    QCoreApplication::postEvent(window.url,
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, "z"));
  });
  QObject::connect(window.url, &QLineEdit::textEdited,
                   [&] { shownWhenKeyHandled = window.result->toPlainText().size(); });
  ASSERT_TRUE(RunQtUntil([&] { return window.note->isVisible(); }, 30'000));
  ASSERT_TRUE(posted);
  ASSERT_GE(shownWhenKeyHandled, 0) << "the key press was not handled";
  const qsizetype shown = window.result->toPlainText().size();
  EXPECT_LT(shownWhenKeyHandled, shown) << "the key waited until the body had been read";
  EXPECT_EQ(shown, QueryDemo::kShownBytes);
  EXPECT_TRUE(window.note->text().contains("8388608 bytes")) << window.note->text().toStdString();
}

TEST(QueryDemo, SaysWhenTheSiteIsMissingOrTheUrlIsWrong) {
  Window window;
  MessageBoxWatcher boxes;
  ASSERT_TRUE(RunQtUntil([&] { return window.Loaded(); }, 10'000));

  int closedPort = 0;
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    closedPort = probe.serverPort();
  }
  window.Search("http://localhost:" + QString::number(closedPort) + "/");
  const QRegularExpression notFound("^\\d+ Client Did Not Find Site$");
  ASSERT_TRUE(RunQtUntil([&] { return notFound.match(window.result->toPlainText()).hasMatch(); }))
      << window.result->toPlainText().toStdString();
  EXPECT_TRUE(boxes.Texts().isEmpty());

  for (const char* url : {"localhost/no-scheme", "http://localhost:notaport/"}) {
    SCOPED_TRACE(url);
    const qsizetype before = boxes.Texts().size();
    window.result->setPlainText("untouched");
    window.Search(url);
    ASSERT_TRUE(RunQtUntil([&] { return boxes.Texts().size() > before; }, 5000));
    EXPECT_EQ(boxes.Texts().back(), "Url format is wrong");
    EXPECT_EQ(window.result->toPlainText(), "untouched");  // nothing was sent
  }
}

// The temporary page is the user's alone and replaced whole: no other user reads the
// page, a shorter page leaves nothing of a longer one, and a link planted at its name is
// replaced rather than written through.
TEST(QueryDemo, DisplayResultReplacesTheTemporaryPageWhole) {
  Window window;
  MessageBoxWatcher boxes;
  const QString page = QueryDemo::TemporaryPagePath();
  QFile::remove(page);
  auto display = [&](const QString& text) {
    const qsizetype before = boxes.Texts().size();
    window.result->setPlainText(text);
    QTest::mouseClick(window.display, Qt::LeftButton);
    // The desktop cannot show pages in the test environment: the box says so.
    ASSERT_TRUE(RunQtUntil([&] { return boxes.Texts().size() > before; }, 10'000));
    EXPECT_EQ(boxes.Texts().back(), "Do not know how to display this file type");
  };
  auto mode = [&] {
    struct stat status {};
    EXPECT_EQ(::lstat(QFile::encodeName(page).constData(), &status), 0);
    return status.st_mode;
  };

  display("<html>a long first result</html>");
  EXPECT_EQ(ReadWholeFile(page), "<html>a long first result</html>");
  EXPECT_EQ(mode() & 07777, 0600u);
  display("<p>short</p>");
  EXPECT_EQ(ReadWholeFile(page), "<p>short</p>");

  QTemporaryDir elsewhere;
  const QString target = elsewhere.filePath("someone-elses-file");
  ASSERT_TRUE(netvane::testing::WriteWholeFile(target, "keep me"));
  ASSERT_TRUE(QFile::remove(page));
  ASSERT_TRUE(QFile::link(target, page));
  display("<p>after the link</p>");
  EXPECT_TRUE(S_ISREG(mode()));
  EXPECT_EQ(mode() & 07777, 0600u);
  EXPECT_EQ(ReadWholeFile(page), "<p>after the link</p>");
  EXPECT_EQ(ReadWholeFile(target), "keep me");
  // No temporary file is left beside the page.
  EXPECT_EQ(QDir(SampleFolder()).entryList({".tmpSearchFile*"}, QDir::Files | QDir::Hidden),
            QStringList());
}

}  // namespace
}  // namespace netvane::samples
