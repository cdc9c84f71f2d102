/*
 * Wraps a ComSmtpClient for Qt, turning its bus exceptions into an error text and an empty or
 * false result. The first loss sets gone_, after which callMethod answers empty without calling,
 * until a create succeeds.
 */
#include "client/qt/qcom_smtp.h"

#include <QMetaObject>

namespace netvane {

QComSMTP::QComSMTP(QObject* parent) : QComSMTP(BusConnection::OpenSession(), parent) {}

// driver_ is declared before client_, so it copies the pointer before the move empties it.
QComSMTP::QComSMTP(std::shared_ptr<BusConnection> connection, QObject* parent)
    : QComSMTPEvents1Signals(parent),
      driver_(std::make_unique<QtBusDriver>(connection)),
      client_(std::make_unique<ComSmtpClient>(std::move(connection))) {
  connect(driver_.get(), &QtBusDriver::disconnected, this, &QComSMTP::Gone);
  client_->SetEvents(Emitters());
}

QComSMTP::~QComSMTP() = default;

bool QComSMTP::create(const QString& busName, const QString& factoryPath) {
  try {
    client_->Create(busName.toStdString(), factoryPath.toStdString());
  } catch (const BusCallError& e) {
    errorString_ = QString::fromStdString(e.what());
    return false;
  }
  gone_ = false;
  return true;
}

VariantList QComSMTP::callMethod(const BusInterfaceSpec& spec, size_t index,
                                 const VariantList& in) {
  if (gone_) return {};
  try {
    const BusMethodSpec& method = spec.methods.at(index);
    return client_->Invoke(method.name, in, spec);
  } catch (const BusCallError& e) {
    errorString_ = QString::fromStdString(e.what());
    // Every BusCallError ends use of the object, refused arguments included.
    Gone();
    return {};
  }
}

void QComSMTP::Gone() {
  if (gone_) return;
  gone_ = true;
  // Queued, so no slot runs inside the failing call.
  QMetaObject::invokeMethod(this, &QComSMTP::disconnected, Qt::QueuedConnection);
}

}  // namespace netvane
