#include "client/qt/qlinkvane.h"

#include <QMetaObject>

#include "client/qt/qt_values.h"

namespace netvane {
namespace {

constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

size_t MethodIndex(const char* member) {
  const BusInterfaceSpec& spec = interfaces::Linkvane1();
  for (size_t i = 0; i < spec.methods.size(); ++i) {
    if (spec.methods[i].name == member) return i;
  }
  return spec.methods.size();  // not reached: the members named here are the XML's
}

}  // namespace

QLinkvane::QLinkvane(QObject* parent) : QLinkvane(BusConnection::OpenSession(), parent) {}

QLinkvane::QLinkvane(std::shared_ptr<BusConnection> connection, QObject* parent)
    : QLinkvaneEvents1Signals(parent),
      connection_(connection),
      driver_(std::make_unique<QtBusDriver>(connection)),
      client_(std::make_unique<LinkvaneClient>(std::move(connection))) {
  connect(driver_.get(), &QtBusDriver::disconnected, this, &QLinkvane::Gone);
  client_->SetEvents(Emitters());
}

QLinkvane::~QLinkvane() = default;

bool QLinkvane::create(const QString& busName, const QString& factoryPath) {
  try {
    client_->Create(busName.toStdString(), factoryPath.toStdString());
  } catch (const BusCallError& e) {
    errorName_ = QString::fromStdString(e.Name());
    errorString_ = QString::fromStdString(e.what());
    return false;
  }
  created_ = true;
  gone_ = false;
  // The engine's process leaving the bus (it crashed, or was ended) ends the object too.
  QPointer<QLinkvane> self(this);
  engineWatch_ = connection_->WatchPeer(client_->Object().busName, [self] {
    if (self) {
      self->Failed("org.freedesktop.DBus.Error.NameHasNoOwner",
                   "the engine's process has left the bus");
    }
  });
  return true;
}

VariantList QLinkvane::callMethod(const BusInterfaceSpec& spec, size_t index,
                                  const VariantList& in) {
  if (gone_) return {};
  try {
    return client_->Invoke(spec, index, in);
  } catch (const BusCallError& e) {
    if (e.Name() == kInvalidArgs) {
      // Refused by the engine, which still answers: the window may ask why.
      errorName_ = QString::fromStdString(e.Name());
      errorString_ = QString::fromStdString(e.what());
      return {};
    }
    // Engine methods always answer: a call that fails on the bus means the engine no
    // longer does (it ended, its process went, or it stopped answering).
    Failed(e.Name(), e.what());
    return {};
  }
}

void QLinkvane::dialUpAsync(const QObject* context, std::function<void(int)> done) {
  CallAsync("DialUp", {}, context, std::move(done), kDialUpAnswerLimit);
}

void QLinkvane::serverStartAsync(const QString& progID, int port, const QObject* context,
                                 std::function<void(int)> done) {
  CallAsync("ServerStart", {Variant(progID.toStdString()), Variant(int32_t{port})}, context,
            std::move(done), std::chrono::microseconds(BusConnection::kDefaultCallTimeoutUsec));
}

void QLinkvane::CallAsync(const char* member, const VariantList& in, const QObject* context,
                          std::function<void(int)> done, std::chrono::microseconds limit) {
  // The answer may come after the window or this object has ended: the handler then
  // finds them gone and does nothing.
  QPointer<QLinkvane> self(this);
  QPointer<const QObject> receiver(context);
  auto answer = [self, receiver, done = std::move(done)](BusReply reply) {
    int result = 0;
    if (reply.ok && !reply.values.empty() && reply.values[0].IsInt32()) {
      result = reply.values[0].AsInt32();
    } else if (!reply.ok && self) {
      self->Failed(reply.errorName, reply.errorMessage);
    }
    if (receiver) done(result);
  };
  if (gone_) {
    // Answered from the loop, as a real answer would be, never inside this call.
    const BusReply none{true, {Variant(int32_t{0})}, {}, {}};
    QMetaObject::invokeMethod(
        this, [answer, none] { answer(none); }, Qt::QueuedConnection);
    return;
  }
  client_->CallAsync(interfaces::Linkvane1(), MethodIndex(member), in, answer,
                     static_cast<uint64_t>(limit.count()));
}

void QLinkvane::Failed(const std::string& name, const std::string& message) {
  errorName_ = QString::fromStdString(name);
  errorString_ = QString::fromStdString(message);
  Gone();
}

void QLinkvane::Gone() {
  if (gone_) return;
  gone_ = true;
  engineWatch_ = PeerWatch();
  // Queued: a window's slot must not run in the middle of the call that failed.
  QMetaObject::invokeMethod(this, &QLinkvane::disconnected, Qt::QueuedConnection);
}

QVariant QLinkvane::toQVariant(const Variant& value) {
  return ToQVariant(value);
}

Variant QLinkvane::fromQVariant(const QVariant& value) {
  return FromQVariant(value);
}

}  // namespace netvane
