// Test support for netvane's dialogs: the QApplication of the test program, waiting on its
// loop, and answering the message boxes the code under test opens.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <vector>

namespace netvane::testing {

/// The QApplication of the test program, on the off-screen platform, made on first use.
inline void EnsureWidgetsApplication() {
  static int argc = 1;
  static char name[] = "app_dialogs_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

/// Runs the Qt loop until `done` holds or `limitMs` has passed; whether it holds.
inline bool RunQtUntil(const std::function<bool()>& done, int limitMs = 20'000) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < limitMs) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return done();
}

/// Answers every message box that opens while it lives, with the button `answer` picks
/// (the default button when it picks none), and records what each box showed.
class BoxAnswerer {
 public:
  struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  };
  using Answer = std::function<QMessageBox::StandardButton(const Box& box)>;

  explicit BoxAnswerer(Answer answer = nullptr) : answer_(std::move(answer)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible() || box->property("answered").toBool()) continue;
        box->setProperty("answered", true);
        const Box seen{box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
        boxes_.push_back(seen);
        QAbstractButton* button = nullptr;
        if (answer_) button = box->button(answer_(seen));
        if (button == nullptr) button = box->defaultButton();
        if (button == nullptr && !box->buttons().isEmpty()) button = box->buttons().first();
        if (button != nullptr) button->click();
      }
    });
    timer_.start(10);
  }
  const std::vector<Box>& Boxes() const { return boxes_; }

 private:
  Answer answer_;
  QTimer timer_;
  std::vector<Box> boxes_;
};

}  // namespace netvane::testing
