// modemdemo against real engines: on a machine without NetworkManager (the test
// environment has no system bus), and with a NetworkManager stand-in made the system bus
// of the engines; and its online wait on a clock moved by hand.
#include <systemd/sd-bus.h>

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <string>

#include "client/qt/qlinkvane.h"
#include "loop/clock.h"
#include "samples/modemdemo/modem_demo.h"
#include "tests/samples/sample_test_support.h"

namespace netvane::samples {
namespace {

using namespace std::chrono_literals;
using netvane::testing::EnsureSampleEnvironment;
using netvane::testing::MessageBoxWatcher;
using netvane::testing::RunQtUntil;

// Sets the environment of the processes the session bus starts from now on.
bool SetActivationEnvironment(const char* name, const std::string& value) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "UpdateActivationEnvironment", &error,
                                   nullptr, "a{ss}", 1, name, value.c_str());
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

// A NetworkManager stand-in (a GSM modem connection that activates in 300 ms; see
// tests/engine/fake_network_manager.py) on a bus daemon of its own, which is the system
// bus of every engine process started while this object lives. Engine processes start
// one at a time in this test program (its tests hold the engine name's lock), so no other
// test's engine sees it.
class FakeNetworkManager {
 public:
  FakeNetworkManager() {
    daemon_.start("/usr/bin/dbus-daemon",
                  {"--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                   "--address=unix:path=" + dir_.filePath("system_bus"), "--print-address"});
    if (!daemon_.waitForReadyRead(10'000)) return;
    const QString address = QString::fromUtf8(daemon_.readLine()).trimmed();
    manager_.start("/usr/bin/python3", {NETVANE_FAKE_NETWORK_MANAGER, address, LogPath()});
    if (!RunQtUntil([this] { return Log() == "ready"; }, 10'000)) return;
    ready_ = SetActivationEnvironment("DBUS_SYSTEM_BUS_ADDRESS", address.toStdString());
  }
  ~FakeNetworkManager() {
    // sd-bus's own default, which is what an unset address means to the engines.
    SetActivationEnvironment("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket");
    manager_.kill();
    manager_.waitForFinished();
    daemon_.kill();
    daemon_.waitForFinished();
  }
  bool Ready() const { return ready_; }
  /// What the stand-in was asked to do, one line each after "ready", joined with " | ".
  std::string Log() const {
    QFile file(LogPath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).trimmed().replace('\n', " | ").toStdString();
  }

 private:
  QString LogPath() const { return dir_.filePath("nm.log"); }

  QTemporaryDir dir_;
  QProcess daemon_;
  QProcess manager_;
  bool ready_ = false;
};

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

TEST(ModemDemo, DialsStaysOnlineForTenSecondsAndHangsUpOrLeavesAModemThatIsOnline) {
  EnsureSampleEnvironment();
  FakeNetworkManager networkManager;
  ASSERT_TRUE(networkManager.Ready());
  MessageBoxWatcher boxes;
  ManualClock clock;
  ModemDemo window(clock);
  window.show();
  auto* button = window.findChild<QPushButton*>("bDialUp");
  ASSERT_NE(button, nullptr);
  // The online wait's ten seconds pass at 100 ms per 10 ms here; the mover also notes
  // when the stand-in was asked to dial and to hang up, on that clock.
  QTimer mover;
  std::optional<Clock::TimePoint> dialled;
  std::optional<Clock::TimePoint> hungUp;
  QObject::connect(&mover, &QTimer::timeout, [&] {
    clock.Advance(100ms);
    const std::string log = networkManager.Log();
    if (!dialled && log.find("Activate") != std::string::npos) dialled = clock.Now();
    if (!hungUp && log.find("Deactivate") != std::string::npos) hungUp = clock.Now();
  });
  mover.start(10);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(RunQtUntil([&] { return hungUp.has_value(); }, 5000));
  EXPECT_EQ(networkManager.Log(), "ready | Activate mobile / / | Deactivate mobile");
  ASSERT_TRUE(dialled.has_value());
  EXPECT_GE(*hungUp - *dialled, 10s);
  EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.Texts().join(",").toStdString();

  // Another program dialled: the click leaves that connection alone.
  QLinkvane other;
  other.create();
  ASSERT_EQ(other.client().DialUp(), -1);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(networkManager.Log(),
            "ready | Activate mobile / / | Deactivate mobile | Activate mobile / /");
  EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.Texts().join(",").toStdString();
  EXPECT_EQ(other.client().HangUp(), -1);
  mover.stop();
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
