#include "samples/querydemo/query_demo.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace netvane::samples {
namespace {

/// Puts `bytes` at `path` whole: they go to a new file of mode 0600 in the same folder,
/// which then takes the name. Whatever stood at the name (an older page, a link planted
/// there) is replaced, never written through, and a reader never sees half a page.
bool ReplaceFile(const QString& path, const QByteArray& bytes) {
  const QByteArray target = QFile::encodeName(path);
  const qsizetype slash = target.lastIndexOf('/');
  QByteArray temporary = target.left(slash + 1) + '.' + target.mid(slash + 1) + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // created 0600, only for us
  if (fd < 0) return false;
  bool written = true;
  for (qsizetype at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    at += n;
  }
  if (::close(fd) != 0) written = false;
  if (!written || std::rename(temporary.constData(), target.constData()) != 0) {
    ::unlink(temporary.constData());
    return false;
  }
  return true;
}

void AppendText(QPlainTextEdit* box, const QString& text) {
  QTextCursor cursor(box->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
}

}  // namespace

QueryDemo::QueryDemo(QWidget* parent) : QWidget(parent) {
  setObjectName("Form1");
  setWindowTitle("Form1");
  checkBox_ = new QCheckBox("Modem Is Online", this);
  checkBox_->setObjectName("CheckBox");
  tHeaderResult_ = new QPlainTextEdit("HeaderResult\n", this);
  tHeaderResult_->setObjectName("tHeaderResult");
  bDisplayResult_ = new QPushButton("DisplayResult", this);
  bDisplayResult_->setObjectName("bDisplayResult");
  tResult_ = new QPlainTextEdit("Result", this);
  tResult_->setObjectName("tResult");
  tUrl_ = new QLineEdit(QString("http://") + kLoopbackHost, this);
  tUrl_->setObjectName("tUrl");
  bSearch_ = new QPushButton("Search", this);
  bSearch_->setObjectName("bSearch");
  bSearch_->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(checkBox_);
  layout->addWidget(tHeaderResult_, 1);
  layout->addWidget(bDisplayResult_, 0, Qt::AlignLeft);
  layout->addWidget(tResult_, 3);
  auto* urlRow = new QHBoxLayout;
  urlRow->addWidget(tUrl_, 1);
  urlRow->addWidget(bSearch_);
  layout->addLayout(urlRow);
  resize(520, 420);

  connect(bSearch_, &QPushButton::clicked, this, &QueryDemo::Search);
  connect(tUrl_, &QLineEdit::returnPressed, this, &QueryDemo::Search);
  connect(bDisplayResult_, &QPushButton::clicked, this, &QueryDemo::DisplayResult);
  // After the window is up, so that it shows at once while the engine starts.
  QTimer::singleShot(0, this, &QueryDemo::Load);
}

QString QueryDemo::TemporaryPagePath() {
  return SampleFolder() + "/" + kTemporaryPage;
}

QLinkvane* QueryDemo::Engine() {
  const bool created = engine_.Existing() == nullptr;
  QLinkvane* engine = engine_.Get();
  if (engine != nullptr && created) {
    connect(engine, &QLinkvane::instStatus, this, &QueryDemo::OnInstStatus);
    connect(engine, &QLinkvane::clientResponse, this, &QueryDemo::OnClientResponse);
  }
  return engine;
}

void QueryDemo::Load() {
  QLinkvane* engine = Engine();
  if (engine == nullptr) return;
  try {
    checkBox_->setChecked(engine->client().IsConnected() != 0);
    setWindowTitle("You are on computer " + QString::fromStdString(engine->client().HostName()));
  } catch (const std::exception&) {
    // The engine has gone: the window keeps its first look.
  }
}

void QueryDemo::Search() {
  QLinkvane* engine = Engine();
  if (engine == nullptr) return;
  try {
    const auto url = engine->client().CrackUrl(tUrl_->text().toStdString());
    if (url.retResult != -1) {
      Say("Url format is wrong");
      return;
    }
    QString path = QString::fromStdString(url.retPath);
    if (path.isEmpty()) path = "/";
    // The engine ends the head with its blank line.
    const QString head = "GET " + path + QString::fromStdString(url.retExtra) +
                         " HTTP/1.1\r\n"
                         "Accept: */*\r\n"
                         "User-Agent: NETVANE/1.0\r\n"
                         "Host: " +
                         QString::fromStdString(url.retHost) + ":" + QString::number(url.retPort);
    tHeaderResult_->setPlainText(head);
    const Variant headBytes = StringToVArray(head);
    const Variant bodyBytes = StringToVArray(QString());
    tHeaderResult_->clear();
    tResult_->clear();
    const int status =
        engine->client().ClientRequest(url.retHost, url.retPort, headBytes, bodyBytes, 0, 0);
    if (status != kRequestQueued) Say("Server did not start");
  } catch (const std::exception&) {
    Say("Server did not start");  // the engine has gone
  }
}

void QueryDemo::OnInstStatus(int instId, int status) {
  if (status == kClientDidNotFindSite) {
    tResult_->setPlainText(QString::number(instId) + " Client Did Not Find Site");
  }
}

void QueryDemo::OnClientResponse(int instId, const QVariant&, int, int status) {
  QLinkvane* engine = engine_.Existing();
  if (status != kResponseComplete || engine == nullptr) return;
  try {
    tHeaderResult_->setPlainText(QString::fromStdString(engine->client().ReadHeader(instId)));
    // The whole body has arrived: take it in slices until the engine has no more.
    for (;;) {
      const auto data = engine->client().ReadData(instId, kReadSlice);
      if (data.retCount <= 0) break;
      AppendText(tResult_, VArrayToString(data.retData));
    }
  } catch (const std::exception&) {
    // The engine has gone mid-response: what arrived stays shown.
  }
}

void QueryDemo::DisplayResult() {
  const QString path = TemporaryPagePath();
  // A page that cannot be written is still offered to the desktop, which then shows
  // the previous one or says it has none.
  ReplaceFile(path, tResult_->toPlainText().toLatin1());
  QLinkvane* engine = Engine();
  if (engine == nullptr) return;
  int opened = 0;
  try {
    opened = engine->client().ShellOpen(path.toStdString());
  } catch (const std::exception&) {
    opened = 0;
  }
  if (opened != -1) Say("Do not know how to display this file type");
}

void QueryDemo::Say(const QString& text) {
  QMessageBox::information(this, windowTitle(), text, QMessageBox::Ok);
}

void QueryDemo::closeEvent(QCloseEvent* event) {
  // The window no longer takes the engine's events.
  if (QLinkvane* engine = engine_.Existing()) engine->disconnect(this);
  QWidget::closeEvent(event);
}

}  // namespace netvane::samples
