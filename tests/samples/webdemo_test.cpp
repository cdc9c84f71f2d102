// webdemo against real engines: its engine listens on port 9090 with Servlet.cHttp, which
// serves the files of its document root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QPushButton>
#include <string>

#include "samples/webdemo/web_demo.h"
#include "tests/samples/sample_test_support.h"

namespace netvane::samples {
namespace {

using netvane::testing::EnsureSampleEnvironment;
using netvane::testing::MessageBoxWatcher;
using netvane::testing::RunQtUntil;

// A connection to port 9090 of the loopback address, with 5 s limits on reading and
// writing; -1 when nothing accepts there.
int Connect() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(WebDemo::kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether something accepts connections on port 9090.
bool Listening() {
  const int fd = Connect();
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The engines of earlier windows end a moment after those windows: wait until their
// server has gone, so that each test starts with the port free.
void ExpectPortFree() {
  EXPECT_TRUE(RunQtUntil([] { return !Listening(); }, 10'000)) << "port 9090 still taken";
}

// GET `path` from port 9090; the whole answer, head and body, as the server sent it.
std::string Fetch(const std::string& path) {
  const int fd = Connect();
  if (fd < 0) return {};
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: localhost:9090\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

TEST(WebDemo, TheButtonStartsTheServerOnceThenSaysNok) {
  EnsureSampleEnvironment();
  ExpectPortFree();
  const std::string content = "Served by webdemo's engine\n";
  QFile file(ServedFolder() + "/webdemo_test.txt");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content.data(), static_cast<qint64>(content.size()));
  file.close();

  MessageBoxWatcher boxes;
  WebDemo window;
  window.show();
  auto* button = window.findChild<QPushButton*>("bHttpSrvr");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(window.objectName(), "fWebdemo");
  EXPECT_EQ(window.windowTitle(), "Form1");
  EXPECT_EQ(button->text(), "Start a real WEB SERVER... http://localhost:9090");
  // The button's light red, as painted (whatever the style), away from its caption.
  const QImage painted = button->grab().toImage();
  EXPECT_EQ(painted.pixelColor(painted.width() / 2, 5), QColor(255, 192, 192));

  // The box opens once the engine has answered.
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return !boxes.Texts().isEmpty(); }, 10'000));
  EXPECT_EQ(boxes.Texts(), QStringList{"OK"});
  const std::string answer = Fetch("/webdemo_test.txt");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + content)) << answer;

  QTest::mouseClick(button, Qt::LeftButton);  // already listening
  ASSERT_TRUE(RunQtUntil([&] { return boxes.Texts().size() == 2; }, 10'000));
  EXPECT_EQ(boxes.Texts(), (QStringList{"OK", "NOK"}));
  EXPECT_FALSE(window.isMinimized());
}

TEST(WebDemo, AutoStartListensAtOnceWithoutABoxMinimisedAndALaterPressSaysNok) {
  EnsureSampleEnvironment();
  ExpectPortFree();
  MessageBoxWatcher boxes;
  WebDemo window(QStringList{"AUTOSTART"});
  window.show();
  EXPECT_TRUE(window.isMinimized());
  // Listening as soon as the engine has answered, the window never waiting for it.
  EXPECT_TRUE(RunQtUntil([] { return Listening(); }, 5000));
  RunQtUntil([] { return false; }, 200);  // time for a box, if one were opened
  EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.Texts().join(",").toStdString();

  QTest::mouseClick(window.findChild<QPushButton*>("bHttpSrvr"), Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return !boxes.Texts().isEmpty(); }, 10'000));
  EXPECT_EQ(boxes.Texts(), QStringList{"NOK"});
}

TEST(WebDemo, AnyOtherCommandLineDoesNothingAtLoad) {
  EnsureSampleEnvironment();
  const QList<QStringList> commandLines = {{"autostart"},  {"Autostart"},  {"AUTOSTART", "now"},
                                           {"/AUTOSTART"}, {"-AUTOSTART"}, {}};
  for (const QStringList& arguments : commandLines) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    ExpectPortFree();
    MessageBoxWatcher boxes;
    WebDemo window(arguments);
    window.show();
    RunQtUntil([] { return false; }, 200);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_FALSE(Listening());
    EXPECT_TRUE(boxes.Texts().isEmpty());
  }
}

}  // namespace
}  // namespace netvane::samples
