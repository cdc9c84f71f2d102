// Automation values as Qt values, for the Qt adapter of the client library.
#pragma once

#include <QStringList>
#include <QVariant>

#include "automation/variant.h"

namespace netvane {

/// Int32 -> int, Double -> double, Bool -> bool, String -> QString, ByteArray ->
/// QByteArray, Object -> QStringList{bus name, path}, Array -> QVariantList, Empty -> an
/// invalid QVariant.
QVariant ToQVariant(const Variant& value);
/// The reverse of ToQVariant; any other Qt type is Empty.
Variant FromQVariant(const QVariant& value);
/// An object reference as {bus name, path}.
QStringList ToQStringList(const ObjectRef& object);

}  // namespace netvane
