#include "samples/webdemo/web_demo.h"

#include <QApplication>
#include <QMessageBox>
#include <QVBoxLayout>
#include <cstdio>
#include <exception>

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
    const int status = ServerStart();
    if (status != kListening) {
      std::fprintf(stderr,
                   "webdemo: the web server did not start: ServerStart(\"%s\", %d) answered %d "
                   "(port %d taken, or the servlet class not registered?)\n",
                   kServletProgId, kPort, status, kPort);
    }
    setWindowState(windowState() | Qt::WindowMinimized);
    QApplication::beep();
  }
}

int WebDemo::ServerStart() {
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) return 0;
  try {
    return engine->client().ServerStart(kServletProgId, kPort);
  } catch (const std::exception&) {
    return 0;  // the engine has gone: nothing listens
  }
}

void WebDemo::StartServer() {
  const int status = ServerStart();
  QMessageBox::information(this, windowTitle(), status == kListening ? "OK" : "NOK");
}

}  // namespace netvane::samples
