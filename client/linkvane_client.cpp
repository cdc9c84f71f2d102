#include "client/linkvane_client.h"

#include <atomic>

#include "bus/bus_object.h"

namespace netvane {
namespace {

constexpr char kSinkPathPrefix[] = "/org/netvane/client/sink";

}  // namespace

LinkvaneClient::LinkvaneClient(std::shared_ptr<BusConnection> connection)
    : Linkvane1Proxy(std::move(connection)), events_(std::make_shared<LinkvaneEvents>()) {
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

void LinkvaneClient::SetEvents(LinkvaneEvents events) {
  *events_ = std::move(events);
}

void LinkvaneClient::ReceiveBodyTo(int32_t instId, int fd) {
  Call(interfaces::Stream1(), "ReceiveBodyTo", {Variant(instId), Variant(int32_t{fd})});
}

void LinkvaneClient::SendBodyFrom(int32_t instId, int fd) {
  Call(interfaces::Stream1(), "SendBodyFrom", {Variant(instId), Variant(int32_t{fd})});
}

VariantList LinkvaneClient::Invoke(const std::string& member, const VariantList& inValues) {
  return Call(interfaces::Linkvane1(), member, inValues);
}

}  // namespace netvane
