#include "client/qt/qlinkvane.h"

#include <QByteArray>
#include <QStringList>
#include <QVariantList>

namespace netvane {

QLinkvane::QLinkvane(QObject* parent) : QLinkvane(BusConnection::OpenSession(), parent) {}

QLinkvane::QLinkvane(std::shared_ptr<BusConnection> connection, QObject* parent)
    : QObject(parent),
      driver_(std::make_unique<QtBusDriver>(connection)),
      client_(std::make_unique<LinkvaneClient>(connection)) {
  connect(driver_.get(), &QtBusDriver::disconnected, this, &QLinkvane::disconnected);
  LinkvaneEvents events;
  events.InstStatus = [this](int32_t id, int32_t status) { emit instStatus(id, status); };
  events.ServerCallBack = [this](int32_t id, int32_t code, const Variant& data) {
    emit serverCallBack(id, code, toQVariant(data));
  };
  events.ClientResponse = [this](int32_t id, const Variant& header, int32_t size, int32_t status) {
    emit clientResponse(id, toQVariant(header), size, status);
  };
  events.ClientJIT = [this](int32_t id, int32_t mode) { emit clientJIT(id, mode); };
  client_->SetEvents(std::move(events));
}

QLinkvane::~QLinkvane() = default;

void QLinkvane::create(const QString& busName, const QString& factoryPath) {
  client_->Create(busName.toStdString(), factoryPath.toStdString());
}

QVariant QLinkvane::toQVariant(const Variant& value) {
  switch (value.type()) {
    case Variant::Type::Empty:
      return {};
    case Variant::Type::Int32:
      return QVariant(static_cast<int>(value.AsInt32()));
    case Variant::Type::Double:
      return QVariant(value.AsDouble());
    case Variant::Type::Bool:
      return QVariant(value.AsBool());
    case Variant::Type::String:
      return QVariant(QString::fromStdString(value.AsString()));
    case Variant::Type::ByteArray: {
      const Bytes& b = value.AsBytes();
      return QVariant(
          QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())));
    }
    case Variant::Type::Object:
      return QVariant(QStringList{QString::fromStdString(value.AsObject().busName),
                                  QString::fromStdString(value.AsObject().path)});
    case Variant::Type::Array: {
      QVariantList list;
      for (const Variant& item : value.AsArray()) list.push_back(toQVariant(item));
      return QVariant(list);
    }
  }
  return {};
}

Variant QLinkvane::fromQVariant(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
      return Variant(static_cast<int32_t>(value.toInt()));
    case QMetaType::Double:
      return Variant(value.toDouble());
    case QMetaType::Bool:
      return Variant(value.toBool());
    case QMetaType::QString:
      return Variant(value.toString().toStdString());
    case QMetaType::QByteArray: {
      const QByteArray b = value.toByteArray();
      return Variant(Bytes(b.begin(), b.end()));
    }
    case QMetaType::QStringList: {
      const QStringList parts = value.toStringList();
      if (parts.size() != 2) return Variant();
      return Variant(ObjectRef{parts[0].toStdString(), parts[1].toStdString(), nullptr});
    }
    case QMetaType::QVariantList: {
      std::vector<Variant> items;
      for (const QVariant& item : value.toList()) items.push_back(fromQVariant(item));
      return Variant(std::move(items));
    }
    default:
      return Variant();
  }
}

}  // namespace netvane
