// modemdemo against a real engine on a machine without NetworkManager (the test
// environment has no system bus), and its online wait on a clock moved by hand.
#include <QDateTime>
#include <QPushButton>
#include <chrono>

#include "loop/clock.h"
#include "samples/modemdemo/modem_demo.h"
#include "tests/samples/sample_test_support.h"

namespace netvane::samples {
namespace {

using namespace std::chrono_literals;
using netvane::testing::EnsureSampleEnvironment;
using netvane::testing::MessageBoxWatcher;

TEST(ModemDemo, WithoutNetworkManagerTheClickSaysItDidNotDialUp) {
  EnsureSampleEnvironment();
  MessageBoxWatcher boxes;
  ModemDemo window;
  window.show();
  auto* button = window.findChild<QPushButton*>("bDialUp");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "DialTheWeb");
  EXPECT_EQ(window.windowTitle(), "Form1");

  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(boxes.Texts(), QStringList{"Did not dial up"});
  EXPECT_TRUE(button->isEnabled());  // ready for the next try
}

// The wall-clock time a wait starts at, as calendar seconds: `secondsBefore` before the
// local midnight that starts 2024-03-10.
int64_t BeforeMidnight(int secondsBefore) {
  const QDateTime midnight(QDate(2024, 3, 10), QTime(0, 0));  // local time
  return midnight.toSecsSinceEpoch() - secondsBefore;
}

TEST(ModemDemo, TheOnlineWaitLastsItsLengthWhateverTheWallClockShows) {
  EnsureSampleEnvironment();
  struct Case {
    const char* name;
    int64_t calendarStart;
  };
  const Case cases[] = {
      {"at noon", BeforeMidnight(12 * 3600)},
      {"2 s before midnight", BeforeMidnight(2)},
      {"1 s before midnight", BeforeMidnight(1)},
      {"9 s before midnight", BeforeMidnight(9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(c.calendarStart);
    ModemDemo window(clock);
    window.show();
    const Clock::TimePoint start = clock.Now();
    // Time passes only while the window handles its events: this timer moving the clock
    // is itself proof that the wait keeps the window responsive. A wait that does not end
    // is cut short by closing the window once the clock is far past its length.
    QTimer mover;
    mover.setTimerType(Qt::PreciseTimer);
    QObject::connect(&mover, &QTimer::timeout, [&] {
      clock.Advance(50ms);
      if (clock.Now() - start > 30s) window.close();
    });
    mover.start(10);
    window.DelayFunction(ModemDemo::kOnlineSeconds);
    mover.stop();
    const auto waited = clock.Now() - start;
    EXPECT_GE(waited, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    EXPECT_LT(waited, 11500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  }
}

}  // namespace
}  // namespace netvane::samples
