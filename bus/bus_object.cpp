/*
 * Puts C++ method tables on D-Bus through sd-bus and turns each incoming call into a handler run
 * and an answer. The constructor builds one vtable per interface over strings and entries kept in
 * a shared Impl, and Export registers those vtables on a connection plus a catch-all for calls
 * without an interface. Both routes meet in Dispatch, which checks access, reads the arguments,
 * runs the handler and sends its values or error, unless the handler deferred the reply. Impl is
 * shared by the object, its slots and deferred replies, so the memory sd-bus points into survives
 * a handler that destroys the object.
 */
#include "bus/bus_object.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "bus/bus_value.h"

namespace netvane {
namespace {

constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kNotSupported[] = "org.freedesktop.DBus.Error.NotSupported";
constexpr char kUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";

void SendError(sd_bus_message* call, const std::string& name, const std::string& message) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // sd_bus_error_set copies both strings, so the temporary from ToBusString may die here; the
  // copies are released by sd_bus_error_free below.
  sd_bus_error_set(&e, name.c_str(), ToBusString(message).c_str());
  sd_bus_reply_method_error(call, &e);
  sd_bus_error_free(&e);
}

// Out descriptors are handed to the binding: once the reply is built (sd-bus holds its
// own duplicate) or has failed, they are closed.
void CloseOutDescriptors(const std::vector<std::string>& outTypes, const VariantList& out) {
  // Stops at the shorter list. Missing, Empty and negative values hold no descriptor and are
  // skipped.
  for (size_t i = 0; i < outTypes.size() && i < out.size(); ++i) {
    if (outTypes[i] == "h" && out[i].IsInt32() && out[i].AsInt32() >= 0) close(out[i].AsInt32());
  }
}

// Missing out values are sent as Empty, that is their type's zero value.
void SendReply(sd_bus_message* call, const std::vector<std::string>& outTypes,
               const VariantList& out) {
  // Closes the out descriptors on every way out of this function, including the early return, and
  // after the reply has been built and sent.
  struct CloseAfter {
    const std::vector<std::string>& types;
    const VariantList& values;
    // NOLINTNEXTLINE(bugprone-exception-escape): AsInt32 is read only after IsInt32.
    ~CloseAfter() { CloseOutDescriptors(types, values); }
  } closeAfter{outTypes, out};
  if (out.size() > outTypes.size()) {
    SendError(call, kFailed, "The object gave more out values than the method has");
    return;
  }
  // Stands in for values the handler left out: with types i and s and the single value 5, the s is
  // appended from kEmpty and goes out as an empty string.
  static const Variant kEmpty;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  // The first negative result ends the loop, so a half-built reply is dropped and the caller gets
  // an error instead.
  for (size_t i = 0; r >= 0 && i < outTypes.size(); ++i)
    r = AppendBusValue(reply, outTypes[i], i < out.size() ? out[i] : kEmpty);
  if (r >= 0) {
    // With a null bus, sd-bus sends on the connection the message belongs to.
    sd_bus_send(nullptr, reply, nullptr);
  } else {
    SendError(call, kFailed, "The object gave an out value of the wrong type");
  }
  sd_bus_message_unref(reply);
}

}  // namespace

// ---- BusPendingReply ----

BusPendingReply::BusPendingReply(sd_bus_message* call, const std::string& outSignature,
                                 std::shared_ptr<const void> owner)
    : call_(sd_bus_message_ref(call)),
      outTypes_(SplitSignature(outSignature)),
      owner_(std::move(owner)) {}

// A non-null call_ means no answer has gone out yet.
BusPendingReply::~BusPendingReply() {
  if (call_) ReplyError(kFailed, "The object ended the call without answering");
}

// Unref returns null, which marks the call as answered; a second Reply or ReplyError, and the
// destructor, then do nothing.
void BusPendingReply::Reply(const VariantList& outValues) {
  if (!call_) return;
  SendReply(call_, outTypes_, outValues);
  call_ = sd_bus_message_unref(call_);
}

void BusPendingReply::ReplyError(const std::string& name, const std::string& message) {
  if (!call_) return;
  SendError(call_, name, message);
  call_ = sd_bus_message_unref(call_);
}

// ---- BusCall ----

