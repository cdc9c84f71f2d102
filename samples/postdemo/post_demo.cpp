#include "samples/postdemo/post_demo.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace netvane::samples {

PostDemo::PostDemo(QWidget* parent)
    : QWidget(parent),
      engine_(
          this, [this](QLinkvane* engine) { ConnectEngine(engine); },
          [this] {
            input_.close();
            status_->ShowEngineGone();
          }) {
  setObjectName("Form1");
  setWindowTitle("Form1");
  status_ = new TransferStatus(this);
  bUpLoad_ = new QPushButton("UpLoad", this);
  bUpLoad_->setObjectName("bUpLoad");

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addWidget(bUpLoad_, 0, Qt::AlignLeft);
  layout->addStretch(1);
  resize(460, sizeHint().height());

  connect(bUpLoad_, &QPushButton::clicked, this, &PostDemo::UpLoad);
  // Window load, once the window is up: the engine starts while the user looks.
  QTimer::singleShot(0, this, [this] { engine_.Get(); });
}

QString PostDemo::InputPath() {
  return SampleFolder() + "/" + kInputFile;
}

QString PostDemo::NoFileText(const QString& path) {
  return QString(
             "No File\n\npostdemo uploads %1, which %2. Put the file to upload there "
             "(scripts/demo puts one there) and press UpLoad again.")
      .arg(QDir::toNativeSeparators(path),
           QFileInfo::exists(path) ? "is empty or cannot be read" : "does not exist");
}

QString PostDemo::RequestHead(qint64 length) {
  // No Host line: the server on this machine needs none. The engine adds the blank line.
  return QString("POST ") + kRemotePath + " HTTP/1.1\r\nContent-Length: " + QString::number(length);
}

void PostDemo::ConnectEngine(QLinkvane* engine) {
  connect(engine, &QLinkvane::instStatus, this, [this](int instId, int status) {
    if (status == kClientDidNotFindSite) input_.close();
    status_->ShowInstStatus(instId, status);
  });
  connect(engine, &QLinkvane::clientJIT, this, &PostDemo::OnClientJIT);
  connect(engine, &QLinkvane::clientResponse, this, &PostDemo::OnClientResponse);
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
  status_->Begin(length_);
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) return;
  engine->clientRequest(kLoopbackHost, kPort, RequestHead(length_).toUtf8(), QByteArray(), 0, 0);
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
    if (!slice.isEmpty()) count = engine->writeData(instId, slice);  // 0 once it has gone
  }
  if (count > 0) total_ += count;
  status_->ShowSlice(instId, total_, count);
}

void PostDemo::OnClientResponse(int instId, const QVariant&, int, int status) {
  if (status != kResponseComplete) return;
  input_.close();
  status_->ShowComplete(instId, total_);
}

void PostDemo::closeEvent(QCloseEvent* event) {
  if (QLinkvane* engine = engine_.Existing()) engine->disconnect(this);
  input_.close();
  QWidget::closeEvent(event);
}

}  // namespace netvane::samples
