/*
 * Carries out what the sample windows have in common: folders under the user's data directory,
 * bytes turned into display text, progress drawing and access to the engine. Window code asks
 * EngineHolder for the engine; a successful creation hooks up the window's slots, and a failure
 * ends in a message box worded by EngineUnavailableText. During a transfer, TransferStatus keeps
 * the length it was last given and scales each running total against it. Utf8Decoder also carries
 * state between calls, so one decoder serves one stream, with Finish after the last Decode.
 */
#include "samples/common/sample_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "automation/narrow_string.h"

namespace netvane::samples {
namespace {

QString DataFolder(const char* name) {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  // A relative path counts as unset; otherwise the folder would depend on the directory the
  // program was started in.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/share";
  const QString path = base + "/netvane/" + name;
  QDir().mkpath(path);
  // Runs on every call, so a folder that already existed also becomes owner-only. Parent folders
  // made by mkpath keep their default mode.
  QFile::setPermissions(path,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

}  // namespace

QString SampleFolder() {
  return DataFolder("samples");
}

QString ServedFolder() {
  return DataFolder("www");
}

QString VArrayToString(const QVariant& value, bool mapToChar) {
  if (value.typeId() != QMetaType::QByteArray) return QString();
  const QByteArray bytes = value.toByteArray();
  if (mapToChar) return QString::fromStdString(ToAutomationString(bytes.toStdString()));
  QString text;
  text.reserve(bytes.size() * 3);
  // Without the cast a byte such as 0xFF could print as -1 instead of 255. Three digits are the
  // most a byte needs, hence the reserve.
  for (const char byte : bytes) text += QString::number(static_cast<uint8_t>(byte));
  return text;
}

QString Utf8Decoder::Decode(const QByteArray& bytes) {
  QByteArray whole = pending_ + bytes;
  pending_.clear();
  // A lead byte among the last three whose sequence runs past the end, followed only by
  // continuation bytes, is the start of a character cut off: keep it for the next piece.
  const qsizetype size = whole.size();
  // A sequence has at most four bytes, so an unfinished one has at most three. Example: E2 82
  // arrives, the lead asks for three bytes and both are held; when AC follows, the three are
  // complete and decode as one character.
  for (qsizetype at = std::max<qsizetype>(0, size - 3); at < size; ++at) {
    const auto lead = static_cast<uint8_t>(whole[at]);
    // Only C2 to F4 can begin a multi-byte sequence; ASCII, continuation bytes and invalid leads
    // are passed over.
    if (lead < 0xC2 || lead > 0xF4) continue;
    const qsizetype length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length <= size) continue;
    bool continued = true;
    for (qsizetype k = at + 1; k < size; ++k) {
      continued = continued && (static_cast<uint8_t>(whole[k]) & 0xC0) == 0x80;
    }
    if (continued) {
      pending_ = whole.mid(at);
      whole.truncate(at);
    }
    break;
  }
  return QString::fromStdString(ToAutomationString({whole.constData(), size_t(whole.size())}));
}

QString Utf8Decoder::Finish() {
  const QByteArray rest = std::exchange(pending_, QByteArray());
  return QString::fromStdString(ToAutomationString({rest.constData(), size_t(rest.size())}));
}

void ProbeReady() {
  static bool reported = false;
  if (reported || !qEnvironmentVariableIsSet("NETVANE_SAMPLE_PROBE")) return;
  reported = true;
  // The zero timer fires from the event loop, after the caller has returned. The flush comes
  // before the exit because stdout into a pipe is buffered.
  QTimer::singleShot(0, [] {
    std::puts("ready");
    std::fflush(stdout);
    QCoreApplication::exit(0);
  });
}

void ShowProgress(QProgressBar* bar, qint64 done, qint64 total) {
  if (total <= 0) {
    bar->setRange(0, 0);
    return;
  }
  // For a total of 5,368,709,120 the shift becomes 2: the range is 1,342,177,280, and half the
  // bytes show as 671,088,640.
  int shift = 0;
  while ((total >> shift) > std::numeric_limits<int>::max()) ++shift;
  bar->setRange(0, static_cast<int>(total >> shift));
  // Clamped while still 64 bits wide, since QProgressBar ignores a value outside its range.
  bar->setValue(static_cast<int>(std::clamp<qint64>(done, 0, total) >> shift));
}

TransferStatus::TransferStatus(QWidget* parent) : QWidget(parent) {
  line_ = new QLineEdit("TStatus", this);
  line_->setObjectName("TStatus");
  line_->setReadOnly(true);
  bar_ = new QProgressBar(this);
  bar_->setObjectName("progress");
  ShowNoProgress();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(line_, 3);
  row->addWidget(bar_, 2);
}

void TransferStatus::Begin(qint64 length) {
  length_ = length;
  ShowProgress(bar_, 0, length_);
}

void TransferStatus::ShowInstStatus(int instId, int status) {
  if (status == kClientDidNotFindSite) {
    line_->setText(QString::number(instId) + " Client Did Not Find Site");
    ShowNoProgress();
  } else if (status == kClientConnected) {
    line_->setText(QString::number(instId) + " Client Connected To Site");
  }
}

void TransferStatus::ShowSlice(int instId, qint64 total, int count) {
  line_->setText(QString::number(instId) + " : " + QString::number(total) + " : " +
                 QString::number(count));
  ShowProgress(bar_, total, length_);
}

void TransferStatus::ShowComplete(int instId, qint64 total) {
  line_->setText(QString::number(instId) + " COMPLETE " + QString::number(total));
  // A length of 0 must be caught here, as ShowProgress would turn the bar busy. With length 1000
  // and total 400 the bar stays at 40%.
  if (length_ < 0 || total >= length_) {
    bar_->setRange(0, 1);
    bar_->setValue(1);
  } else {
    ShowProgress(bar_, total, length_);
  }
}

void TransferStatus::ShowEnded(int instId, qint64 total, const QString& why) {
  const QString done = QString::number(instId) + " %1 " + QString::number(total);
  // The reason is appended after arg has run, so a percent sign in it is not taken for a
  // placeholder.
  line_->setText(why == "cancelled" ? done.arg("STOPPED") : done.arg("FAILED") + ": " + why);
}

void TransferStatus::ShowEngineGone() {
  line_->setText("The engine has gone");
  ShowNoProgress();
}

void TransferStatus::ShowNoProgress() {
  bar_->setRange(0, 1);
  bar_->setValue(0);
}

QString EngineUnavailableText(const QString& errorName, const QString& detail) {
  QString what;
  if (errorName.isEmpty()) {
    what = "there is no session bus to reach it through (" + detail + ")";
  } else if (errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
             errorName == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    what = "netvane is not registered for this user, so nothing provides the engine's bus name";
  } else if (errorName.startsWith("org.freedesktop.DBus.Error.Spawn")) {
    // The prefix covers the whole family of D-Bus spawn errors.
    what = "netvane is registered but could not be started (" + detail + ")";
  } else {
    what = "it did not answer (" + detail + ")";
  }
  return "Netvane's engine is not available: " + what +
         ".\n\nRegister it with \"netvane -RegServer\" (or run scripts/demo, which builds and "
         "registers it), then press the window's button again.";
}

QLinkvane* EngineHolder::Get() {
  if (engine_) return engine_;
  // The box below runs a loop of its own: a timer or click meanwhile must not open another.
  if (asking_) return nullptr;
  QString errorName;
  QString detail;
  try {
    auto* engine = new QLinkvane();
    if (engine->create()) {
      engine_ = engine;
      QObject::connect(engine, &QLinkvane::disconnected, window_, [this, engine] {
        // A late signal from an engine no longer held must not clear its successor.
        if (engine_ != engine) return;
        // Cleared before gone_ runs, so that a Get made from there creates a new engine.
        engine_ = nullptr;
        engine->deleteLater();  // this runs in one of its signals
        if (gone_) gone_();
      });
      if (connectSignals_) connectSignals_(engine);
      ProbeReady();
      return engine;
    }
    // Both texts are copied before the engine that holds them is deleted.
    errorName = engine->errorName();
    detail = engine->errorString();
    delete engine;
  } catch (const std::system_error& e) {  // no session bus
    // errorName stays empty here, which selects the wording about the missing session bus.
    detail = QString::fromLocal8Bit(e.what());
  }
  asking_ = true;
  QMessageBox::warning(window_, window_->windowTitle(), EngineUnavailableText(errorName, detail));
  asking_ = false;
  return nullptr;
}

void EngineHolder::Release() {
  delete engine_.data();
  engine_ = nullptr;
}

}  // namespace netvane::samples
