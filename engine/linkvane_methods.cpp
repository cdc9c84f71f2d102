#include "engine/linkvane_methods.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "automation/narrow_string.h"
#include "codec/base64.h"
#include "codec/form_encoding.h"
#include "codec/guid.h"
#include "codec/hex_text.h"
#include "codec/md5.h"
#include "cookies/cookie_directory.h"
#include "engine/linkvane.h"
#include "engine/settings.h"
#include "hostutil/dialup.h"
#include "hostutil/host_util.h"
#include "http/byte_array_value.h"
#include "netvane/version.h"

namespace netvane {
namespace {

constexpr int32_t kTrue = -1;
constexpr int32_t kFalse = 0;
constexpr int32_t kNotStarted = 0;
constexpr int kClientInstances = 100;
constexpr std::string_view kVersion = kNetvaneVersion;
constexpr std::string_view kNoByteArray = "NULL";
// A shared cookie that could not be read or written for a reason the caller must hear of:
// an error it can tell from an unset cookie (a bus caller: org.freedesktop.DBus.Error.Failed).
void ThrowIfFailed(CookieFailure failure) {
  if (failure == CookieFailure::LockTimedOut)
    throw std::runtime_error(
        "The shared cookie is locked by another program: it was not read or written; try "
        "again");
  if (failure == CookieFailure::TooMany)
    throw std::runtime_error("This engine holds " + std::to_string(CookieDirectory::kMaxCookies) +
                             " shared cookies, the most it may: a new one is held once one of "
                             "them has ended (its lifetime passed)");
}

// The empty array of every failing read of bytes.
Variant EmptyByteArray() {
  return Variant(Bytes{});
}

// The engine's methods as its servlets call them: by name, each run on the main
// thread, whichever thread asks.
EngineMethodCaller ServletEngineCaller(CLinkvane& engine) {
  return [&engine](std::string_view method, const VariantList& in, VariantList& out) {
    // A servlet borrows pooled objects by key and calls them through the engine.
    if (method == "AcquireObject" || method == "InvokeObject") {
      bool ok = false;
      const bool ran = engine.MainThreadRef().CallOnMainThread([&] {
        out.clear();
        ok = method == "AcquireObject" ? engine.ServletAcquireObject(in, out)
                                       : engine.ServletInvokeObject(in, out);
      });
      return ran && ok;
    }
    const EngineMethodEntry* entry = FindLinkvaneMethod(method);
    if (entry == nullptr) return false;
    return engine.MainThreadRef().CallOnMainThread([&] {
      out.clear();
      entry->call(engine, in, out);
    });
  };
}

// Takes up to `max` body bytes of client instance `id`. They are read into a buffer the
// main thread keeps and copied out at their size: a client asks for a large maximum on
// every ClientJIT, and a fresh array of that size was zero-filled each time for the few
// kilobytes that one receive brings.
Bytes ReadClientBody(ClientTablePart& table, int32_t id, int32_t max) {
  constexpr int kStep = 1 << 20;
  static std::vector<uint8_t> scratch(kStep);
  Bytes data;
  while (static_cast<int64_t>(data.size()) < max) {
    const int want = static_cast<int>(std::min<int64_t>(kStep, max - int64_t(data.size())));
    const int got = table.ReadBody(id - 1, reinterpret_cast<char*>(scratch.data()), want);
    if (got > 0) data.insert(data.end(), scratch.begin(), scratch.begin() + got);
    if (got < want) break;
  }
  return data;
}

}  // namespace

// ---- org.netvane.Stream1

namespace {

// The client table for a Stream1 call on instance `id`, or the refusal.
ClientTablePart& StreamTable(ClientTablePart* table, int32_t id) {
  if (table == nullptr) throw RefusedCall("No HTTP client");
  if (id < 1 || id > kClientInstances) throw RefusedCall("No such instance");
  return *table;
}

void RefuseUnlessDone(const std::string& refused) {
  if (!refused.empty()) throw RefusedCall(refused);
}

}  // namespace

void CLinkvane::ReceiveBodyTo(int32_t inInstID, int inFile) {
  RefuseUnlessDone(StreamTable(ClientTable(), inInstID).AttachBody(inInstID - 1, inFile, true));
}

void CLinkvane::SendBodyFrom(int32_t inInstID, int inFile) {
  RefuseUnlessDone(StreamTable(ClientTable(), inInstID).AttachBody(inInstID - 1, inFile, false));
}

void CLinkvane::Cancel(int32_t inInstID) {
  RefuseUnlessDone(StreamTable(ClientTable(), inInstID).Cancel(inInstID - 1));
}

void CLinkvane::SetLimits(int32_t inInstID, int32_t inConnectMs, int32_t inIdleMs,
                          int32_t inTotalMs) {
  RefuseUnlessDone(StreamTable(ClientTable(), inInstID)
                       .SetLimits(inInstID - 1, inConnectMs, inIdleMs, inTotalMs));
}

std::string CLinkvane::LastError(int32_t inInstID) {
  return StreamTable(ClientTable(), inInstID).LastError(inInstID - 1);
}

// ---- the engine's methods of org.netvane.Secure1

std::string CLinkvane::SetTrust(const std::string& inCaFile) {
  ClientTablePart* table = ClientTable();
  if (table == nullptr) return "No HTTP client";
  return table->SetTrust(inCaFile);
}

int32_t CLinkvane::ServerStartTls(const std::string& inServlet, int32_t inPort,
                                  const std::string& inCertChainFile,
                                  const std::string& inKeyFile) {
  if (WebServer() != nullptr && !ServerRunning()) {
    std::string error;
    std::shared_ptr<const TlsServerContext> tls =
        TlsServerContext::Make(inCertChainFile, inKeyFile, error);
    if (tls == nullptr) {
      lastServerError_ = error;
      return kNotStarted;
    }
    return StartServer(inServlet, inPort, std::move(tls));
  }
  return StartServer(inServlet, inPort, nullptr);  // says why it cannot start
}

int32_t CLinkvane::StartServer(const std::string& progId, int32_t port,
                               std::shared_ptr<const TlsServerContext> tls) {
  constexpr int32_t kListening = 3;
  WebServerPart* server = WebServer();
  if (server == nullptr) {
    lastServerError_ = "the engine has no web server";
    return kNotStarted;
  }
  if (ServerRunning()) {
    lastServerError_ = "the web server runs already";
    return kNotStarted;
  }
  SetServerRunning(true);
  server->UseTls(std::move(tls));
  if (!server->Open(progId, port, NotifyWindowHandle(), ServletEngineCaller(*this), &cookies_)) {
    lastServerError_ = "port " + std::to_string(port) + " cannot be opened";
    SetServerRunning(false);
    return kNotStarted;
  }
  lastServerError_.clear();
  SetAcceptingWork(true);
  return kListening;
}

// ---- the methods of org.netvane.Linkvane1, in interface order

// (1) -> 3 listening; 0 without a web server, while it already listens or when the port
// cannot be opened.
int32_t CLinkvane::ServerStart(const std::string& inProgID, int32_t inPort) {
  return StartServer(inProgID, inPort, nullptr);
}

// (2) Fired at once, before the call returns.
void CLinkvane::RaiseServerCallBack(int32_t inConnID, int32_t inCode, const Variant& inData) {
  FireServerCallBack(inConnID, inCode, inData);
}

// (3) Housekeeping finishes the stop once nothing is busy.
void CLinkvane::ServerStop() {
  RequestStop();
}

// (4)
int32_t CLinkvane::BusyCount() {
  return BusyCountValue();
}

// (5) -> 3 queued, 0 refused or no client table. The instance number arrives with the
// events.
int32_t CLinkvane::ClientRequest(const std::string& inHost, int32_t inPort, const Variant& inHeader,
                                 const Variant& inBody, int32_t inReserved, int32_t inKeepAlive) {
  constexpr int32_t kQueued = 3;
  ClientTablePart* table = ClientTable();
  if (table != nullptr &&
      table->Submit(inHost, inPort, inHeader, inBody, inReserved, inKeepAlive)) {
    return kQueued;
  }
  return kNotStarted;
}

// (6) No object, or a value that is no object reference (read as none), clears it.
void CLinkvane::SetDirectCallBack(const ObjectRef& inObject) {
  SetDirectCallBackRef(inObject.IsNone() ? ObjectRef{} : inObject);
}

// (7)
std::string CLinkvane::LocalAddresses() {
  return LocalAddressList();
}

// (8) Opens a mail to the configured contact; the outcome is not reported.
void CLinkvane::ContactAuthor() {
  const CSettings settings = CSettings::Load();
  const std::string address = settings.Value(kContactAddressKey, kDefaultContactAddress);
  // A mailto: link reads "+" literally (RFC 6068), so the form encoding's "+" for a
  // space becomes "%20"; a "+" of the text itself is already "%2B".
  std::string subject = FormEncode(settings.Value(kContactSubjectKey, kDefaultContactSubject));
  std::string link = "mailto:" + address + "?subject=";
  for (const char c : subject) {
    if (c == '+') {
      link += "%20";
    } else {
      link += c;
    }
  }
  OpenWithShell(link);
}

// (9)
std::string CLinkvane::UserName() {
  return LocalUserName();
}

// (10)
std::string CLinkvane::UrlEncode(const std::string& inText) {
  return FormEncode(inText);
}

// (11) Id 0: the multicast channel's received bytes. Without a channel, id 0 would leave
// the caller's values as they were; a bus caller passes none, so it gets the same empty
// array and count 0. An id beyond the instances, or one without a connection, reads
// nothing.
ReadDataResult CLinkvane::ReadData(int32_t inInstID, int32_t inMaxBytes) {
  if (inInstID <= 0) {
    MulticastPart* channel = MulticastChannel();
    if (channel == nullptr || inMaxBytes <= 0) return {EmptyByteArray(), 0};
    Bytes data = channel->TakeReceived(inMaxBytes);
    const auto count = static_cast<int32_t>(data.size());
    return {Variant(std::move(data)), count};
  }
  ClientTablePart* table = ClientTable();
  if (inInstID < 1 || inInstID > kClientInstances || inMaxBytes <= 0 || table == nullptr)
    return {EmptyByteArray(), 0};
  Bytes data = ReadClientBody(*table, inInstID, inMaxBytes);
  const auto count = static_cast<int32_t>(data.size());
  return {Variant(std::move(data)), count};
}

// (12)
std::string CLinkvane::Version() {
  return std::string(kVersion);
}

// (13) -> the request-body bytes queued for a streamed upload; 0 for a value that is no
// byte array, an id beyond the instances or one without a connection.
int32_t CLinkvane::WriteData(int32_t inInstID, const Variant& inData) {
  ClientTablePart* table = ClientTable();
  if (!inData.IsByteArray() || inInstID < 1 || inInstID > kClientInstances || table == nullptr)
    return 0;
  const Bytes& data = inData.AsBytes();
  return table->WriteUpload(inInstID - 1, reinterpret_cast<const char*>(data.data()),
                            static_cast<int>(data.size()));
}

// (14) -> the multicast sender for id 0 and below, else the response head of client
// instance id (1..100); empty without the component.
std::string CLinkvane::ReadHeader(int32_t inInstID) {
  if (inInstID <= 0) {
    if (MulticastPart* channel = MulticastChannel()) return channel->SenderHeader();
  } else if (inInstID <= kClientInstances) {
    if (ClientTablePart* table = ClientTable()) return table->HeaderText(inInstID - 1);
  }
  return {};
}

// (15) -> response-body bytes queued on connection inConnID; 0 for a value that is no
// byte array or an id without a connection.
int32_t CLinkvane::ServerWrite(int32_t inConnID, const Variant& inData) {
  WebServerPart* server = WebServer();
  return server != nullptr ? server->ServerWrite(inConnID, inData) : 0;
}

// (16) -> request bytes taken from connection inConnID; an empty array and 0 for an id
// without a connection.
ServerReadResult CLinkvane::ServerRead(int32_t inConnID, int32_t inMaxBytes) {
  WebServerPart* server = WebServer();
  return server != nullptr ? server->ServerRead(inConnID, inMaxBytes)
                           : ServerReadResult{EmptyByteArray(), 0};
}

// (17) No effect, whatever the value.
void CLinkvane::Reserved(int32_t) {}

// (18) -> the request head of connection inConnID, "" without one.
std::string CLinkvane::ServerReadHeader(int32_t inConnID) {
  WebServerPart* server = WebServer();
  return server != nullptr ? server->ServerReadHeader(inConnID) : std::string();
}

// (19) "+" read as a space.
std::string CLinkvane::UrlDecode(const std::string& inText) {
  return FormDecode(inText);
}

// (20) Alphabet 1 is the "!" "*" one.
std::string CLinkvane::Base64Encode(const Variant& inData, int32_t inAlphabet) {
  if (!inData.IsByteArray()) return std::string(kNoByteArray);
  return EncodeBase64(inData.AsBytes(), inAlphabet == 1);
}

// (21) -> a single 0 (not an array) when the array cannot be made.
Variant CLinkvane::Base64Decode(const std::string& inText) {
  try {
    return Variant(DecodeBase64(inText));
  } catch (const std::bad_alloc&) {
    return Variant(int32_t{0});
  }
}

// (22) -> 16 fresh bytes in the "!" "*" alphabet, 22 characters and "==".
std::string CLinkvane::NewUniqueID() {
  return EncodeBase64(NewGuidBytes(), true);
}

// (23) -> mode 4 the file's size, modes 1 and 2 (through the shared file cache) the bytes
// queued.
int32_t CLinkvane::ServerSendFile(int32_t inConnID, const std::string& inPath, int32_t inOffset,
                                  int32_t inLength, int32_t inFlags) {
  WebServerPart* server = WebServer();
  return server != nullptr
             ? server->ServerSendFile(inConnID, inPath, inOffset, inLength, inFlags, &cookies_)
             : 0;
}

// (24) The result of the store is not reported.
void CLinkvane::SetValue(const std::string& inName, const Variant& inValue, int32_t inLifetime) {
  values_.Set(inName, inValue, inLifetime);
}

// (25) -> a copy of the value; long 0 for a name that is not set.
Variant CLinkvane::GetValue(const std::string& inName) {
  return values_.Get(inName);
}

// (26) Stores the bytes of a byte array for every engine of the user; any other value is
// ignored, and a value longer than 63,999,996 bytes is refused whole.
void CLinkvane::SetSharedCookie(const std::string& inName, const Variant& inData,
                                int32_t inLifetime) {
  if (!inData.IsByteArray()) return;
  const Bytes& bytes = inData.AsBytes();
  CookieFailure failure = CookieFailure::None;
  cookies_.WriteCookie(inName, bytes.data(), static_cast<int64_t>(bytes.size()), inLifetime,
                       &failure);
  ThrowIfFailed(failure);
}

// (27) -> the cookie's bytes; one byte 0 for a cookie that is empty or was never written.
Variant CLinkvane::GetSharedCookie(const std::string& inName, int32_t inLifetime) {
  CookieFailure failure = CookieFailure::None;
  Bytes value = cookies_.ReadCookie(inName, inLifetime, &failure);
  ThrowIfFailed(failure);
  return Variant(std::move(value));
}

// (28) Back to the initial state and a zero length.
void CLinkvane::MD5Init() {
  Md5Init(md5_);
}

// (29) Anything but a byte array feeds nothing.
void CLinkvane::MD5Update(const Variant& inData) {
  if (inData.IsByteArray()) Md5Update(md5_, inData.AsBytes().data(), inData.AsBytes().size());
}

// (30) The context is zeroed afterwards: a digest without MD5Init first starts from
// that zeroed state, not the initial one.
Variant CLinkvane::MD5Final() {
  std::array<uint8_t, 16> digest{};
  Md5Final(digest.data(), md5_);
  return Variant(Bytes(digest.begin(), digest.end()));
}

// (31) -> empty for anything but a byte array.
std::string CLinkvane::HexEncode(const Variant& inData) {
  if (!inData.IsByteArray()) return {};
  return HexText(inData.AsBytes().data(), inData.AsBytes().size());
}

// (32) -> the key and the object, idle for at most 59 s after its release before the
// pool drops it; an empty key and no object when none could be made.
AcquireObjectResult CLinkvane::AcquireObject(const std::string& inProgID) {
  constexpr int32_t kPooledLifetime = 59;
  std::string key;
  ObjectRef object = pool_.Acquire(inProgID, kPooledLifetime, key, /*forClient=*/true);
  if (object.IsNone()) return {"", ObjectRef{}};
  return {std::move(key), std::move(object)};
}

bool CLinkvane::ServletAcquireObject(const VariantList& in, VariantList& out) {
  if (in.size() != 2 || !in[0].IsString() || !in[1].IsInt32() || in[1].AsInt32() < 0) return false;
  std::string key;
  pool_.Acquire(in[0].AsString(), in[1].AsInt32(), key);
  out.emplace_back(std::move(key));
  return true;
}

bool CLinkvane::ServletInvokeObject(const VariantList& in, VariantList& out) {
  if (in.size() < 2 || !in[0].IsString() || !in[1].IsString()) return false;
  const ObjectRef object = pool_.Find(in[0].AsString());
  if (!object.local) return false;
  VariantList args(in.begin() + 2, in.end());
  Variant result;
  try {
    if (!object.local->Invoke(in[1].AsString(), args, &result)) return false;
  } catch (...) {
    return false;  // a throwing object is a failed call, not a failed engine
  }
  out.push_back(std::move(result));
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return true;
}

// (33) -> 0 whatever happened.
int32_t CLinkvane::ReleaseObject(const std::string& inKey) {
  pool_.Release(inKey);
  return 0;
}

// (34) 0 -> objects in the pool; 1 -> idle ones; any other value -> 0.
int32_t CLinkvane::PoolCount(int32_t inWhich) {
  const ObjectPool::Counts counts = pool_.CurrentCounts();
  if (inWhich == 0) return counts.objects;
  if (inWhich == 1) return counts.objects - counts.inUse;
  return 0;
}

// (35) -> 3 joined; 0 while the engine has a channel (also one whose start failed: it
// stays until MultiCastStop) or when the group cannot be joined.
int32_t CLinkvane::MultiCastStart(const std::string& inGroup, int32_t inPort) {
  constexpr int32_t kJoined = 3;
  if (MulticastChannel() != nullptr) return kNotStarted;
  PartPtr<MulticastPart> made = components_->MakeMulticastChannel(*this);
  MulticastPart* channel = made.get();
  if (channel == nullptr || !SetMulticastChannel(std::move(made))) return kNotStarted;
  return channel->Open(inGroup, inPort) ? kJoined : kNotStarted;
}

// (36) Leaves the group and ends the channel, if there is one.
void CLinkvane::MultiCastStop() {
  StopMulticastChannel();
}

// (37) Queued on the channel, which sends it at its own pace; a value that is no byte
// array, or no channel, sends nothing.
void CLinkvane::MultiCastSend(const Variant& inData) {
  if (MulticastPart* channel = MulticastChannel()) channel->SendMessage(inData);
}

// (38)
int32_t CLinkvane::DialUp() {
  return DialDefault() ? kTrue : kFalse;
}

// (39)
int32_t CLinkvane::IsConnected() {
  return IsModemConnected() ? kTrue : kFalse;
}

// (40)
int32_t CLinkvane::HangUp() {
  return HangUpAll() ? kTrue : kFalse;
}

// (41) -> -1 only when the opener reports success.
int32_t CLinkvane::ShellOpen(const std::string& inTarget) {
  return OpenWithShell(inTarget) == kShellOpened ? kTrue : kFalse;
}

// (42) -> scheme, host, path, extra, user, password, port and -1 when the URL was split.
CrackUrlResult CLinkvane::CrackUrl(const std::string& inUrl) {
  CrackUrlResult r;
  int port = 0;
  const bool ok = CrackUrlParts(inUrl, r.retScheme, r.retHost, r.retPath, r.retExtra, r.retUser,
                                r.retPassword, port);
  r.retPort = port;
  r.retResult = ok ? kTrue : kFalse;
  return r;
}

// (43)
std::string CLinkvane::HostName() {
  return LocalHostName();
}

std::span<const EngineMethodEntry> LinkvaneMethods() {
  return Linkvane1Adaptor();
}

const EngineMethodEntry* FindLinkvaneMethod(std::string_view name) {
  return FindMethod(LinkvaneMethods(), name);
}

}  // namespace netvane
