// The boundary between late-bound calls (values in a VariantList) and typed C++ methods.
//
// The adaptors generated from the interface XML (interfaces/<name>.h in the build tree)
// are tables of MethodEntry: each entry reads its method's in values with the In…
// functions below, calls the typed method and writes the out values with the Out…
// functions. The bus binding and in-process callers (servlets calling their engine)
// go through the same tables, so a value is converted here and nowhere else.
// Stateless: any thread may use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "automation/narrow_string.h"
#include "automation/variant.h"

namespace netvane {

/// One method of an interface as a late-bound caller reaches it on `Target`: `in` holds
/// the values of the in arguments in declared order, the call writes the out values in
/// declared order into `out` (grown to their count; longer lists keep their extra
/// values). A missing value, or one of the wrong kind, reads as 0, the empty string, an
/// empty Variant or no object; a call never throws for a bad argument.
template <class Target>
struct MethodEntry {
  std::string_view name;
  void (*call)(Target& target, const VariantList& in, VariantList& out);
};

/// Thrown by a typed method for arguments it refuses (an id without a request, a
/// descriptor it cannot use): nothing was changed, and a bus caller gets the error
/// org.freedesktop.DBus.Error.InvalidArgs with the message, which says why.
class RefusedCall : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// The entry named `name` (case-sensitive) in `table`, or null.
template <class Target>
const MethodEntry<Target>* FindMethod(std::span<const MethodEntry<Target>> table,
                                      std::string_view name) {
  const auto found =
      std::find_if(table.begin(), table.end(),
                   [&](const MethodEntry<Target>& entry) { return entry.name == name; });
  return found != table.end() ? &*found : nullptr;
}

namespace adaptor {

// ---- in values (D-Bus i, u, s, v, av, (so), o and h)

inline int32_t InLong(const VariantList& in, size_t i) {
  return i < in.size() && in[i].IsInt32() ? in[i].AsInt32() : 0;
}

inline uint32_t InUnsigned(const VariantList& in, size_t i) {
  return static_cast<uint32_t>(InLong(in, i));
}

/// Automation text -> the engine's narrow string.
inline std::string InText(const VariantList& in, size_t i) {
  return i < in.size() && in[i].IsString() ? ToNarrowString(in[i].AsString()) : std::string();
}

inline const Variant& InValue(const VariantList& in, size_t i) {
  static const Variant kMissing;
  return i < in.size() ? in[i] : kMissing;
}

/// A list of values (av); anything else reads as an empty list.
inline VariantList InValues(const VariantList& in, size_t i) {
  return i < in.size() && in[i].IsArray() ? in[i].AsArray() : VariantList{};
}

inline ObjectRef InObject(const VariantList& in, size_t i) {
  return i < in.size() && in[i].IsObject() ? in[i].AsObject() : ObjectRef{};
}

/// The in value at i as the C++ type of a typed method's parameter (long, text, any
/// value), for callers that bind a typed method rather than going through a generated
/// table.
template <class T>
T In(const VariantList& in, size_t i);
template <>
inline int32_t In<int32_t>(const VariantList& in, size_t i) {
  return InLong(in, i);
}
template <>
inline std::string In<std::string>(const VariantList& in, size_t i) {
  return InText(in, i);
}
template <>
inline Variant In<Variant>(const VariantList& in, size_t i) {
  return InValue(in, i);
}

// A file descriptor (D-Bus h) travels in an Int32 Variant holding its number. Who owns it:
// - an in value is lent for the call: over the bus it is the incoming message's, open
//   until the call has been answered (a deferred answer included); a callee that keeps
//   the descriptor longer duplicates it;
// - an out value is handed to whoever receives the out values: the bus binding sends it
//   and then closes it, an in-process caller owns it;
// - in a reply a client reads, the binding has already duplicated it: the client owns it.
// -1 stands for no descriptor.

inline int InDescriptor(const VariantList& in, size_t i) {
  return i < in.size() && in[i].IsInt32() && in[i].AsInt32() >= 0 ? in[i].AsInt32() : -1;
}

// ---- out values

inline void SizeOut(VariantList& out, size_t count) {
  if (out.size() < count) out.resize(count);
}

inline Variant OutLong(int32_t value) {
  return Variant(value);
}

/// The bus carries a `u` in an Int32 Variant.
inline Variant OutUnsigned(uint32_t value) {
  return Variant(static_cast<int32_t>(value));
}

/// The engine's narrow string -> automation text (always valid UTF-8).
inline Variant OutText(std::string_view bytes) {
  return Variant(ToAutomationString(bytes));
}

inline Variant OutValue(Variant value) {
  return value;
}

inline Variant OutValues(VariantList values) {
  return Variant(std::move(values));
}

inline Variant OutObject(ObjectRef value) {
  return Variant(std::move(value));
}

/// A descriptor handed over with the out values; none (-1) is sent as Empty, which the
/// binding refuses, since D-Bus has no "no descriptor".
inline Variant OutDescriptor(int fd) {
  return fd >= 0 ? Variant(int32_t{fd}) : Variant();
}

// ---- values of a reply, as a client reads them

inline int32_t ReplyLong(const Variant& v) {
  return v.IsInt32() ? v.AsInt32() : 0;
}
inline uint32_t ReplyUnsigned(const Variant& v) {
  return static_cast<uint32_t>(ReplyLong(v));
}
inline std::string ReplyText(const Variant& v) {
  return v.IsString() ? v.AsString() : std::string();
}
inline Variant ReplyValue(const Variant& v) {
  return v;
}
inline VariantList ReplyValues(const Variant& v) {
  return v.IsArray() ? v.AsArray() : VariantList{};
}
inline ObjectRef ReplyObject(const Variant& v) {
  return v.IsObject() ? v.AsObject() : ObjectRef{};
}
/// The reply's descriptor, which the caller now owns; -1 when there is none.
inline int ReplyDescriptor(const Variant& v) {
  return v.IsInt32() && v.AsInt32() >= 0 ? v.AsInt32() : -1;
}

}  // namespace adaptor
}  // namespace netvane
