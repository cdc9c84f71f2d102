// The Qt adapter of Netvane's client library.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

#include "client/linkvane_client.h"
#include "client/qt/qt_bus_driver.h"

namespace netvane {

/// A Linkvane engine object for Qt programs: owns a LinkvaneClient, drives its bus
/// connection from the Qt event loop and turns the engine's events into signals.
/// Signals are emitted before the reply goes back to the engine, so a slot connected
/// directly may call the engine (client().ReadData(...) in clientJIT). Lives on the
/// thread whose event loop serves the connection.
class QLinkvane : public QObject {
  Q_OBJECT

 public:
  /// Uses a new connection to the session bus. Throws std::system_error.
  explicit QLinkvane(QObject* parent = nullptr);
  QLinkvane(std::shared_ptr<BusConnection> connection, QObject* parent = nullptr);
  ~QLinkvane() override;

  /// Creates the engine object (see LinkvaneClient::Create). Throws BusCallError.
  void create(const QString& busName = QString::fromLatin1(interfaces::kLinkvaneBusName),
              const QString& factoryPath = QString::fromLatin1(interfaces::kLinkvaneFactoryPath));

  /// The engine's 43 methods.
  LinkvaneClient& client() { return *client_; }

  /// Automation values as Qt values: Int32 -> int, Double -> double, Bool -> bool,
  /// String -> QString, ByteArray -> QByteArray, Object -> QStringList{bus name, path},
  /// Array -> QVariantList, Empty -> an invalid QVariant; and back.
  static QVariant toQVariant(const Variant& value);
  static Variant fromQVariant(const QVariant& value);

 signals:
  void instStatus(int instId, int status);
  void serverCallBack(int connId, int code, const QVariant& data);
  void clientResponse(int instId, const QVariant& header, int bodySize, int status);
  void clientJIT(int instId, int rwMode);
  /// The bus connection broke; the engine object is unreachable.
  void disconnected();

 private:
  std::unique_ptr<QtBusDriver> driver_;
  std::unique_ptr<LinkvaneClient> client_;
};

}  // namespace netvane
