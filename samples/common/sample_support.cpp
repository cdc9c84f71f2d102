#include "samples/common/sample_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include "automation/narrow_string.h"

namespace netvane::samples {
namespace {

QString DataFolder(const char* name) {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/share";
  const QString path = base + "/netvane/" + name;
  QDir().mkpath(path);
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

Variant StringToVArray(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return Variant(Bytes(utf8.begin(), utf8.end()));
}

QString VArrayToString(const Variant& value, bool mapToChar) {
  if (!value.IsByteArray()) return QString();
  const Bytes& bytes = value.AsBytes();
  if (mapToChar) {
    return QString::fromStdString(
        ToAutomationString({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
  }
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()) * 3);
  for (uint8_t byte : bytes) text += QString::number(byte);
  return text;
}

QString Utf8Decoder::Decode(const QByteArray& bytes) {
  QByteArray whole = pending_ + bytes;
  pending_.clear();
  // A lead byte among the last three whose sequence runs past the end, followed only by
  // continuation bytes, is the start of a character cut off: keep it for the next piece.
  const qsizetype size = whole.size();
  for (qsizetype at = std::max<qsizetype>(0, size - 3); at < size; ++at) {
    const auto lead = static_cast<uint8_t>(whole[at]);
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
  int shift = 0;
  while ((total >> shift) > std::numeric_limits<int>::max()) ++shift;
  bar->setRange(0, static_cast<int>(total >> shift));
  bar->setValue(static_cast<int>(std::clamp<qint64>(done, 0, total) >> shift));
}

void ShowProgressDone(QProgressBar* bar) {
  bar->setRange(0, 1);
  bar->setValue(1);
}

QString EngineUnavailableText(const std::string& errorName, const std::string& detail) {
  QString what;
  if (errorName.empty()) {
    what = "there is no session bus to reach it through (" + QString::fromStdString(detail) + ")";
  } else if (errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
             errorName == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    what = "netvane is not registered for this user, so nothing provides the engine's bus name";
  } else if (errorName.starts_with("org.freedesktop.DBus.Error.Spawn")) {
    what = "netvane is registered but could not be started (" + QString::fromStdString(detail) +
           ")";
  } else {
    what = "it did not answer (" + QString::fromStdString(detail) + ")";
  }
  return "Netvane's engine is not available: " + what +
         ".\n\nRegister it with \"netvane -RegServer\" (or run scripts/demo, which builds and "
         "registers it), then press the window's button again.";
}

QLinkvane* EngineHolder::Get() {
  if (engine_) return engine_.get();
  // The box below runs a loop of its own: a timer or click meanwhile must not open another.
  if (asking_) return nullptr;
  std::string errorName;
  std::string detail;
  try {
    auto engine = std::make_unique<QLinkvane>();
    engine->create();
    engine_ = std::move(engine);
    ProbeReady();
    return engine_.get();
  } catch (const BusCallError& e) {
    errorName = e.Name();
    detail = e.what();
  } catch (const std::exception& e) {
    detail = e.what();
  }
  asking_ = true;
  QMessageBox::warning(window_, window_->windowTitle(), EngineUnavailableText(errorName, detail));
  asking_ = false;
  return nullptr;
}

}  // namespace netvane::samples
