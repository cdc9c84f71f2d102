// sharedemo against real engines: what another engine writes to the shared cookie
// appears in the window within about a second, without a click.
#include <QPlainTextEdit>
#include <QPushButton>

#include "client/linkvane_client.h"
#include "samples/sharedemo/share_demo.h"
#include "tests/samples/sample_test_support.h"

namespace netvane::samples {
namespace {

using netvane::testing::EnsureSampleEnvironment;
using netvane::testing::RunQtUntil;

TEST(ShareDemo, ShowsTheCookieAnotherEngineWritesWithinASecond) {
  EnsureSampleEnvironment();
  ShareDemo window;
  window.show();
  auto* text = window.findChild<QPlainTextEdit*>("Text1");
  auto* button = window.findChild<QPushButton*>("bsharedemo");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(text->toPlainText(), "Text1");

  // Nothing written yet: the store's one-byte value 0, as a one-character text.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(text->toPlainText(), QString(QChar(0)));

  QLinkvane writer;
  writer.create();
  const std::string message = "Hello from another engine";
  writer.client().SetSharedCookie(ShareDemo::kCookieName,
                                  Variant(Bytes(message.begin(), message.end())), 20);
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(
      RunQtUntil([&] { return text->toPlainText() == QString::fromStdString(message); }, 5000))
      << text->toPlainText().toStdString();
  // The timer reads once a second; the bound only catches a timer that does not run (the
  // loop and a loaded machine may add their own delays).
  EXPECT_LT(clock.elapsed(), 2500);
}

}  // namespace
}  // namespace netvane::samples
