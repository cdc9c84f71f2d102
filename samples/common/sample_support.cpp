#include "samples/common/sample_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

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
  const QByteArray latin1 = text.toLatin1();
  return Variant(Bytes(latin1.begin(), latin1.end()));
}

QString VArrayToString(const Variant& value, bool mapToChar) {
  if (!value.IsByteArray()) return QString();
  const Bytes& bytes = value.AsBytes();
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (uint8_t byte : bytes) {
    if (mapToChar) {
      text += QChar(byte);
    } else {
      text += QString::number(byte);
    }
  }
  return text;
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

QLinkvane* EngineHolder::Get() {
  if (engine_) return engine_.get();
  try {
    auto engine = std::make_unique<QLinkvane>();
    engine->create();
    engine_ = std::move(engine);
    ProbeReady();
  } catch (const std::exception& e) {
    QMessageBox::warning(window_, window_->windowTitle(),
                         QString("Netvane could not start an engine: %1").arg(e.what()));
  }
  return engine_.get();
}

}  // namespace netvane::samples
