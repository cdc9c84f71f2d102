#include "samples/postdemo/post_demo.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

namespace netvane::samples {

PostDemo::PostDemo(QWidget* parent) : QWidget(parent) {
  setObjectName("Form1");
  setWindowTitle("Form1");
  tStatus_ = new QLineEdit("TStatus", this);
  tStatus_->setObjectName("TStatus");
  tStatus_->setReadOnly(true);
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  bUpLoad_ = new QPushButton("UpLoad", this);
  bUpLoad_->setObjectName("bUpLoad");
  ShowNoProgress();

  auto* layout = new QVBoxLayout(this);
  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(tStatus_, 3);
  statusRow->addWidget(progress_, 2);
  layout->addLayout(statusRow);
  layout->addWidget(bUpLoad_, 0, Qt::AlignLeft);
  layout->addStretch(1);
  resize(460, sizeHint().height());

  connect(bUpLoad_, &QPushButton::clicked, this, &PostDemo::UpLoad);
  // Window load, once the window is up: the engine starts while the user looks.
  QTimer::singleShot(0, this, [this] { Engine(); });
}

QString PostDemo::InputPath() {
  return SampleFolder() + "/" + kInputFile;
}

QString PostDemo::RequestHead(qint64 length) {
  // No Host line: the server on this machine needs none. The engine adds the blank line.
  return QString("POST ") + kRemotePath + " HTTP/1.1\r\nContent-Length: " + QString::number(length);
}

QLinkvane* PostDemo::Engine() {
  const bool created = engine_.Existing() == nullptr;
  QLinkvane* engine = engine_.Get();
  if (engine != nullptr && created) {
    connect(engine, &QLinkvane::instStatus, this, &PostDemo::OnInstStatus);
    connect(engine, &QLinkvane::clientJIT, this, &PostDemo::OnClientJIT);
    connect(engine, &QLinkvane::clientResponse, this, &PostDemo::OnClientResponse);
  }
  return engine;
}

void PostDemo::UpLoad() {
  input_.close();
  input_.setFileName(InputPath());
  length_ = input_.open(QIODevice::ReadOnly) ? std::max<qint64>(input_.size(), 0) : 0;
  if (length_ == 0) {
    // Nothing to send: an upload of no bytes would replace the server's earlier upload
    // with an empty file.
    input_.close();
    QMessageBox::information(this, windowTitle(), NoFileText(InputPath()), QMessageBox::Ok);
    return;
  }
  total_ = 0;
  ShowProgress(progress_, 0, length_);
  QLinkvane* engine = Engine();
  if (engine == nullptr) return;
  try {
    engine->client().ClientRequest(kLoopbackHost, kPort, StringToVArray(RequestHead(length_)),
                                   StringToVArray(QString()), 0, 0);
  } catch (const std::exception&) {
    tStatus_->setText("The engine has gone");
  }
}

QString PostDemo::NoFileText(const QString& path) {
  const QFileInfo file(path);
  return QString("No File\n\npostdemo uploads %1, which %2. Put the file to upload there "
                 "(scripts/demo puts one there) and press UpLoad again.")
      .arg(QDir::toNativeSeparators(path), file.exists() ? "is empty or cannot be read"
                                                         : "does not exist");
}

void PostDemo::OnInstStatus(int instId, int status) {
  if (status == kClientDidNotFindSite) {
    tStatus_->setText(QString::number(instId) + " Client Did Not Find Site");
    input_.close();
    ShowNoProgress();
  } else if (status == kClientConnected) {
    tStatus_->setText(QString::number(instId) + " Client Connected To Site");
  }
}

void PostDemo::OnClientJIT(int instId, int mode) {
  QLinkvane* engine = engine_.Existing();
  if (mode != kJitWrite || engine == nullptr) return;
  // Never beyond the Content-Length already sent, even if the file grew meanwhile: the
  // server reads exactly that many bytes. Nothing handed over ends the body.
  const qint64 left = length_ - total_;
  int count = 0;
  if (left > 0 && input_.isOpen() && input_.seek(total_)) {
    const QByteArray slice = input_.read(std::min<qint64>(left, kSliceBytes));
    if (!slice.isEmpty()) {
      try {
        count = engine->client().WriteData(instId, Variant(Bytes(slice.begin(), slice.end())));
      } catch (const std::exception&) {
        count = 0;  // the engine has gone
      }
    }
  }
  if (count > 0) total_ += count;
  tStatus_->setText(QString::number(instId) + " : " + QString::number(total_) + " : " +
                    QString::number(count));
  ShowProgress(progress_, total_, length_);
}

void PostDemo::OnClientResponse(int instId, const QVariant&, int, int status) {
  if (status != kResponseComplete) return;
  input_.close();
  tStatus_->setText(QString::number(instId) + " COMPLETE " + QString::number(total_));
  // The server may answer before the whole body went out (a refusal, say): the bar then
  // shows what was sent.
  ShowProgress(progress_, total_, length_);
}

void PostDemo::ShowNoProgress() {
  progress_->setRange(0, 1);
  progress_->setValue(0);
}

void PostDemo::closeEvent(QCloseEvent* event) {
  if (QLinkvane* engine = engine_.Existing()) engine->disconnect(this);
  input_.close();
  QWidget::closeEvent(event);
}

}  // namespace netvane::samples
