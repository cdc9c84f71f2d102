// Test support for the sample programs: the QApplication of the test program (on the
// off-screen platform the test environment sets), netvane registered on the test bus,
// waiting on the Qt loop, and answering the message boxes a sample opens.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <string>

namespace netvane::testing {

/// The QApplication of the test program, made on first use; netvane registered (once)
/// so that creating an engine activates a netvane process on the test bus.
inline void EnsureSampleEnvironment() {
  static int argc = 1;
  static char name[] = "samples_tests";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  static const bool registered = [] {
    const std::string command = std::string("\"") + NETVANE_PROGRAM + "\" -RegServer";
    return std::system(command.c_str()) == 0;
  }();
  ASSERT_TRUE(registered);
}

/// Runs the Qt loop until `done` holds or `limitMs` has passed; whether it holds. The loop
/// is let to sleep between checks, as a program's loop does: the client library's Qt
/// driver takes up an engine's peer connection (which carries its events) when the loop
/// is about to sleep, and a loop that only polls never is.
inline bool RunQtUntil(const std::function<bool()>& done, int limitMs = 20'000) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < limitMs) {
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

/// Watches for message boxes while the test runs: each one that opens has its text
/// recorded and is answered with its default button, so that a sample's modal box never
/// holds the test. The texts in order of opening.
class MessageBoxWatcher {
 public:
  MessageBoxWatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible() || box->property("answered").toBool()) continue;
        box->setProperty("answered", true);
        texts_ << box->text();
        QAbstractButton* button = box->defaultButton();
        if (button == nullptr && !box->buttons().isEmpty()) button = box->buttons().first();
        if (button != nullptr) button->click();
      }
    });
    timer_.start(10);
  }
  const QStringList& Texts() const { return texts_; }

 private:
  QTimer timer_;
  QStringList texts_;
};

}  // namespace netvane::testing
