#include "samples/querydemo/query_demo.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

QueryDemo::QueryDemo(QWidget* parent)
    : QWidget(parent), engine_(this, [this](QLinkvane* engine) { ConnectEngine(engine); }) {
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
  // Lines as they come, as a source view shows them: wrapping a line of a megabyte (a
  // minified script, a binary file) would take the window seconds.
  tResult_->setLineWrapMode(QPlainTextEdit::NoWrap);
  tResultNote_ = new QLabel(this);
  tResultNote_->setObjectName("tResultNote");
  tResultNote_->hide();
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
  layout->addWidget(tResultNote_);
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

void QueryDemo::ConnectEngine(QLinkvane* engine) {
  connect(engine, &QLinkvane::instStatus, this, &QueryDemo::OnInstStatus);
  connect(engine, &QLinkvane::clientResponse, this, &QueryDemo::OnClientResponse);
}

void QueryDemo::Load() {
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) return;
  checkBox_->setChecked(engine->isConnected() != 0);
  setWindowTitle("You are on computer " + engine->hostName());
}

void QueryDemo::Search() {
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) return;
  const auto url = engine->crackUrl(tUrl_->text());
  if (url.result != -1) {
    Say("Url format is wrong");
    return;
  }
  const QString path = url.path.isEmpty() ? "/" : url.path;
  // The engine ends the head with its blank line.
  const QString head = "GET " + path + url.extra +
                       " HTTP/1.1\r\n"
                       "Accept: */*\r\n"
                       "User-Agent: NETVANE/1.0\r\n"
                       "Host: " +
                       url.host + ":" + QString::number(url.port);
  tHeaderResult_->setPlainText(head);
  tHeaderResult_->clear();
  tResult_->clear();
  tResultNote_->hide();
  ++showing_;  // a body still being shown stops here
  // An engine that has gone answers 0: the request did not start either.
  if (engine->clientRequest(url.host, url.port, head.toUtf8(), QByteArray(), 0, 0) !=
      kRequestQueued) {
    Say("Server did not start");
  }
}

void QueryDemo::OnInstStatus(int instId, int status) {
  if (status == kClientDidNotFindSite) {
    tResult_->setPlainText(QString::number(instId) + " Client Did Not Find Site");
  }
}

void QueryDemo::OnClientResponse(int instId, const QVariant&, int bodySize, int status) {
  QLinkvane* engine = engine_.Existing();
  if (status != kResponseComplete || engine == nullptr) return;
  // The bytes are taken here, while the engine still holds them (it lets the instance go
  // at its next housekeeping tick), but only as many as are shown: a few calls.
  tHeaderResult_->setPlainText(engine->readHeader(instId));
  QByteArray body;
  while (body.size() < kShownBytes) {
    const auto read = engine->readData(
        instId, static_cast<int>(std::min<qsizetype>(kReadSlice, kShownBytes - body.size())));
    if (read.count <= 0) break;  // the whole body, or an engine that has gone
    body += read.data.toByteArray();
  }
  Utf8Decoder decoder;
  shownText_ = decoder.Decode(body) + decoder.Finish();
  shownAt_ = 0;
  bodySize_ = bodySize;
  bodyShown_ = body.size();
  tResultNote_->hide();
  const quint64 showing = ++showing_;
  QTimer::singleShot(0, this, [this, showing] { ShowStep(showing); });
}

void QueryDemo::ShowStep(quint64 showing) {
  if (showing != showing_) return;  // a new search began
  qsizetype length = std::min<qsizetype>(kReadSlice, shownText_.size() - shownAt_);
  // A character outside the basic plane is two UTF-16 units: never cut between them.
  if (length > 0 && shownAt_ + length < shownText_.size() &&
      shownText_[shownAt_ + length - 1].isHighSurrogate()) {
    ++length;
  }
  AppendText(tResult_, shownText_.mid(shownAt_, length));
  shownAt_ += length;
  if (shownAt_ < shownText_.size()) {
    QTimer::singleShot(0, this, [this, showing] { ShowStep(showing); });
    return;
  }
  shownText_.clear();
  if (bodyShown_ < bodySize_) {
    const QLocale locale;
    tResultNote_->setText(QString("The body has %1 bytes (%2); the first %3 are shown.")
                              .arg(bodySize_)
                              .arg(locale.formattedDataSize(bodySize_, 1))
                              .arg(locale.formattedDataSize(bodyShown_, 0)));
    tResultNote_->show();
  }
}

void QueryDemo::DisplayResult() {
  const QString path = TemporaryPagePath();
  // A page that cannot be written is still offered to the desktop, which then shows
  // the previous one or says it has none.
  ReplaceFile(path, tResult_->toPlainText().toUtf8());
  QLinkvane* engine = engine_.Get();
  if (engine == nullptr) return;
  if (engine->shellOpen(path) != -1) Say("Do not know how to display this file type");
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
