/*
 * Maps automation values to Qt values and back by switching on the stored type, converting arrays
 * element by element through recursion so that nested lists keep their shape. A type outside the
 * mapping comes out empty instead of raising an error.
 */
#include "client/qt/qt_values.h"

#include <QByteArray>
#include <QVariantList>

namespace netvane {

QStringList ToQStringList(const ObjectRef& object) {
  return QStringList{QString::fromStdString(object.busName), QString::fromStdString(object.path)};
}

QVariant ToQVariant(const Variant& value) {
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
      // The explicit length keeps zero bytes inside the value, and this constructor copies them.
      return QVariant(
          QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())));
    }
    case Variant::Type::Object:
      return QVariant(ToQStringList(value.AsObject()));
    case Variant::Type::Array: {
      QVariantList list;
      for (const Variant& item : value.AsArray()) list.push_back(ToQVariant(item));
      return QVariant(list);
    }
  }
  return {};
}

Variant FromQVariant(const QVariant& value) {
  // The stored type must match exactly: a qlonglong or a float is not converted but ends as Empty.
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
      // A list of one or three strings cannot be a reference and gives Empty.
      if (parts.size() != 2) return Variant();
      // The list has nothing for the third member, so a round trip preserves the bus name and path
      // alone.
      return Variant(ObjectRef{parts[0].toStdString(), parts[1].toStdString(), nullptr});
    }
    case QMetaType::QVariantList: {
      std::vector<Variant> items;
      for (const QVariant& item : value.toList()) items.push_back(FromQVariant(item));
      return Variant(std::move(items));
    }
    default:
      return Variant();
  }
}

}  // namespace netvane
