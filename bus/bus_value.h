// Conversions between Netvane's Variant and sd-bus message values.
//
// This is the one place where automation values meet D-Bus types; everything above
// it (the engine, the client library's callers) sees only Variant.
//
// Mapping (a value inside a D-Bus variant `v`):
//   Int32 <-> i      Double <-> d      Bool <-> b      String <-> s
//   ByteArray <-> ay                   Object <-> (so)
//   Array <-> av (any other array of a non-byte element type reads as Array too)
//   Empty  -> an empty a{sv}; a `v` holding any other type (u, x, y, a dictionary, a
//             struct other than (so), ...) reads as Empty, so the engine refuses it
//             as "not a byte array" instead of the call failing.
// Strings sent on the bus are always valid UTF-8 without NUL bytes: invalid bytes are
// carried over as their Latin-1 character (ToAutomationString) and a NUL byte becomes
// U+FFFD, so a string never makes a call or reply fail.
// File descriptors (h) are plain arguments only, never inside a v or an array (there
// they read as Empty): an h reads as an Int32 holding the message's own descriptor, open
// while the message lives; appending an Int32 for h sends a duplicate of that
// descriptor (who owns which copy: interfaces/method_table.h).
// Object references: ("", "/") is none; a reference read from a message with an empty
// bus name and another path names the message's sender. A plain `o` argument reads as
// a reference to that path at the sender. An in-process reference (ObjectRef::local
// without a bus name) cannot cross the bus: appending it fails with -EINVAL.
#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

#include "automation/variant.h"

namespace netvane {

/// Byte string -> string that may be sent on the bus: valid UTF-8, no NUL bytes.
std::string ToBusString(std::string_view bytes);

/// Appends `value` as one complete type `signature`: i, u, b, d, s, o, h, v, (so), ay or
/// av. Empty gives the type's zero value (0, "", "/", none, an empty array); a Bool
/// given for i is -1 or 0. Returns a negative errno when the value does not fit.
int AppendBusValue(sd_bus_message* m, std::string_view signature, const Variant& value);

/// Appends `value` wrapped in a D-Bus variant `v`.
int AppendBusVariant(sd_bus_message* m, const Variant& value);

/// Appends `values` by `signature`, a sequence of complete types, one per value.
int AppendBusValues(sd_bus_message* m, std::string_view signature, const VariantList& values);

/// Reads the next complete value of any type. `sender` is the message's sender (empty
/// on a peer-to-peer connection) for resolving object references. Returns 1 when a
/// value was read, 0 at the end of the message or container, a negative errno on error.
int ReadBusValue(sd_bus_message* m, std::string_view sender, Variant* out);

/// Reads every remaining value of `m`, resolving references against its sender.
int ReadBusValues(sd_bus_message* m, VariantList* out);

/// Replaces every descriptor among `values`, the values of `m` read from its start, by a
/// duplicate that the caller owns (close-on-exec), so they outlive the message. A
/// descriptor that cannot be duplicated becomes Empty. Returns how many were duplicated.
int TakeBusDescriptors(sd_bus_message* m, VariantList* values);

}  // namespace netvane
