/*
 * Wraps the engine's proxy class with an event sink per client and typed helpers for the Stream1
 * interface. Create binds the shared handler set to the sink path picked in the constructor; the
 * helpers pack their arguments into Variants and go through the base class's Call.
 */
#include "client/linkvane_client.h"

#include <atomic>

#include "bus/bus_object.h"

namespace netvane {
namespace {

constexpr char kSinkPathPrefix[] = "/org/netvane/client/sink";

}  // namespace

LinkvaneClient::LinkvaneClient(std::shared_ptr<BusConnection> connection)
    : Linkvane1Proxy(std::move(connection)), events_(std::make_shared<LinkvaneEvents>()) {
  // Atomic, so clients constructed on different threads still get distinct numbers.
  static std::atomic<unsigned> next{1};
  sinkPath_ = kSinkPathPrefix + std::to_string(next++);
}

LinkvaneClient::~LinkvaneClient() = default;

void LinkvaneClient::Create(const std::string& busName, const std::string& factoryPath) {
  CreateWithSink(
      busName, factoryPath,
      BindHandlers(interfaces::LinkvaneEvents1(), LinkvaneEvents1HandlersAdaptor(), events_),
      sinkPath_);
}

void LinkvaneClient::Release() {
  EndObject();
}

// Writes through the shared pointer that Create bound, so it works both before and after Create.
void LinkvaneClient::SetEvents(LinkvaneEvents events) {
  *events_ = std::move(events);
}

// The descriptor travels as an Int32, the form in which a Variant carries one.
void LinkvaneClient::ReceiveBodyTo(int32_t instId, int fd) {
  Call(interfaces::Stream1(), "ReceiveBodyTo", {Variant(instId), Variant(int32_t{fd})});
}

void LinkvaneClient::SendBodyFrom(int32_t instId, int fd) {
  Call(interfaces::Stream1(), "SendBodyFrom", {Variant(instId), Variant(int32_t{fd})});
}

void LinkvaneClient::Cancel(int32_t instId) {
  Call(interfaces::Stream1(), "Cancel", {Variant(instId)});
}

void LinkvaneClient::SetLimits(int32_t instId, int32_t connectMs, int32_t idleMs, int32_t totalMs) {
  Call(interfaces::Stream1(), "SetLimits",
       {Variant(instId), Variant(connectMs), Variant(idleMs), Variant(totalMs)});
}

std::string LinkvaneClient::LastError(int32_t instId) {
  const VariantList out = Call(interfaces::Stream1(), "LastError", {Variant(instId)});
  // A reply without values reads as an empty string instead of indexing past the end.
  return out.empty() ? std::string() : adaptor::ReplyText(out[0]);
}

// Looks only in Linkvane1; Stream1 methods need the overload that takes a spec and an index.
VariantList LinkvaneClient::Invoke(const std::string& member, const VariantList& inValues) {
  return Call(interfaces::Linkvane1(), member, inValues);
}

}  // namespace netvane