BusCall::BusCall(sd_bus_message* message, const BusMethodSpec& method,
                 std::shared_ptr<BusConnection> connection, std::shared_ptr<const void> owner)
    : message_(message),
      method_(method),
      connection_(std::move(connection)),
      owner_(std::move(owner)) {
  // sd-bus returns null for a header field the message lacks, and a std::string must not be built
  // from null, so absent fields stay empty.
  const char* sender = sd_bus_message_get_sender(message);
  if (sender) sender_ = sender;
  const char* destination = sd_bus_message_get_destination(message);
  if (destination) destination_ = destination;
  const char* path = sd_bus_message_get_path(message);
  if (path) path_ = path;
  // One Empty slot per out argument, so a handler can assign by index: a method with one in and
  // two out arguments starts with two slots.
  out_.resize(static_cast<size_t>(
      std::count_if(method.args.begin(), method.args.end(),
                    [](const BusArg& a) { return a.direction == BusDirection::Out; })));
}

// Sends nothing: Dispatch sends the error after the handler returns. A later call replaces an
// earlier one, and an empty name counts as no error.
void BusCall::ReplyError(std::string name, std::string message) {
  errorName_ = std::move(name);
  errorMessage_ = std::move(message);
}

// The pending reply takes its own reference to the message and shares the owner, so it may outlive
// this BusCall. The flag tells Dispatch to leave the answer to it.
std::shared_ptr<BusPendingReply> BusCall::Defer() {
  deferred_ = true;
  return std::make_shared<BusPendingReply>(message_, method_.OutSignature(), owner_);
}

BusInterface BindInterface(const BusInterfaceSpec& spec,
                           std::map<std::string, BusMethod::Handler> handlers) {
  BusInterface iface{spec.name, {}};
  for (const BusMethodSpec& m : spec.methods) {
    // Matched handlers are removed from the map, so whatever remains after the loop names a method
    // the description lacks.
    auto it = handlers.find(m.name);
    BusMethod::Handler handler;
    if (it != handlers.end()) {
      handler = std::move(it->second);
      handlers.erase(it);
    } else {
      handler = [](BusCall& call) {
        call.ReplyError(kNotSupported, "This method is not available yet");
      };
    }
    iface.methods.push_back({m, std::move(handler)});
  }
  if (!handlers.empty())
    throw std::invalid_argument(spec.name + " has no method " + handlers.begin()->first);
  return iface;
}

// ---- BusObject ----

namespace {

// One method as sd-bus sees it. The strings are what the vtable entry points to.
struct MethodEntry {
  // The entry's address is given to sd-bus as the handler's userdata, so entries live on the heap
  // and do not move.
  BusObject::Impl* impl = nullptr;
  // Points into Impl::interfaces, which must not be changed once the entries are built.
  const BusMethod* method = nullptr;
  std::string inSignature;
  std::string outSignature;
  std::vector<std::string> outTypes;  // outSignature split into complete types
  std::string names;  // "in1\0in2\0out1\0": the layout SD_BUS_METHOD_WITH_NAMES produces
};

}  // namespace

struct BusObject::Impl {
  std::vector<BusInterface> interfaces;
  std::vector<std::unique_ptr<MethodEntry>> entries;
  std::vector<std::vector<sd_bus_vtable>> vtables;  // one per interface
  std::unordered_map<std::string, MethodEntry*> byMember;
  AccessCheck access;
  // Cleared when the BusObject is destroyed; Impl itself can live on through slots, a running call
  // or a deferred reply.
  bool alive = true;
};

