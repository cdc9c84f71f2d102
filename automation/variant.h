// Variant: the automation value that crosses Netvane's client interface.
//
// Qt-free and D-Bus-free: the D-Bus binding converts between Variant and bus
// values at its boundary; everything inside the engine sees only Variant.
// Strings are UTF-8 byte strings (see automation/narrow_string.h); binary data is
// a byte array. A Variant is a plain value: copying copies the data, except an
// object reference, which copies the reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace netvane {

class Dispatch;  // late-bound in-process object, automation/dispatch.h

/// A reference to an automation object: either an object on the bus (unique bus
/// name and object path) or an in-process object. ("", "/") with no local object
/// is "no object".
struct ObjectRef {
  std::string busName;
  std::string path = "/";
  std::shared_ptr<Dispatch> local;

  bool IsNone() const { return !local && busName.empty() && path == "/"; }
  friend bool operator==(const ObjectRef& a, const ObjectRef& b) {
    return a.busName == b.busName && a.path == b.path && a.local == b.local;
  }
};

using Bytes = std::vector<uint8_t>;

class Variant {
 public:
  enum class Type { Empty, Int32, Double, Bool, String, ByteArray, Object, Array };

  Variant() = default;
  Variant(int32_t v) : value_(v) {}                          // NOLINT(google-explicit-constructor)
  Variant(double v) : value_(v) {}                           // NOLINT(google-explicit-constructor)
  Variant(bool v) : value_(v) {}                             // NOLINT(google-explicit-constructor)
  Variant(std::string v) : value_(std::move(v)) {}           // NOLINT(google-explicit-constructor)
  Variant(const char* v) : value_(std::string(v)) {}         // NOLINT(google-explicit-constructor)
  Variant(Bytes v) : value_(std::move(v)) {}                 // NOLINT(google-explicit-constructor)
  Variant(ObjectRef v) : value_(std::move(v)) {}             // NOLINT(google-explicit-constructor)
  Variant(std::vector<Variant> v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  Type type() const { return static_cast<Type>(value_.index()); }
  bool IsEmpty() const { return type() == Type::Empty; }
  bool IsInt32() const { return type() == Type::Int32; }
  bool IsDouble() const { return type() == Type::Double; }
  bool IsBool() const { return type() == Type::Bool; }
  bool IsString() const { return type() == Type::String; }
  bool IsByteArray() const { return type() == Type::ByteArray; }
  bool IsObject() const { return type() == Type::Object; }
  bool IsArray() const { return type() == Type::Array; }

  // Accessors: the caller checks the type first; a wrong type throws
  // std::bad_variant_access.
  int32_t AsInt32() const { return std::get<int32_t>(value_); }
  double AsDouble() const { return std::get<double>(value_); }
  bool AsBool() const { return std::get<bool>(value_); }
  const std::string& AsString() const { return std::get<std::string>(value_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(value_); }
  Bytes& AsBytes() { return std::get<Bytes>(value_); }
  const ObjectRef& AsObject() const { return std::get<ObjectRef>(value_); }
  const std::vector<Variant>& AsArray() const { return std::get<std::vector<Variant>>(value_); }

  void Clear() { value_ = std::monostate{}; }

  friend bool operator==(const Variant& a, const Variant& b) { return a.value_ == b.value_; }

 private:
  // The order of alternatives is the order of Type.
  std::variant<std::monostate, int32_t, double, bool, std::string, Bytes, ObjectRef,
               std::vector<Variant>>
      value_;
};

/// Arguments of a late-bound call, in declared order; by-reference arguments
/// may be changed by the callee.
using VariantList = std::vector<Variant>;

}  // namespace netvane
