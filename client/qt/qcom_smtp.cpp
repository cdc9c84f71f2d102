#include "client/qt/qcom_smtp.h"

namespace netvane {

QComSMTP::QComSMTP(QObject* parent) : QComSMTP(BusConnection::OpenSession(), parent) {}

QComSMTP::QComSMTP(std::shared_ptr<BusConnection> connection, QObject* parent)
    : QComSMTPEvents1Signals(parent),
      driver_(std::make_unique<QtBusDriver>(connection)),
      client_(std::make_unique<ComSmtpClient>(connection)) {
  connect(driver_.get(), &QtBusDriver::disconnected, this, &QComSMTP::disconnected);
  client_->SetEvents(Emitters());
}

QComSMTP::~QComSMTP() = default;

void QComSMTP::create(const QString& busName, const QString& factoryPath) {
  client_->Create(busName.toStdString(), factoryPath.toStdString());
}

}  // namespace netvane
