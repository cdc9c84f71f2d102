// modemdemo: unless the machine is online through a modem already, dials the default
// dial-up connection through its engine, stays online for ten seconds and hangs up.
#pragma once

#include <QEventLoop>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <chrono>

#include "loop/clock.h"
#include "samples/common/sample_support.h"

namespace netvane::samples {

class ModemDemo : public QWidget {
  Q_OBJECT

 public:
  /// How long the modem stays online.
  static constexpr int kOnlineSeconds = 10;
  /// How often a wait looks at its clock.
  static constexpr std::chrono::milliseconds kDelayTick{100};

  /// `clock`: the time the online wait measures (the system's clocks unless a test moves
  /// time by hand); it outlives the window.
  explicit ModemDemo(const Clock& clock = SystemClock::Instance(), QWidget* parent = nullptr);

  /// The button's work: IsConnected, DialUp, kOnlineSeconds online, HangUp, with a message
  /// box for a dial or hang-up that failed. The window keeps handling its events
  /// throughout, and the button is disabled until the sequence ends.
  void DialTheWeb();

  /// Waits until `timeToLive` seconds of the clock's monotonic time have passed, handling
  /// the window's events meanwhile; so the wall clock passing midnight or being set does
  /// not change its length. Ends early when the window is closed.
  void DelayFunction(int timeToLive);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  /// DialUp without blocking the window: the call is sent and its answer awaited while
  /// the window's events are handled (at most QLinkvane::kDialUpAnswerLimit). 0 when no
  /// answer came.
  int DialUp(QLinkvane* engine);

  const Clock& clock_;
  EngineHolder engine_{this};
  QPushButton* bDialUp_;
  QPointer<QEventLoop> delay_;  // the loop DelayFunction waits in, if any
};

}  // namespace netvane::samples
