// sharedemo: shows the machine-wide shared cookie "CALLING_ALL_APPS" as text, read every
// second and whenever its button is pressed.
#pragma once

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "samples/common/sample_support.h"

namespace netvane::samples {

class ShareDemo : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kCookieName[] = "CALLING_ALL_APPS";
  static constexpr int kCookieLifetime = 20;
  static constexpr int kCheckIntervalMs = 1000;

  explicit ShareDemo(QWidget* parent = nullptr);

  /// Reads the cookie now and shows it (the button and every timer tick).
  void ReadCookie();

 private:
  EngineHolder engine_{this};
  QPushButton* bsharedemo_;
  QPlainTextEdit* text1_;
  QTimer* checkCookieTimer_;
};

}  // namespace netvane::samples
