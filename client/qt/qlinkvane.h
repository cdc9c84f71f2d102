// The Qt adapter of Netvane's client library.
#pragma once

#include <QString>
#include <QVariant>
#include <memory>

#include "client/linkvane_client.h"
#include "client/qt/qlinkvane_events1_signals.h"
#include "client/qt/qt_bus_driver.h"

namespace netvane {

/// A Linkvane engine object for Qt programs: owns a LinkvaneClient, drives its bus
/// connection from the Qt event loop and turns the engine's events into the signals of
/// QLinkvaneEvents1Signals (instStatus, serverCallBack, clientResponse, clientJIT;
/// generated from the events' XML). Signals are emitted before the reply goes back to the
/// engine, so a slot connected directly may call the engine (client().ReadData(...) in
/// clientJIT). Lives on the thread whose event loop serves the connection.
class QLinkvane : public QLinkvaneEvents1Signals {
  Q_OBJECT

 public:
  /// Uses a new connection to the session bus. Throws std::system_error.
  explicit QLinkvane(QObject* parent = nullptr);
  QLinkvane(std::shared_ptr<BusConnection> connection, QObject* parent = nullptr);
  ~QLinkvane() override;

  /// Whether create() talks to the object over its private peer connection (true, the
  /// default; events then arrive over it too) or through the bus daemon only.
  void setPeerConnection(bool use) { client_->SetPeerConnection(use); }

  /// Creates the engine object (see LinkvaneClient::Create). Throws BusCallError.
  void create(const QString& busName = QString::fromLatin1(interfaces::kLinkvaneBusName),
              const QString& factoryPath = QString::fromLatin1(interfaces::kLinkvaneFactoryPath));

  /// The engine's 43 methods.
  LinkvaneClient& client() { return *client_; }

  /// Automation values as Qt values and back (client/qt/qt_values.h).
  static QVariant toQVariant(const Variant& value);
  static Variant fromQVariant(const QVariant& value);

 signals:
  /// The bus connection broke; the engine object is unreachable.
  void disconnected();

 private:
  std::unique_ptr<QtBusDriver> driver_;
  std::unique_ptr<LinkvaneClient> client_;
};

}  // namespace netvane
