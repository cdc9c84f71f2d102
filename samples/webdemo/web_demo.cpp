#include "samples/webdemo/web_demo.h"

#include <QApplication>
#include <QMessageBox>
#include <QVBoxLayout>
#include <cstdio>
#include <utility>

namespace netvane::samples {

WebDemo::WebDemo(const QStringList& arguments, QWidget* parent) : QWidget(parent) {
  setObjectName("fWebdemo");
  setWindowTitle("Form1");
  bHttpSrvr_ = new QPushButton(
      QString("Start a real WEB SERVER... http://%1:%2").arg(kLoopbackHost).arg(kPort), this);
  bHttpSrvr_->setObjectName("bHttpSrvr");
  // A style sheet rather than the palette: several desktop styles paint buttons from their
  // own theme and ignore the palette's button colour.
  bHttpSrvr_->setStyleSheet(
      "QPushButton { background-color: rgb(255, 192, 192); border: 1px solid rgb(160, 96, 96);"
      " border-radius: 3px; padding: 10px 16px; }"
      "QPushButton:pressed { background-color: rgb(232, 160, 160); }"
      "QPushButton:focus { border-color: rgb(96, 32, 32); }");
  bHttpSrvr_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(bHttpSrvr_);
  resize(360, 120);

  connect(bHttpSrvr_, &QPushButton::clicked, this, &WebDemo::StartServer);

  // The command line as one text, as the program has always compared it.
  if (arguments.join(' ') == kAutoStart) {
    // Unattended: no box, but whoever started the program (scripts/demo, say) reads why
    // nothing listens.
    ServerStart([](int status) {
      if (status == kListening) return;
      std::fprintf(stderr,
                   "webdemo: the web server did not start: ServerStart(\"%s\", %d) answered %d "
                   "(port %d taken, or the servlet class not registered?)\n",
                   kServletProgId, kPort, status, kPort);
    });
    setWindowState(windowState() | Qt::WindowMinimized);
    QApplication::beep();
  }
}

void WebDemo::ServerStart(std::function<void(int)> done) {
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) {
    done(0);
    return;
  }
  // The window keeps answering while the engine opens its listener.
  engine->serverStartAsync(kServletProgId, kPort, this, std::move(done));
}

void WebDemo::StartServer() {
  ServerStart([this](int status) {
    QMessageBox::information(this, windowTitle(), status == kListening ? "OK" : "NOK");
  });
}

}  // namespace netvane::samples
