#include "samples/fetchdemo/fetch_demo.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

namespace netvane::samples {

FetchDemo::FetchDemo(QWidget* parent)
    : QWidget(parent),
      engine_(
          this, [this](QLinkvane* engine) { ConnectEngine(engine); },
          [this] { status_->ShowEngineGone(); }) {
  setObjectName("Form1");
  setWindowTitle("Form1");
  status_ = new TransferStatus(this);
  bDownLoad_ = new QPushButton("DownLoad", this);
  bDownLoad_->setObjectName("bDownLoad");
  bStop_ = new QPushButton("Stop", this);
  bStop_->setObjectName("bStop");
  bStop_->setEnabled(false);

  auto* buttons = new QHBoxLayout();
  buttons->addWidget(bDownLoad_);
  buttons->addWidget(bStop_);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addLayout(buttons);
  layout->addStretch(1);
  resize(460, sizeHint().height());

  connect(bDownLoad_, &QPushButton::clicked, this, &FetchDemo::DownLoad);
  connect(bStop_, &QPushButton::clicked, this, &FetchDemo::Stop);
  // Window load, once the window is up: the engine starts while the user looks.
  QTimer::singleShot(0, this, [this] { engine_.Get(); });
}

QString FetchDemo::OutputPath() {
  return SampleFolder() + "/" + kOutputFile;
}

qint64 FetchDemo::ContentLength(const QString& head) {
  for (const QString& line : head.split('\n')) {
    const qsizetype colon = line.indexOf(':');
    if (colon < 0 || line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive))
      continue;
    bool number = false;
    const qint64 length = line.mid(colon + 1).trimmed().toLongLong(&number);
    return number && length >= 0 ? length : -1;
  }
  return -1;
}

void FetchDemo::ConnectEngine(QLinkvane* engine) {
  connect(engine, &QLinkvane::instStatus, status_, &TransferStatus::ShowInstStatus);
  connect(engine, &QLinkvane::instStatus, this, &FetchDemo::OnInstStatus);
  connect(engine, &QLinkvane::clientJIT, this, &FetchDemo::OnClientJIT);
  connect(engine, &QLinkvane::clientResponse, this, &FetchDemo::OnClientResponse);
}

void FetchDemo::DownLoad() {
  output_.close();
  QFile::remove(OutputPath());
  total_ = 0;
  headRead_ = false;
  status_->Begin(-1);
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) return;
  const QString head = QString("GET ") + kRemoteFile +
                       " HTTP/1.1\r\n"
                       "Accept: */*\r\n"
                       "User-Agent: NETVANE/1.0\r\n"
                       "Host: " +
                       engine->hostName() + ":" + QString::number(kPort);
  // A refused request shows as no progress.
  if (engine->clientRequest(kLoopbackHost, kPort, head.toUtf8(), QByteArray(), 0, 0) ==
      kRequestQueued) {
    SetRunning(true);
  }
}

void FetchDemo::Stop() {
  QLinkvane* engine = engine_.Existing();
  if (!running_ || engine == nullptr) return;
  // The instance is named by the download's first event; until then the stop waits for it.
  if (instId_ == 0) {
    stopAsked_ = true;
    return;
  }
  engine->cancel(instId_);  // the final clientResponse says it has ended
  bStop_->setEnabled(false);
}

void FetchDemo::SetRunning(bool running, int instId) {
  running_ = running;
  instId_ = instId;
  stopAsked_ = false;
  bStop_->setEnabled(running);
  bDownLoad_->setEnabled(!running);
}

void FetchDemo::OnInstStatus(int instId, int status) {
  if (!running_) return;
  if (status == kClientDidNotFindSite) {
    SetRunning(false);
  } else if (status == kClientConnected && instId_ == 0) {
    instId_ = instId;
    if (stopAsked_) Stop();
  }
}

void FetchDemo::OnClientJIT(int instId, int mode) {
  QLinkvane* engine = engine_.Existing();
  if (mode != kJitRead || engine == nullptr) return;
  // Read events come once the head is complete: its length scales the bar.
  if (!headRead_) {
    headRead_ = true;
    status_->SetLength(ContentLength(engine->readHeader(instId)));
  }
  const auto read = engine->readData(instId, kReadSlice);
  if (read.count > 0) {
    // Kept open for the whole download; a file that cannot be written is skipped and the
    // total still counts what arrived.
    if (!output_.isOpen()) {
      output_.setFileName(OutputPath());
      output_.open(QIODevice::ReadWrite);
    }
    if (output_.isOpen() && output_.seek(total_)) output_.write(read.data.toByteArray());
    total_ += read.count;
  }
  status_->ShowSlice(instId, total_, read.count);
}

void FetchDemo::OnClientResponse(int instId, const QVariant&, int, int status) {
  output_.close();  // every byte is on disk when COMPLETE shows
  SetRunning(false);
  if (status == kResponseComplete) {
    status_->ShowComplete(instId, total_);
    return;
  }
  // Stopped, or the server or the network failed it: the engine says why.
  QLinkvane* engine = engine_.Existing();
  status_->ShowEnded(instId, total_, engine != nullptr ? engine->lastError(instId) : QString());
}

void FetchDemo::closeEvent(QCloseEvent* event) {
  // The window no longer takes the engine's events.
  if (QLinkvane* engine = engine_.Existing()) {
    engine->disconnect(this);
    engine->disconnect(status_);
  }
  output_.close();
  QWidget::closeEvent(event);
}

}  // namespace netvane::samples
