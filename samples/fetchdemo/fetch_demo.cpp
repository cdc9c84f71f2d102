#include "samples/fetchdemo/fetch_demo.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

namespace netvane::samples {

FetchDemo::FetchDemo(QWidget* parent) : QWidget(parent) {
  setObjectName("Form1");
  setWindowTitle("Form1");
  tStatus_ = new QLineEdit("TStatus", this);
  tStatus_->setObjectName("TStatus");
  tStatus_->setReadOnly(true);
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  bDownLoad_ = new QPushButton("DownLoad", this);
  bDownLoad_->setObjectName("bDownLoad");
  ShowNoProgress();

  auto* layout = new QVBoxLayout(this);
  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(tStatus_, 3);
  statusRow->addWidget(progress_, 2);
  layout->addLayout(statusRow);
  layout->addWidget(bDownLoad_, 0, Qt::AlignLeft);
  layout->addStretch(1);
  resize(460, sizeHint().height());

  connect(bDownLoad_, &QPushButton::clicked, this, &FetchDemo::DownLoad);
  // Window load, once the window is up: the engine starts while the user looks.
  QTimer::singleShot(0, this, [this] { Engine(); });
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

QLinkvane* FetchDemo::Engine() {
  const bool created = engine_.Existing() == nullptr;
  QLinkvane* engine = engine_.Get();
  if (engine != nullptr && created) {
    connect(engine, &QLinkvane::instStatus, this, &FetchDemo::OnInstStatus);
    connect(engine, &QLinkvane::clientJIT, this, &FetchDemo::OnClientJIT);
    connect(engine, &QLinkvane::clientResponse, this, &FetchDemo::OnClientResponse);
  }
  return engine;
}

void FetchDemo::DownLoad() {
  output_.close();
  QFile::remove(OutputPath());
  total_ = 0;
  length_ = -1;
  headRead_ = false;
  ShowNoProgress();
  QLinkvane* engine = Engine();
  if (engine == nullptr) return;
  try {
    const QString head = QString("GET ") + kRemoteFile +
                         " HTTP/1.1\r\n"
                         "Accept: */*\r\n"
                         "User-Agent: NETVANE/1.0\r\n"
                         "Host: " +
                         QString::fromStdString(engine->client().HostName()) + ":" +
                         QString::number(kPort);
    // The answer is not looked at: a refused request shows as no progress.
    engine->client().ClientRequest(kLoopbackHost, kPort, StringToVArray(head),
                                   StringToVArray(QString()), 0, 0);
  } catch (const std::exception&) {
    tStatus_->setText("The engine has gone");
  }
}

void FetchDemo::OnInstStatus(int instId, int status) {
  if (status == kClientDidNotFindSite) {
    tStatus_->setText(QString::number(instId) + " Client Did Not Find Site");
    ShowNoProgress();
  } else if (status == kClientConnected) {
    tStatus_->setText(QString::number(instId) + " Client Connected To Site");
  }
}

void FetchDemo::OnClientJIT(int instId, int mode) {
  QLinkvane* engine = engine_.Existing();
  if (mode != kJitRead || engine == nullptr) return;
  try {
    // Read events come once the head is complete: its length scales the bar.
    if (!headRead_) {
      headRead_ = true;
      length_ = ContentLength(QString::fromStdString(engine->client().ReadHeader(instId)));
    }
    const auto data = engine->client().ReadData(instId, kReadSlice);
    const int count = data.retCount;
    if (count > 0 && data.retData.IsByteArray()) {
      // Kept open for the whole download; a file that cannot be written is skipped
      // and the total still counts what arrived.
      if (!output_.isOpen()) {
        output_.setFileName(OutputPath());
        output_.open(QIODevice::ReadWrite);
      }
      const Bytes& bytes = data.retData.AsBytes();
      if (output_.isOpen() && output_.seek(total_)) {
        output_.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qint64>(bytes.size()));
      }
    }
    if (count > 0) total_ += count;
    tStatus_->setText(QString::number(instId) + " : " + QString::number(total_) + " : " +
                      QString::number(count));
    ShowProgress(progress_, total_, length_);
  } catch (const std::exception&) {
    // The engine has gone: the download ends where it stands.
  }
}

void FetchDemo::OnClientResponse(int instId, const QVariant&, int, int status) {
  if (status != kResponseComplete) return;
  output_.close();  // every byte is on disk when COMPLETE shows
  tStatus_->setText(QString::number(instId) + " COMPLETE " + QString::number(total_));
  // Full only when every byte the head announced was written.
  if (length_ < 0 || total_ >= length_) {
    ShowProgressDone(progress_);
  } else {
    ShowProgress(progress_, total_, length_);
  }
}

void FetchDemo::ShowNoProgress() {
  progress_->setRange(0, 1);
  progress_->setValue(0);
}

void FetchDemo::closeEvent(QCloseEvent* event) {
  if (QLinkvane* engine = engine_.Existing()) engine->disconnect(this);
  output_.close();
  QWidget::closeEvent(event);
}

}  // namespace netvane::samples
