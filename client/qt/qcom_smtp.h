// The Qt adapter of Netvane's mail object.
#pragma once

#include <QString>
#include <memory>

#include "client/com_smtp_client.h"
#include "client/qt/qcom_smtp1_calls.h"
#include "client/qt/qcom_smtp_events1_signals.h"
#include "client/qt/qsecure1_calls.h"
#include "client/qt/qt_bus_driver.h"

namespace netvane {

/// A ComSMTP mail object for Qt programs: owns a ComSmtpClient, drives its bus connection
/// from the Qt event loop, offers sendMail, pendingCount and clearPending in Qt types
/// (QComSMTP1Calls), setTrust, setMailLogin and lastMailError (QSecure1Calls; its
/// serverStartTls and lastServerError are the engine's) and turns MailStatus into the signal
/// mailStatus(int, int) (both generated from the XML). As with QLinkvane, no method throws: a call
/// that fails on the bus answers 0 and the object counts as gone, which disconnected() says once.
/// Lives on the thread whose event loop serves the connection.
class QComSMTP : public QComSMTPEvents1Signals, public QComSMTP1Calls, public QSecure1Calls {
  Q_OBJECT

 public:
  /// Uses a new connection to the session bus. Throws std::system_error.
  explicit QComSMTP(QObject* parent = nullptr);
  QComSMTP(std::shared_ptr<BusConnection> connection, QObject* parent = nullptr);
  ~QComSMTP() override;

  /// Whether create() talks to the object over its private peer connection (true, the
  /// default) or through the bus daemon only.
  void setPeerConnection(bool use) { client_->SetPeerConnection(use); }

  /// Creates the mail object (see ComSmtpClient::Create); whether it was made. On failure
  /// errorString() says why.
  bool create(const QString& busName = QString::fromLatin1(interfaces::kComSmtpBusName),
              const QString& factoryPath = QString::fromLatin1(interfaces::kComSmtpFactoryPath));

  /// The message of the last failure.
  QString errorString() const { return errorString_; }

  /// The client library's object; its calls throw BusCallError.
  ComSmtpClient& client() { return *client_; }

 signals:
  /// The mail object has gone (a failed call, or the bus connection broke); emitted once,
  /// from the event loop.
  void disconnected();

 protected:
  VariantList callMethod(const BusInterfaceSpec& spec, size_t index,
                         const VariantList& in) override;

 private:
  void Gone();

  bool gone_ = false;
  QString errorString_;
  std::unique_ptr<QtBusDriver> driver_;
  std::unique_ptr<ComSmtpClient> client_;
};

}  // namespace netvane
