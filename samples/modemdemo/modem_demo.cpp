#include "samples/modemdemo/modem_demo.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <memory>

#include "interfaces/interfaces.h"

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
  try {
    if (engine->client().IsConnected() == kTrue) return;  // online by modem already
  } catch (const std::exception&) {
    return;  // the engine has gone
  }
  if (DialUp(engine) != kTrue) {
    QMessageBox::information(this, windowTitle(), "Did not dial up");
    return;
  }
  DelayFunction(kOnlineSeconds);
  int hungUp = 0;
  try {
    hungUp = engine->client().HangUp();
  } catch (const std::exception&) {
    hungUp = 0;
  }
  if (hungUp != kTrue) QMessageBox::information(this, windowTitle(), "Did not hang up");
}

int ModemDemo::DialUp(QLinkvane* engine) {
  // The answer may come after this wait has ended (the window closed): the handler then
  // finds no loop and nothing else of this call.
  struct Answer {
    bool arrived = false;
    int result = 0;
    QPointer<QEventLoop> loop;
  };
  auto answer = std::make_shared<Answer>();
  const ObjectRef& object = engine->client().Object();
  const bool sent = engine->client().Connection()->CallAsync(
      {object.busName, object.path, interfaces::kLinkvane1, "DialUp"}, "", {},
      [answer](bool ok, VariantList reply) {
        answer->arrived = true;
        if (ok && reply.size() == 1 && reply[0].IsInt32()) answer->result = reply[0].AsInt32();
        if (answer->loop) answer->loop->quit();
      },
      std::chrono::duration_cast<std::chrono::microseconds>(kDialUpAnswerLimit).count());
  if (!sent) return 0;
  QEventLoop loop;
  answer->loop = &loop;
  if (!answer->arrived) loop.exec();
  return answer->arrived ? answer->result : 0;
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
