#include "client/linkvane_client.h"

#include <atomic>

#include "bus/bus_object.h"

namespace netvane {
namespace {

constexpr char kSinkPathPrefix[] = "/org/netvane/client/sink";

int32_t Int(const Variant& v) {
  return v.IsInt32() ? v.AsInt32() : 0;
}
std::string Str(const Variant& v) {
  return v.IsString() ? v.AsString() : std::string();
}
ObjectRef Obj(const Variant& v) {
  return v.IsObject() ? v.AsObject() : ObjectRef{};
}

BusReply Check(BusReply reply) {
  if (!reply.ok) throw BusCallError(reply.errorName, reply.errorMessage);
  return reply;
}

}  // namespace

LinkvaneClient::LinkvaneClient(std::shared_ptr<BusConnection> connection)
    : connection_(std::move(connection)), events_(std::make_shared<LinkvaneEvents>()) {
  static std::atomic<unsigned> next{1};
  sinkPath_ = kSinkPathPrefix + std::to_string(next++);
}

LinkvaneClient::~LinkvaneClient() {
  if (!object_.IsNone())
    connection_->CallAsync({object_.busName, object_.path, interfaces::kObject1, "Release"}, "", {},
                           nullptr);
}

void LinkvaneClient::Create(const std::string& busName, const std::string& factoryPath) {
  const BusReply reply = Check(connection_->Call(
      {busName, factoryPath, interfaces::kClassFactory1, "CreateInstance"}, "", {}));
  if (reply.values.size() != 1 || !reply.values[0].IsObject() ||
      reply.values[0].AsObject().IsNone())
    throw BusCallError("org.freedesktop.DBus.Error.InvalidArgs", "the factory made no object");
  object_ = reply.values[0].AsObject();
  ExportSink();
  Check(connection_->Call({object_.busName, object_.path, interfaces::kConnectionPoint1, "Advise"},
                          "o", {ObjectRef{"", sinkPath_, nullptr}}));
}

void LinkvaneClient::Release() {
  if (object_.IsNone()) return;
  const ObjectRef object = std::exchange(object_, ObjectRef{});
  sink_.reset();
  Check(connection_->Call({object.busName, object.path, interfaces::kObject1, "Release"}, "", {}));
}

void LinkvaneClient::SetEvents(LinkvaneEvents events) {
  *events_ = std::move(events);
}

void LinkvaneClient::ExportSink() {
  // Handlers copy the user's function first: a handler may replace the handlers.
  auto events = events_;
  BusInterface iface =
      BindInterface(interfaces::LinkvaneEvents1(),
                    {{"InstStatus",
                      [events](BusCall& c) {
                        if (auto f = events->InstStatus) f(Int(c.In()[0]), Int(c.In()[1]));
                      }},
                     {"ServerCallBack",
                      [events](BusCall& c) {
                        if (auto f = events->ServerCallBack)
                          f(Int(c.In()[0]), Int(c.In()[1]), c.In()[2]);
                      }},
                     {"ClientResponse",
                      [events](BusCall& c) {
                        if (auto f = events->ClientResponse)
                          f(Int(c.In()[0]), c.In()[1], Int(c.In()[2]), Int(c.In()[3]));
                      }},
                     {"ClientJIT", [events](BusCall& c) {
                        if (auto f = events->ClientJIT) f(Int(c.In()[0]), Int(c.In()[1]));
                      }}});
  sink_ = std::make_unique<BusObject>(std::vector<BusInterface>{std::move(iface)});
  // Only the engine's process may fire events at this client.
  sink_->SetAccessCheck([engine = object_.busName](const std::string& sender) {
    return sender.empty() || sender == engine;
  });
  sink_->Export(connection_, sinkPath_);
}

VariantList LinkvaneClient::Invoke(const std::string& member, const VariantList& inValues) {
  const BusMethodSpec* method = interfaces::Linkvane1().Find(member);
  if (!method) throw BusCallError("org.freedesktop.DBus.Error.UnknownMethod", member);
  if (object_.IsNone())
    throw BusCallError("org.freedesktop.DBus.Error.UnknownObject", "no engine object");
  BusReply reply =
      Check(connection_->Call({object_.busName, object_.path, interfaces::kLinkvane1, member},
                              method->InSignature(), inValues));
  const size_t outs = method->OutArgs().size();
  if (reply.values.size() != outs)
    throw BusCallError("org.freedesktop.DBus.Error.InvalidArgs",
                       member + " answered with the wrong number of values");
  return std::move(reply.values);
}

int32_t LinkvaneClient::ServerStart(const std::string& inProgID, int32_t inPort) {
  return Int(Invoke("ServerStart", {inProgID, inPort})[0]);
}
void LinkvaneClient::RaiseServerCallBack(int32_t inConnID, int32_t inCode, const Variant& inData) {
  Invoke("RaiseServerCallBack", {inConnID, inCode, inData});
}
void LinkvaneClient::ServerStop() {
  Invoke("ServerStop", {});
}
int32_t LinkvaneClient::BusyCount() {
  return Int(Invoke("BusyCount", {})[0]);
}
int32_t LinkvaneClient::ClientRequest(const std::string& inHost, int32_t inPort,
                                      const Variant& inHeader, const Variant& inBody,
                                      int32_t inReserved, int32_t inKeepAlive) {
  return Int(
      Invoke("ClientRequest", {inHost, inPort, inHeader, inBody, inReserved, inKeepAlive})[0]);
}
void LinkvaneClient::SetDirectCallBack(const ObjectRef& inObject) {
  Invoke("SetDirectCallBack", {inObject});
}
std::string LinkvaneClient::LocalAddresses() {
  return Str(Invoke("LocalAddresses", {})[0]);
}
void LinkvaneClient::ContactAuthor() {
  Invoke("ContactAuthor", {});
}
std::string LinkvaneClient::UserName() {
  return Str(Invoke("UserName", {})[0]);
}
std::string LinkvaneClient::UrlEncode(const std::string& inText) {
  return Str(Invoke("UrlEncode", {inText})[0]);
}
ReadDataResult LinkvaneClient::ReadData(int32_t inInstID, int32_t inMaxBytes) {
  const VariantList out = Invoke("ReadData", {inInstID, inMaxBytes});
  return {out[0], Int(out[1])};
}
std::string LinkvaneClient::Version() {
  return Str(Invoke("Version", {})[0]);
}
int32_t LinkvaneClient::WriteData(int32_t inInstID, const Variant& inData) {
  return Int(Invoke("WriteData", {inInstID, inData})[0]);
}
std::string LinkvaneClient::ReadHeader(int32_t inInstID) {
  return Str(Invoke("ReadHeader", {inInstID})[0]);
}
int32_t LinkvaneClient::ServerWrite(int32_t inConnID, const Variant& inData) {
  return Int(Invoke("ServerWrite", {inConnID, inData})[0]);
}
ServerReadResult LinkvaneClient::ServerRead(int32_t inConnID, int32_t inMaxBytes) {
  const VariantList out = Invoke("ServerRead", {inConnID, inMaxBytes});
  return {out[0], Int(out[1])};
}
void LinkvaneClient::Reserved(int32_t inValue) {
  Invoke("Reserved", {inValue});
}
std::string LinkvaneClient::ServerReadHeader(int32_t inConnID) {
  return Str(Invoke("ServerReadHeader", {inConnID})[0]);
}
std::string LinkvaneClient::UrlDecode(const std::string& inText) {
  return Str(Invoke("UrlDecode", {inText})[0]);
}
std::string LinkvaneClient::Base64Encode(const Variant& inData, int32_t inAlphabet) {
  return Str(Invoke("Base64Encode", {inData, inAlphabet})[0]);
}
Variant LinkvaneClient::Base64Decode(const std::string& inText) {
  return Invoke("Base64Decode", {inText})[0];
}
std::string LinkvaneClient::NewUniqueID() {
  return Str(Invoke("NewUniqueID", {})[0]);
}
int32_t LinkvaneClient::ServerSendFile(int32_t inConnID, const std::string& inPath,
                                       int32_t inOffset, int32_t inLength, int32_t inFlags) {
  return Int(Invoke("ServerSendFile", {inConnID, inPath, inOffset, inLength, inFlags})[0]);
}
void LinkvaneClient::SetValue(const std::string& inName, const Variant& inValue,
                              int32_t inLifetime) {
  Invoke("SetValue", {inName, inValue, inLifetime});
}
Variant LinkvaneClient::GetValue(const std::string& inName) {
  return Invoke("GetValue", {inName})[0];
}
void LinkvaneClient::SetSharedCookie(const std::string& inName, const Variant& inData,
                                     int32_t inLifetime) {
  Invoke("SetSharedCookie", {inName, inData, inLifetime});
}
Variant LinkvaneClient::GetSharedCookie(const std::string& inName, int32_t inLifetime) {
  return Invoke("GetSharedCookie", {inName, inLifetime})[0];
}
void LinkvaneClient::MD5Init() {
  Invoke("MD5Init", {});
}
void LinkvaneClient::MD5Update(const Variant& inData) {
  Invoke("MD5Update", {inData});
}
Variant LinkvaneClient::MD5Final() {
  return Invoke("MD5Final", {})[0];
}
std::string LinkvaneClient::HexEncode(const Variant& inData) {
  return Str(Invoke("HexEncode", {inData})[0]);
}
AcquireObjectResult LinkvaneClient::AcquireObject(const std::string& inProgID) {
  const VariantList out = Invoke("AcquireObject", {inProgID});
  return {Str(out[0]), Obj(out[1])};
}
int32_t LinkvaneClient::ReleaseObject(const std::string& inKey) {
  return Int(Invoke("ReleaseObject", {inKey})[0]);
}
int32_t LinkvaneClient::PoolCount(int32_t inWhich) {
  return Int(Invoke("PoolCount", {inWhich})[0]);
}
int32_t LinkvaneClient::MultiCastStart(const std::string& inGroup, int32_t inPort) {
  return Int(Invoke("MultiCastStart", {inGroup, inPort})[0]);
}
void LinkvaneClient::MultiCastStop() {
  Invoke("MultiCastStop", {});
}
void LinkvaneClient::MultiCastSend(const Variant& inData) {
  Invoke("MultiCastSend", {inData});
}
int32_t LinkvaneClient::DialUp() {
  return Int(Invoke("DialUp", {})[0]);
}
int32_t LinkvaneClient::IsConnected() {
  return Int(Invoke("IsConnected", {})[0]);
}
int32_t LinkvaneClient::HangUp() {
  return Int(Invoke("HangUp", {})[0]);
}
int32_t LinkvaneClient::ShellOpen(const std::string& inTarget) {
  return Int(Invoke("ShellOpen", {inTarget})[0]);
}
CrackUrlResult LinkvaneClient::CrackUrl(const std::string& inUrl) {
  const VariantList out = Invoke("CrackUrl", {inUrl});
  return {Str(out[0]), Str(out[1]), Str(out[2]), Str(out[3]),
          Str(out[4]), Str(out[5]), Int(out[6]), Int(out[7])};
}
std::string LinkvaneClient::HostName() {
  return Str(Invoke("HostName", {})[0]);
}

}  // namespace netvane
