// Qt's event loop driving the main-thread queue: notifications posted from other
// threads and the housekeeping tick reach their receiver with no other help.
#include "app/loop_driver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <thread>

#include "tests/support/qt_application.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;

struct Receiver final : NotifyReceiver {
  void OnNotify(int code, int index) override { notified.emplace_back(code, index); }
  void OnTick() override { ++ticks; }
  std::vector<std::pair<int, int>> notified;
  int ticks = 0;
};

TEST(LoopDriver, QtLoopRunsNotificationsAndTicks) {
  testing::EnsureQtApplication();
  AppMainLoop loop(50ms);
  LoopDriver driver(BusConnection::OpenSession(), loop);
  Receiver receiver;
  const NotifyHandle handle = loop.AddReceiver(receiver);

  std::thread worker([handle] {
    PostNotify(handle, 4, 0);
    PostNotify(handle, 8, 1);
  });
  QTimer::singleShot(500ms, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  worker.join();

  EXPECT_EQ(receiver.notified, (std::vector<std::pair<int, int>>{{4, 0}, {8, 1}}));
  EXPECT_GE(receiver.ticks, 3);  // about ten are due; a loop that forgot the timer runs none
  loop.RemoveReceiver(handle);
}

}  // namespace
}  // namespace netvane
