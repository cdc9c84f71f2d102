#include "samples/sharedemo/share_demo.h"

#include <QVBoxLayout>

namespace netvane::samples {

ShareDemo::ShareDemo(QWidget* parent) : QWidget(parent) {
  setObjectName("Form1");
  setWindowTitle("Form1");
  bsharedemo_ = new QPushButton("sharedemo", this);
  bsharedemo_->setObjectName("bsharedemo");
  text1_ = new QPlainTextEdit("Text1", this);
  text1_->setObjectName("Text1");
  text1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  checkCookieTimer_ = new QTimer(this);
  checkCookieTimer_->setObjectName("CheckCookieTimer");
  checkCookieTimer_->setInterval(kCheckIntervalMs);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(bsharedemo_, 0, Qt::AlignLeft);
  layout->addWidget(text1_);
  resize(360, 240);

  connect(bsharedemo_, &QPushButton::clicked, this, &ShareDemo::ReadCookie);
  connect(checkCookieTimer_, &QTimer::timeout, this, &ShareDemo::ReadCookie);
  checkCookieTimer_->start();
  // The first reading at once rather than a second after the window opens.
  QTimer::singleShot(0, this, &ShareDemo::ReadCookie);
}

void ShareDemo::ReadCookie() {
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) {
    checkCookieTimer_->stop();  // one message about a missing engine is enough
    return;
  }
  if (!checkCookieTimer_->isActive()) checkCookieTimer_->start();  // an engine again
  // An engine that has gone gives no value: the box is emptied.
  text1_->setPlainText(VArrayToString(engine->getSharedCookie(kCookieName, kCookieLifetime)));
}

}  // namespace netvane::samples