namespace {

// Userdata of one sd-bus slot. It keeps the vtables alive until sd-bus has let go of the
// slot, which may be after the BusObject is gone when a handler destroyed it.
struct SlotData {
  std::shared_ptr<BusObject::Impl> impl;
  std::weak_ptr<BusConnection> connection;
  BusObject::AccessCheck access;  // this export's own check, if any
};

// Run by sd-bus when a slot is finally released, which drops that slot's share of Impl.
void DeleteSlotData(void* userdata) {
  delete static_cast<SlotData*>(userdata);
}

// Returns 1 on every path, telling sd-bus that the call has been handled and needs no further
// lookup or default error.
int Dispatch(sd_bus_message* m, const MethodEntry& entry, SlotData& slot) {
  // The handler may destroy the object and release this slot, yet the entry's out types are read
  // after it returns; this copy keeps them valid.
  const std::shared_ptr<BusObject::Impl> impl = slot.impl;  // pinned for the call
  if (!impl->alive) {
    SendError(m, kUnknownObject, "The object has ended");
    return 1;
  }
  const char* senderName = sd_bus_message_get_sender(m);
  const std::string sender = senderName ? senderName : "";
  // An export's own check replaces the object's check rather than adding to it.
  const BusObject::AccessCheck& access = slot.access ? slot.access : impl->access;
  if (access && !access(sender)) {
    SendError(m, kAccessDenied, "Only the creator of this object may call it");
    return 1;
  }
  BusCall call(m, entry.method->spec, slot.connection.lock(), impl);
  if (ReadBusValues(m, &call.In()) < 0) {
    SendError(m, kInvalidArgs, "The arguments could not be read");
    return 1;
  }
  // Exceptions derived from std::exception are turned into a Failed error here, before they can
  // unwind into sd-bus's C code.
  try {
    if (entry.method->handler) entry.method->handler(call);
  } catch (const std::exception& e) {
    // After a Defer the answer belongs to the pending reply, whose destructor sends Failed if it
    // is dropped. Answering here as well would reply twice.
    if (!call.Deferred()) {
      CloseOutDescriptors(entry.outTypes, call.Out());
      SendError(m, kFailed, e.what());
    }
    return 1;
  }
  // Tested before the error, so an error set by a handler that also deferred is not sent.
  if (call.Deferred()) return 1;
  if (call.HasError()) {
    // SendReply closes descriptors itself; on the error path it does not run, so they are closed
    // here.
    CloseOutDescriptors(entry.outTypes, call.Out());
    SendError(m, call.ErrorName(), call.ErrorMessage());
  } else {
    SendReply(m, entry.outTypes, call.Out());
  }
  return 1;
}

// The vtable handler receives the method entry as userdata, so the data of the export being served
// has to come from the slot sd-bus is currently dispatching.
SlotData* CurrentSlotData(sd_bus_message* m) {
  sd_bus_slot* slot = sd_bus_get_current_slot(sd_bus_message_get_bus(m));
  return slot ? static_cast<SlotData*>(sd_bus_slot_get_userdata(slot)) : nullptr;
}

// The vtable handler: sd-bus passes the entry itself (SD_BUS_VTABLE_ABSOLUTE_OFFSET).
int OnMethodCall(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  SlotData* slot = CurrentSlotData(m);
  if (!slot) return 0;
  return Dispatch(m, *static_cast<const MethodEntry*>(userdata), *slot);
}

// sd-bus dispatches vtable methods only by interface and member; a call without an
// interface (the direct callback convention) is looked up here by member.
int OnObjectMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  // Returning 0 leaves other messages, and calls that name an interface, to the vtables.
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr) ||
      sd_bus_message_get_interface(m) != nullptr) {
    return 0;
  }
  auto* slot = static_cast<SlotData*>(userdata);
  const char* member = sd_bus_message_get_member(m);
  auto it = slot->impl->byMember.find(member ? member : "");
  if (it == slot->impl->byMember.end()) return 0;  // sd-bus answers UnknownMethod
  // sd-bus compares signatures itself for vtable methods; on this route it has to be done by hand
  // before the arguments are read.
  if (!sd_bus_message_has_signature(m, it->second->inSignature.c_str())) {
    SendError(m, kInvalidArgs, "Invalid arguments for " + std::string(member));
    return 1;
  }
  return Dispatch(m, *it->second, *slot);
}

sd_bus_vtable VtableStart() {
  sd_bus_vtable v;
  std::memset(&v, 0, sizeof v);  // unused union bytes must be zero
  v.type = _SD_BUS_VTABLE_START;
  v.x.start.element_size = sizeof(sd_bus_vtable);
  // Announces that the method entries carry parameter names.
  v.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
  v.x.start.vtable_format_reference = &sd_bus_object_vtable_format;
  return v;
}

// The vtable entry holds bare pointers into `e` and its method spec, so the strings must be final
// before this call and outlive every slot using the vtable.
sd_bus_vtable VtableMethod(const MethodEntry& e) {
  sd_bus_vtable v;
  std::memset(&v, 0, sizeof v);
  v.type = _SD_BUS_VTABLE_METHOD;
  // Access is the object's own check; sd-bus's capability check would refuse callers
  // on peer-to-peer connections.
  v.flags = SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_ABSOLUTE_OFFSET;
  v.x.method.member = e.method->spec.name.c_str();
  v.x.method.signature = e.inSignature.c_str();
  v.x.method.result = e.outSignature.c_str();
  v.x.method.handler = OnMethodCall;
  // With the absolute offset flag sd-bus passes this number to the handler as its userdata
  // pointer, without adding the slot's own userdata.
  v.x.method.offset = reinterpret_cast<size_t>(&e);
  v.x.method.names = e.names.c_str();
  return v;
}

// The array is passed without a length; this entry tells sd-bus where it ends.
sd_bus_vtable VtableEnd() {
  sd_bus_vtable v;
  std::memset(&v, 0, sizeof v);
  v.type = _SD_BUS_VTABLE_END;
  return v;
}

}  // namespace

