// webdemo: turns its engine into a web server on port 9090 answered by the servlet class
// "Servlet.cHttp", when its button is pressed or, given the argument AUTOSTART, at once.
#pragma once

#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "samples/common/sample_support.h"

namespace netvane::samples {

class WebDemo : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kServletProgId[] = "Servlet.cHttp";
  static constexpr int kPort = 9090;
  static constexpr char kAutoStart[] = "AUTOSTART";
  /// ServerStart's answer when the engine now listens.
  static constexpr int kListening = 3;

  /// `arguments`: the program's command-line arguments after its name. Exactly
  /// "AUTOSTART" (case-sensitive, nothing else) starts the server now, minimises the
  /// window and beeps; anything else does nothing until the button is pressed.
  explicit WebDemo(const QStringList& arguments = {}, QWidget* parent = nullptr);

  /// The button's work: starts the server and says "OK" or "NOK" in a message box once
  /// the engine has answered.
  void StartServer();

 private:
  /// Has the engine start the server; `done(status)` when it has answered (kListening when
  /// it now listens on the port, 0 without an engine).
  void ServerStart(std::function<void(int)> done);

  EngineHolder engine_{this};
  QPushButton* bHttpSrvr_;
};

}  // namespace netvane::samples
