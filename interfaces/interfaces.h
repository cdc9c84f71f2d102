// Netvane's D-Bus names and the descriptions of its interfaces.
//
// The descriptions are generated at build time from the introspection XML in
// interfaces/ (the files installed to share/dbus-1/interfaces/), so the
// exported vtables, the client library and the XML cannot drift apart.
#pragma once

#include <vector>

#include "interfaces/bus_spec.h"

namespace netvane::interfaces {

// Class bus names (activatable) and the paths of their class factories.
inline constexpr char kLinkvaneBusName[] = "org.netvane.Linkvane";
inline constexpr char kLinkvaneFactoryPath[] = "/org/netvane/Linkvane";
inline constexpr char kComSmtpBusName[] = "org.netvane.ComSMTP";
inline constexpr char kComSmtpFactoryPath[] = "/org/netvane/ComSMTP";

// Interface names.
inline constexpr char kLinkvane1[] = "org.netvane.Linkvane1";
inline constexpr char kLinkvaneEvents1[] = "org.netvane.LinkvaneEvents1";
inline constexpr char kConnectionPoint1[] = "org.netvane.ConnectionPoint1";
inline constexpr char kClassFactory1[] = "org.netvane.ClassFactory1";
inline constexpr char kObject1[] = "org.netvane.Object1";
inline constexpr char kComSmtp1[] = "org.netvane.ComSMTP1";
inline constexpr char kComSmtpEvents1[] = "org.netvane.ComSMTPEvents1";
inline constexpr char kDispatch1[] = "org.netvane.Dispatch1";
inline constexpr char kPeer1[] = "org.netvane.Peer1";
inline constexpr char kStream1[] = "org.netvane.Stream1";
inline constexpr char kSecure1[] = "org.netvane.Secure1";

/// The error of a failed org.netvane.Dispatch1.Invoke: no such method, arguments that do
/// not fit it, or a call that failed.
inline constexpr char kCallFailedError[] = "org.netvane.Error.CallFailed";

/// Events reach a direct callback object as this prefix plus the event name, with no
/// interface.
inline constexpr char kDirectCallbackPrefix[] = "Direct_";

// One description per XML file, in the XML's method and argument order.
const BusInterfaceSpec& Linkvane1();
const BusInterfaceSpec& LinkvaneEvents1();
const BusInterfaceSpec& ConnectionPoint1();
const BusInterfaceSpec& ClassFactory1();
const BusInterfaceSpec& Object1();
const BusInterfaceSpec& ComSMTP1();
const BusInterfaceSpec& ComSMTPEvents1();
const BusInterfaceSpec& Dispatch1();
const BusInterfaceSpec& Peer1();
const BusInterfaceSpec& Stream1();
const BusInterfaceSpec& Secure1();

/// Every interface above.
const std::vector<const BusInterfaceSpec*>& All();

}  // namespace netvane::interfaces