struct BusObject::Exported {
  std::weak_ptr<BusConnection> connection;
  // Compared by address in Unexport and not dereferenced, so it still works as a key when the weak
  // pointer has expired.
  const BusConnection* key = nullptr;
  // One slot per interface plus one for calls without an interface: two interfaces give three
  // slots.
  std::vector<sd_bus_slot*> slots;
};

BusObject::BusObject(std::vector<BusInterface> interfaces) : impl_(std::make_shared<Impl>()) {
  // Moved into place before the loop, because the entries keep the addresses of the methods stored
  // here.
  impl_->interfaces = std::move(interfaces);
  for (const BusInterface& iface : impl_->interfaces) {
    std::vector<sd_bus_vtable> vtable{VtableStart()};
    for (const BusMethod& method : iface.methods) {
      auto e = std::make_unique<MethodEntry>();
      e->impl = impl_.get();
      e->method = &method;
      e->inSignature = method.spec.InSignature();
      e->outSignature = method.spec.OutSignature();
      e->outTypes = SplitSignature(e->outSignature);
      // Appends a real NUL after each name. In arguments a and b with out argument c give
      // "a\0b\0c\0", and the string's own terminator closes the list.
      for (const BusArg& a : method.spec.InArgs()) e->names += a.name + '\0';
      for (const BusArg& a : method.spec.OutArgs()) e->names += a.name + '\0';
      vtable.push_back(VtableMethod(*e));
      // emplace keeps an existing key, so when two interfaces share a member name the earlier one
      // gets the calls without an interface.
      impl_->byMember.emplace(method.spec.name, e.get());
      impl_->entries.push_back(std::move(e));
    }
    vtable.push_back(VtableEnd());
    impl_->vtables.push_back(std::move(vtable));
  }
}

BusObject::~BusObject() {
  // Set before the slots go, so a call that still reaches surviving slot data is answered with
  // UnknownObject.
  impl_->alive = false;
  for (Exported& x : exports_)
    for (sd_bus_slot* s : x.slots) sd_bus_slot_unref(s);
}

void BusObject::SetAccessCheck(AccessCheck check) {
  // Read afresh on each call, so it also applies to existing exports that have no check of their
  // own.
  impl_->access = std::move(check);
}

void BusObject::Export(const std::shared_ptr<BusConnection>& connection, const std::string& path) {
  Export(connection, path, nullptr);
}

void BusObject::Export(const std::shared_ptr<BusConnection>& connection, const std::string& path,
                       const AccessCheck& check) {
  Exported x{connection, connection.get(), {}};
  // Undoes the interfaces already registered, so a failed Export leaves nothing behind. sd-bus
  // reports negative errno values, hence the sign change.
  auto fail = [&x](int r) {
    for (sd_bus_slot* s : x.slots) sd_bus_slot_unref(s);
    throw std::system_error(-r, std::generic_category(), "cannot export a bus object");
  };
  auto track = [&x](sd_bus_slot* slot) {
    // From here the slot owns its SlotData, and releasing the slot frees it. Before this point a
    // failed registration must delete the data by hand, as both error branches do.
    sd_bus_slot_set_destroy_callback(slot, DeleteSlotData);
    x.slots.push_back(slot);
  };
  for (size_t i = 0; i < impl_->interfaces.size(); ++i) {
    auto* data = new SlotData{impl_, connection, check};
    sd_bus_slot* slot = nullptr;
    const int r =
        sd_bus_add_object_vtable(connection->Raw(), &slot, path.c_str(),
                                 impl_->interfaces[i].name.c_str(), impl_->vtables[i].data(), data);
    if (r < 0) {
      delete data;
      fail(r);
    }
    track(slot);
  }
  // The additional slot for calls without an interface, which the vtables do not match.
  auto* data = new SlotData{impl_, connection, check};
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_add_object(connection->Raw(), &slot, path.c_str(), OnObjectMessage, data);
  if (r < 0) {
    delete data;
    fail(r);
  }
  track(slot);
  // Recorded once every registration has succeeded; from then on the destructor or Unexport
  // releases the slots.
  exports_.push_back(std::move(x));
}

void BusObject::Unexport(const BusConnection& connection) {
  // The same connection may hold exports at several paths, so the search continues after a match;
  // erase returns the next position. No match leaves everything as it was.
  for (auto it = exports_.begin(); it != exports_.end();) {
    if (it->key == &connection) {
      for (sd_bus_slot* s : it->slots) sd_bus_slot_unref(s);
      it = exports_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace netvane
