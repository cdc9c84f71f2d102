#include "samples/modemdemo/modem_demo.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

namespace netvane::samples {
namespace {

constexpr int kTrue = -1;

}  // namespace

ModemDemo::ModemDemo(const Clock& clock, QWidget* parent) : QWidget(parent), clock_(clock) {
  setObjectName("Form1");
  setWindowTitle("Form1");
  bDialUp_ = new QPushButton("DialTheWeb", this);
  bDialUp_->setObjectName("bDialUp");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(bDialUp_);
  resize(240, 80);
  connect(bDialUp_, &QPushButton::clicked, this, &ModemDemo::DialTheWeb);
}

void ModemDemo::DialTheWeb() {
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) return;
  // The waits below handle the window's events: a second click meanwhile would dial again
  // inside this one.
  bDialUp_->setEnabled(false);
  const auto enableAgain = qScopeGuard([this] { bDialUp_->setEnabled(true); });
  if (engine->isConnected() == kTrue) return;  // online by modem already
  if (DialUp(engine) != kTrue) {
    QMessageBox::information(this, windowTitle(), "Did not dial up");
    return;
  }
  DelayFunction(kOnlineSeconds);
  // The engine may have gone meanwhile: it then answers 0, and the box says so.
  if (engine_.Existing() != engine || engine->hangUp() != kTrue) {
    QMessageBox::information(this, windowTitle(), "Did not hang up");
  }
}

int ModemDemo::DialUp(QLinkvane* engine) {
  // The answer may come after this wait has ended (the window closed): the functor then
  // finds no loop and nothing else of this call.
  struct Answer {
    bool arrived = false;
    int result = 0;
    QPointer<QEventLoop> loop;
  };
  auto answer = std::make_shared<Answer>();
  QEventLoop loop;
  answer->loop = &loop;
  engine->dialUpAsync(this, [answer](int result) {
    answer->arrived = true;
    answer->result = result;
    if (answer->loop) answer->loop->quit();
  });
  if (!answer->arrived) loop.exec();
  return answer->result;
}

void ModemDemo::DelayFunction(int timeToLive) {
  const Clock::TimePoint start = clock_.Now();
  const auto length = std::chrono::seconds(timeToLive);
  QEventLoop loop;
  QTimer tick;
  tick.setInterval(kDelayTick);
  connect(&tick, &QTimer::timeout, &loop, [&] {
    if (clock_.Now() - start >= length) loop.quit();
  });
  if (clock_.Now() - start >= length) return;
  tick.start();
  delay_ = &loop;
  loop.exec();
  delay_ = nullptr;
}

void ModemDemo::closeEvent(QCloseEvent* event) {
  // The online wait ends with the window, so that the modem is hung up now.
  if (delay_) delay_->quit();
  QWidget::closeEvent(event);
}

}  // namespace netvane::samples
