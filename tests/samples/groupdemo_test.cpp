// groupdemo against real engines: two windows, each with an engine of its own, chat in the
// multicast group (routed over loopback in the test environment's network namespace).
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "client/qt/qlinkvane.h"
#include "samples/groupdemo/group_demo.h"
#include "tests/samples/sample_test_support.h"

namespace netvane::samples {
namespace {

using netvane::testing::EnsureSampleEnvironment;
using netvane::testing::MessageBoxWatcher;
using netvane::testing::RunQtUntil;

struct GroupWindow {
  GroupDemo window;
  QPushButton* start = window.findChild<QPushButton*>("bStartSrvr");
  QPushButton* stop = window.findChild<QPushButton*>("bStopSrvr");
  QPushButton* send = window.findChild<QPushButton*>("bSendMultiCast");
  QPushButton* longMessage = window.findChild<QPushButton*>("bLongMessage");
  QPushButton* clear = window.findChild<QPushButton*>("bClear");
  QLineEdit* packets = window.findChild<QLineEdit*>("tPackets");
  QPlainTextEdit* message = window.findChild<QPlainTextEdit*>("TMultiCast");
  QPlainTextEdit* header = window.findChild<QPlainTextEdit*>("THdrEvt");
  QPlainTextEdit* body = window.findChild<QPlainTextEdit*>("TBodyEvt");

