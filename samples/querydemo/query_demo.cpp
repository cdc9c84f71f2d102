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
    tResultNote_->hide();
    ++showing_;  // a body still being shown stops here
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

void QueryDemo::OnClientResponse(int instId, const QVariant&, int bodySize, int status) {
  QLinkvane* engine = engine_.Existing();
  if (status != kResponseComplete || engine == nullptr) return;
  // The bytes are taken here, while the engine still holds them (it lets the instance go
  // at its next housekeeping tick), but only as many as are shown: a few calls.
  QByteArray body;
  try {
    tHeaderResult_->setPlainText(QString::fromStdString(engine->client().ReadHeader(instId)));
    while (body.size() < kShownBytes) {
      const int wanted = static_cast<int>(std::min<qsizetype>(kReadSlice, kShownBytes - body.size()));
      const auto data = engine->client().ReadData(instId, wanted);
      if (data.retCount <= 0 || !data.retData.IsByteArray()) break;
      const Bytes& bytes = data.retData.AsBytes();
      body.append(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }
  } catch (const std::exception&) {
    // The engine has gone mid-response: what arrived is shown.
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
