#include "client/qt/qlinkvane.h"

#include "client/qt/qt_values.h"

namespace netvane {

QLinkvane::QLinkvane(QObject* parent) : QLinkvane(BusConnection::OpenSession(), parent) {}

QLinkvane::QLinkvane(std::shared_ptr<BusConnection> connection, QObject* parent)
    : QLinkvaneEvents1Signals(parent),
      driver_(std::make_unique<QtBusDriver>(connection)),
      client_(std::make_unique<LinkvaneClient>(connection)) {
  connect(driver_.get(), &QtBusDriver::disconnected, this, &QLinkvane::disconnected);
  client_->SetEvents(Emitters());
}

QLinkvane::~QLinkvane() = default;

void QLinkvane::create(const QString& busName, const QString& factoryPath) {
  client_->Create(busName.toStdString(), factoryPath.toStdString());
}

QVariant QLinkvane::toQVariant(const Variant& value) {
  return ToQVariant(value);
}

Variant QLinkvane::fromQVariant(const QVariant& value) {
  return FromQVariant(value);
}

}  // namespace netvane
