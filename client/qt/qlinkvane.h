// The Qt adapter of Netvane's client library.
#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>
#include <chrono>
#include <functional>
#include <memory>

#include "bus/bus_connection.h"
#include "client/linkvane_client.h"
#include "client/qt/qlinkvane1_calls.h"
#include "client/qt/qlinkvane_events1_signals.h"
#include "client/qt/qsecure1_calls.h"
#include "client/qt/qstream1_calls.h"
#include "client/qt/qt_bus_driver.h"

namespace netvane {

/// A Linkvane engine object for Qt programs: owns a LinkvaneClient, drives its bus
/// connection from the Qt event loop, offers the engine's 43 methods in Qt types
/// (QLinkvane1Calls: engine->hostName(), engine->readData(id, 10000).data.toByteArray(),
/// generated from the interface XML) and those of org.netvane.Stream1 (QStream1Calls:
/// engine->cancel(id), engine->lastError(id)) and org.netvane.Secure1 (QSecure1Calls:
/// engine->setTrust(caFile), engine->serverStartTls(...), engine->lastServerError(); its
/// setMailLogin and lastMailError are the mail object's, answered with NotSupported, which
/// counts as a failed call), and turns the engine's events into the signals of
/// QLinkvaneEvents1Signals (instStatus, serverCallBack, clientResponse, clientJIT;
/// generated likewise). Signals are emitted before the reply goes back to the engine, so a
/// slot connected directly may call the engine (readData in clientJIT).
///
/// No member throws once the object exists. A method whose call fails on the bus answers 0,
/// an empty text or an invalid QVariant, and the engine counts as gone: it is not called
/// again, and the signal disconnected() tells the window, once, whatever the cause (a
/// failed call, the engine's process leaving the bus, the bus connection breaking). A call
/// the engine refuses (InvalidArgs: cancel() of a request that has ended) is no such
/// failure: it answers the same empty values, and errorName() and errorString() say why.
///
/// DialUp and ServerStart, which may take long, also come in an asynchronous form whose
/// answer arrives as a call of the given functor. Lives on the thread whose event loop
/// serves the connection.
class QLinkvane : public QLinkvaneEvents1Signals,
                  public QLinkvane1Calls,
                  public QStream1Calls,
                  public QSecure1Calls {
  Q_OBJECT

 public:
  /// How long dialUpAsync waits for its answer: the engine waits up to 60 s for
  /// NetworkManager to activate the connection, after its own calls to NetworkManager.
  static constexpr std::chrono::seconds kDialUpAnswerLimit{75};

  /// Uses a new connection to the session bus. Throws std::system_error when there is
  /// none (the one failure that throws: no object exists yet to report it).
  explicit QLinkvane(QObject* parent = nullptr);
  QLinkvane(std::shared_ptr<BusConnection> connection, QObject* parent = nullptr);
  ~QLinkvane() override;

  /// Whether create() talks to the object over its private peer connection (true, the
  /// default; events then arrive over it too) or through the bus daemon only.
  void setPeerConnection(bool use) { client_->SetPeerConnection(use); }

  /// Creates the engine object (see LinkvaneClient::Create); whether it was made. On
  /// failure errorName() and errorString() say why.
  bool create(const QString& busName = QString::fromLatin1(interfaces::kLinkvaneBusName),
              const QString& factoryPath = QString::fromLatin1(interfaces::kLinkvaneFactoryPath));

  /// Whether the engine object exists and has not gone.
  bool isValid() const { return created_ && !gone_; }
  /// The D-Bus error of the last failure, and its message.
  QString errorName() const { return errorName_; }
  QString errorString() const { return errorString_; }

  /// DialUp without waiting: `done(result)` runs on this thread when the engine answers
  /// (0 when it did not, within kDialUpAnswerLimit), unless `context` has been destroyed.
  void dialUpAsync(const QObject* context, std::function<void(int)> done);
  /// ServerStart without waiting: `done(status)` as for dialUpAsync.
  void serverStartAsync(const QString& progID, int port, const QObject* context,
                        std::function<void(int)> done);

  /// The client library's object, for what the Qt methods do not offer (bodies by
  /// descriptor, the peer connection). Its calls throw BusCallError.
  LinkvaneClient& client() { return *client_; }

  /// Automation values as Qt values and back (client/qt/qt_values.h).
  static QVariant toQVariant(const Variant& value);
  static Variant fromQVariant(const QVariant& value);

 signals:
  /// The engine has gone (see the class comment); emitted once, from the event loop.
  void disconnected();

 protected:
  VariantList callMethod(const BusInterfaceSpec& spec, size_t index,
                         const VariantList& in) override;

 private:
  void CallAsync(const char* member, const VariantList& in, const QObject* context,
                 std::function<void(int)> done, std::chrono::microseconds limit);
  /// Records a failed call's error; the engine has gone.
  void Failed(const std::string& name, const std::string& message);
  /// The engine has gone: tells the window once, after the current handler.
  void Gone();

  std::shared_ptr<BusConnection> connection_;
  std::unique_ptr<QtBusDriver> driver_;
  std::unique_ptr<LinkvaneClient> client_;
  PeerWatch engineWatch_;  // the engine's process on the bus
  bool created_ = false;
  bool gone_ = false;
  QString errorName_;
  QString errorString_;
};

}  // namespace netvane
