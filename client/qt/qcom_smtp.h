// The Qt adapter of Netvane's mail object.
#pragma once

#include <QString>
#include <memory>

#include "client/com_smtp_client.h"
#include "client/qt/qcom_smtp_events1_signals.h"
#include "client/qt/qt_bus_driver.h"

namespace netvane {

/// A ComSMTP mail object for Qt programs: owns a ComSmtpClient, drives its bus connection
/// from the Qt event loop and turns MailStatus into the signal mailStatus(int, int)
/// (generated from the event's XML). Lives on the thread whose event loop serves the
/// connection.
class QComSMTP : public QComSMTPEvents1Signals {
  Q_OBJECT

 public:
  /// Uses a new connection to the session bus. Throws std::system_error.
  explicit QComSMTP(QObject* parent = nullptr);
  QComSMTP(std::shared_ptr<BusConnection> connection, QObject* parent = nullptr);
  ~QComSMTP() override;

  /// Whether create() talks to the object over its private peer connection (true, the
  /// default) or through the bus daemon only.
  void setPeerConnection(bool use) { client_->SetPeerConnection(use); }

  /// Creates the mail object (see ComSmtpClient::Create). Throws BusCallError.
  void create(const QString& busName = QString::fromLatin1(interfaces::kComSmtpBusName),
              const QString& factoryPath = QString::fromLatin1(interfaces::kComSmtpFactoryPath));

  /// SendMail, PendingCount and ClearPending.
  ComSmtpClient& client() { return *client_; }

 signals:
  /// The bus connection broke; the mail object is unreachable.
  void disconnected();

 private:
  std::unique_ptr<QtBusDriver> driver_;
  std::unique_ptr<ComSmtpClient> client_;
};

}  // namespace netvane