  bool Complete() const {
    return start && stop && send && longMessage && clear && packets && message && header && body;
  }
};

// The user name every engine of this user reports, as the messages carry it.
QString EngineUserName() {
  QLinkvane engine;
  engine.create();
  return QString::fromStdString(engine.client().UserName());
}

TEST(GroupDemo, TwoWindowsInTheGroupEachShowTheOthersMessageWithItsSender) {
  EnsureSampleEnvironment();
  MessageBoxWatcher boxes;
  GroupWindow a;
  GroupWindow b;
  ASSERT_TRUE(a.Complete() && b.Complete());
  EXPECT_EQ(a.body->toPlainText(), "TBodyEvt\n");
  EXPECT_EQ(a.packets->text(), "tPackets");
  a.window.show();
  b.window.show();
  QTest::mouseClick(a.start, Qt::LeftButton);
  QTest::mouseClick(b.start, Qt::LeftButton);
  EXPECT_EQ(boxes.Texts(), (QStringList{"OK", "OK"}));
  EXPECT_EQ(a.packets->text(), "0");
  const QString user = EngineUserName();
  ASSERT_FALSE(user.isEmpty());

  // Line breaks go out as CR LF and show as line breaks again.
  a.message->setPlainText("hello from a\nsecond line");
  QTest::mouseClick(a.send, Qt::LeftButton);
  const QString fromA = "(1)===" + user + "===\nhello from a\nsecond line\n";
  ASSERT_TRUE(RunQtUntil([&] { return b.body->toPlainText().contains(fromA); }, 10'000))
      << b.body->toPlainText().toStdString();
  EXPECT_EQ(b.body->toPlainText(), "TBodyEvt\n" + fromA);
  EXPECT_EQ(b.packets->text(), "1");
  // The sender header as the engine documents it: address, CR LF, port; the members'
  // sockets are bound to the group's port, so that is the sender's port too.
  static const QRegularExpression kHeader(R"(^FromURL: \d{1,3}(\.\d{1,3}){3}\nFromPORT: 10987$)");
  EXPECT_TRUE(kHeader.match(b.header->toPlainText()).hasMatch())
      << b.header->toPlainText().toStdString();
  EXPECT_EQ(b.body->textCursor().position(), b.body->toPlainText().length());  // caret at the end

  b.message->setPlainText("hello from b");
  QTest::mouseClick(b.send, Qt::LeftButton);
  const QString fromB = "(1)===" + user + "===\nhello from b\n";
  ASSERT_TRUE(RunQtUntil([&] { return a.body->toPlainText().contains(fromB); }, 10'000))
      << a.body->toPlainText().toStdString();
  EXPECT_TRUE(kHeader.match(a.header->toPlainText()).hasMatch())
      << a.header->toPlainText().toStdString();
  // A member hears itself too: a's own message came before b's.
  EXPECT_EQ(a.body->toPlainText(), "TBodyEvt\n" + fromA + fromB);

  QTest::mouseClick(a.clear, Qt::LeftButton);
  EXPECT_EQ(a.body->toPlainText(), "");
  EXPECT_EQ(boxes.Texts().size(), 2);  // sending and receiving open no box
}

TEST(GroupDemo, AMessageAboveOneDatagramArrivesWholeOnePacketPerDatagram) {
  EnsureSampleEnvironment();
  MessageBoxWatcher boxes;
  GroupWindow a;
  GroupWindow b;
  ASSERT_TRUE(a.Complete() && b.Complete());
  QTest::mouseClick(a.start, Qt::LeftButton);
  QTest::mouseClick(b.start, Qt::LeftButton);
  ASSERT_EQ(boxes.Texts(), (QStringList{"OK", "OK"}));
  b.body->clear();

  // 12000 characters and the first and last lines: three datagrams of at most 5840 bytes.
  QString text;
  for (int i = 0; text.size() < 12'000; ++i) text += QChar('a' + i % 26);
  a.message->setPlainText(text);
  QTest::mouseClick(a.send, Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return b.body->toPlainText().endsWith(text + "\n"); }, 15'000))
      << b.body->toPlainText().size();
  EXPECT_EQ(b.packets->text(), "3");
  EXPECT_TRUE(b.body->toPlainText().startsWith("(1)==="));

  // Three quick short messages are three datagrams: each message has datagrams of its own.
  b.packets->setText("0");
  b.body->clear();
  for (const char* word : {"one", "two", "three"}) {
    a.message->setPlainText(word);
    QTest::mouseClick(a.send, Qt::LeftButton);
  }
  ASSERT_TRUE(RunQtUntil([&] { return b.body->toPlainText().endsWith("three\n"); }, 10'000))
      << b.body->toPlainText().toStdString();
  EXPECT_EQ(b.packets->text(), "3");
}

// Text goes out in UTF-8 and what arrives is read as UTF-8: a member that is not a
// groupdemo (an engine of the test's own) receives the bytes, and the window, which
// hears itself, shows the text as typed.
TEST(GroupDemo, TextTravelsAsUtf8BothWays) {
  EnsureSampleEnvironment();
  MessageBoxWatcher boxes;
  GroupWindow a;
  ASSERT_TRUE(a.Complete());
  QLinkvane member;
  member.create();
  QByteArray received;
  QObject::connect(
      &member, &QLinkvane::clientResponse, [&](int id, const QVariant&, int size, int) {
        if (id != 0) return;
        const ReadDataResult read = member.client().ReadData(0, size);
        if (read.retData.IsByteArray()) {
          const Bytes& bytes = read.retData.AsBytes();
          received.append(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        }
      });
  ASSERT_EQ(member.client().MultiCastStart(GroupDemo::kGroup, GroupDemo::kPort), 3);
  QTest::mouseClick(a.start, Qt::LeftButton);
  ASSERT_EQ(boxes.Texts(), QStringList{"OK"});
  a.body->clear();

  const QString text = QString::fromUtf8("Caf\xC3\xA9 \xE2\x82\xAC");  // Café €
  a.message->setPlainText(text);
  QTest::mouseClick(a.send, Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return received.endsWith("\r\n"); }, 10'000)) << received.size();
  EXPECT_TRUE(received.endsWith("===\r\nCaf\xC3\xA9 \xE2\x82\xAC\r\n")) << received.toStdString();
  ASSERT_TRUE(RunQtUntil([&] { return a.body->toPlainText().endsWith(text + "\n"); }, 10'000))
      << a.body->toPlainText().toStdString();
}

TEST(GroupDemo, LongMessageAndASecondStartAndStopAndStartAgain) {
  EnsureSampleEnvironment();
  MessageBoxWatcher boxes;
  GroupWindow a;
  ASSERT_TRUE(a.Complete());

  QTest::mouseClick(a.longMessage, Qt::LeftButton);
  const QString text = a.message->toPlainText();
  EXPECT_EQ(text.size(), 1892);
  EXPECT_TRUE(text.startsWith("-1-2-3-4")) << text.left(20).toStdString();
  EXPECT_TRUE(text.endsWith("-498-499-500")) << text.right(20).toStdString();

  QTest::mouseClick(a.start, Qt::LeftButton);
  QTest::mouseClick(a.start, Qt::LeftButton);  // the engine holds its channel already
  QTest::mouseClick(a.stop, Qt::LeftButton);
  QTest::mouseClick(a.start, Qt::LeftButton);
  EXPECT_EQ(boxes.Texts(), (QStringList{"OK", "NOK", "OK"}));
}

TEST(GroupDemo, DoubleClickOnTheReceivedTextShowsItsLength) {
  EnsureSampleEnvironment();
  MessageBoxWatcher boxes;
  GroupWindow a;
  ASSERT_TRUE(a.Complete());
  a.window.show();
  a.body->setPlainText("12345\n789");
  QTest::mouseDClick(a.body->viewport(), Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return !boxes.Texts().isEmpty(); }, 5000));
  EXPECT_EQ(boxes.Texts(), QStringList{"9"});
}

}  // namespace
}  // namespace netvane::samples
