#include "engine/linkvane_methods.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <string>

#include "automation/narrow_string.h"
#include "codec/base64.h"
#include "codec/form_encoding.h"
#include "codec/guid.h"
#include "codec/hex_text.h"
#include "codec/md5.h"
#include "engine/linkvane.h"
#include "engine/settings.h"
#include "hostutil/dialup.h"
#include "hostutil/host_util.h"
#include "http/byte_array_value.h"

namespace netvane {
namespace {

constexpr int32_t kTrue = -1;
constexpr int32_t kFalse = 0;
constexpr int32_t kNotStarted = 0;
constexpr int kClientInstances = 100;
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kNoByteArray = "NULL";

// ---- in values: a missing value or one of the wrong kind reads as 0, "" or no data

int32_t InLong(const VariantList& in, size_t i) {
  return i < in.size() && in[i].IsInt32() ? in[i].AsInt32() : 0;
}

std::string InText(const VariantList& in, size_t i) {
  return i < in.size() && in[i].IsString() ? ToNarrowString(in[i].AsString()) : std::string();
}

const Bytes* InBytes(const VariantList& in, size_t i) {
  return i < in.size() && in[i].IsByteArray() ? &in[i].AsBytes() : nullptr;
}

const Variant& InValue(const VariantList& in, size_t i) {
  static const Variant kMissing;
  return i < in.size() ? in[i] : kMissing;
}

// ---- out values

void SizeOut(VariantList& out, size_t count) {
  if (out.size() < count) out.resize(count);
}

Variant OutText(std::string_view bytes) {
  return Variant(ToAutomationString(bytes));
}

Variant EmptyByteArray() {
  return Variant(Bytes{});
}

// The "ret" out values every failing read of bytes gives: an empty array and count 0.
void NoBytesRead(VariantList& out) {
  SizeOut(out, 2);
  out[0] = EmptyByteArray();
  out[1] = Variant(int32_t{0});
}

// ---- the methods, in interface order

// The engine's methods as its servlets call them: by name, each run on the main
// thread, whichever thread asks.
EngineMethodCaller ServletEngineCaller(CLinkvane& engine) {
  return [&engine](std::string_view method, const VariantList& in, VariantList& out) {
    const EngineMethodEntry* entry = FindLinkvaneMethod(method);
    if (entry == nullptr) return false;
    return engine.MainThreadRef().CallOnMainThread([&] {
      out.clear();
      entry->call(engine, in, out);
    });
  };
}

// (1) inProgID, inPort -> retStatus: 3 listening; 0 without a web server, while it
// already listens or when the port cannot be opened.
void ServerStart(CLinkvane& engine, const VariantList& in, VariantList& out) {
  constexpr int32_t kListening = 3;
  SizeOut(out, 1);
  out[0] = Variant(kNotStarted);
  WebServerPart* server = engine.WebServer();
  if (server == nullptr || engine.ServerRunning()) return;
  engine.SetServerRunning(true);
  if (!server->Open(InText(in, 0), InLong(in, 1), engine.NotifyWindowHandle(),
                    ServletEngineCaller(engine))) {
    engine.SetServerRunning(false);
    return;
  }
  engine.SetAcceptingWork(true);
  out[0] = Variant(kListening);
}

// (2) inConnID, inCode, inData: fired at once, before the call returns.
void RaiseServerCallBack(CLinkvane& engine, const VariantList& in, VariantList&) {
  engine.FireServerCallBack(InLong(in, 0), InLong(in, 1), InValue(in, 2));
}

// (3) Housekeeping finishes the stop once nothing is busy.
void ServerStop(CLinkvane& engine, const VariantList&, VariantList&) {
  engine.RequestStop();
}

// (4) -> retCount
void BusyCount(CLinkvane& engine, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = Variant(int32_t{engine.BusyCountValue()});
}

// (5) inHost, inPort, inHeader, inBody, inReserved, inKeepAlive -> retStatus: 3 queued,
// 0 refused or no client table. The instance number arrives with the events.
void ClientRequest(CLinkvane& engine, const VariantList& in, VariantList& out) {
  constexpr int32_t kQueued = 3;
  SizeOut(out, 1);
  int32_t status = kNotStarted;
  if (ClientTablePart* table = engine.ClientTable()) {
    if (table->Submit(InText(in, 0), InLong(in, 1), InValue(in, 2), InValue(in, 3), InLong(in, 4),
                      InLong(in, 5))) {
      status = kQueued;
    }
  }
  out[0] = Variant(status);
}

// (6) inObject. No object, or a value that is no object reference, clears it.
void SetDirectCallBack(CLinkvane& engine, const VariantList& in, VariantList&) {
  const Variant& object = InValue(in, 0);
  if (object.IsObject() && !object.AsObject().IsNone()) {
    engine.SetDirectCallBackRef(object.AsObject());
  } else {
    engine.SetDirectCallBackRef(ObjectRef{});
  }
}

// (7) -> retList
void LocalAddresses(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = OutText(LocalAddressList());
}

// (8) Opens a mail to the configured contact; the outcome is not reported.
void ContactAuthor(CLinkvane&, const VariantList&, VariantList&) {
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

// (9) -> retName
void UserName(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = OutText(LocalUserName());
}

// (10) inText -> retText
void UrlEncode(CLinkvane&, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  out[0] = OutText(FormEncode(InText(in, 0)));
}

// Takes up to `max` body bytes of client instance `id`. The buffer grows with what
// arrives, so a large maximum costs no memory the body does not fill.
Bytes ReadClientBody(ClientTablePart& table, int32_t id, int32_t max) {
  constexpr int kStep = 1 << 20;
  Bytes data;
  while (static_cast<int64_t>(data.size()) < max) {
    const int want = static_cast<int>(std::min<int64_t>(kStep, max - int64_t(data.size())));
    const size_t had = data.size();
    data.resize(had + static_cast<size_t>(want));
    const int got = table.ReadBody(id - 1, reinterpret_cast<char*>(data.data() + had), want);
    data.resize(had + static_cast<size_t>(std::max(got, 0)));
    if (got < want) break;
  }
  return data;
}

// (11) inInstID, inMaxBytes -> retData, retCount. The multicast channel hands out no
// received bytes yet: without a channel, id 0 would leave the caller's values as they
// were; a bus caller passes none, so it gets the same empty array and count 0. An id
// beyond the instances, or one without a connection, reads nothing.
void ReadData(CLinkvane& engine, const VariantList& in, VariantList& out) {
  NoBytesRead(out);
  const int32_t id = InLong(in, 0);
  const int32_t max = InLong(in, 1);
  ClientTablePart* table = engine.ClientTable();
  if (id < 1 || id > kClientInstances || max <= 0 || table == nullptr) return;
  Bytes data = ReadClientBody(*table, id, max);
  out[1] = Variant(static_cast<int32_t>(data.size()));
  out[0] = Variant(std::move(data));
}

// (12) -> retVersion
void Version(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = OutText(kVersion);
}

// (13) inInstID, inData -> retCount: the request-body bytes queued for a streamed
// upload; 0 for a value that is no byte array, an id beyond the instances or one
// without a connection.
void WriteData(CLinkvane& engine, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  const int32_t id = InLong(in, 0);
  const Bytes* data = InBytes(in, 1);
  int32_t count = 0;
  ClientTablePart* table = engine.ClientTable();
  if (data != nullptr && id >= 1 && id <= kClientInstances && table != nullptr) {
    count = table->WriteUpload(id - 1, reinterpret_cast<const char*>(data->data()),
                               static_cast<int>(data->size()));
  }
  out[0] = Variant(count);
}

// (14) inInstID -> retHeader: the multicast sender for id 0 and below, else the
// response head of client instance id (1..100); empty without the component.
void ReadHeader(CLinkvane& engine, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  const int32_t id = InLong(in, 0);
  std::string head;
  if (id <= 0) {
    if (MulticastPart* channel = engine.MulticastChannel()) head = channel->SenderHeader();
  } else if (id <= kClientInstances) {
    if (ClientTablePart* table = engine.ClientTable()) head = table->HeaderText(id - 1);
  }
  out[0] = OutText(head);
}

// (15) inConnID, inData -> retCount: response-body bytes queued on connection inConnID;
// 0 for a value that is no byte array or an id without a connection.
void ServerWrite(CLinkvane& engine, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  int32_t count = 0;
  const Bytes* data = InBytes(in, 1);
  if (WebServerPart* server = engine.WebServer(); server != nullptr && data != nullptr) {
    count = server->Write(InLong(in, 0) - 1, data->data(), static_cast<int>(data->size()));
  }
  out[0] = Variant(count);
}

// (16) inConnID, inMaxBytes -> retData, retCount: request bytes taken from connection
// inConnID; an empty array and 0 for an id without a connection.
void ServerRead(CLinkvane& engine, const VariantList& in, VariantList& out) {
  NoBytesRead(out);
  WebServerPart* server = engine.WebServer();
  const int32_t max = InLong(in, 1);
  if (server == nullptr || max <= 0) return;
  Bytes data;
  const int count = server->Read(InLong(in, 0) - 1, data, max);
  out[1] = Variant(int32_t{count});
  out[0] = Variant(std::move(data));
}

// (17) inValue: no effect, whatever the value.
void Reserved(CLinkvane&, const VariantList&, VariantList&) {}

// (18) inConnID -> retHeader: the request head of connection inConnID, "" without one.
void ServerReadHeader(CLinkvane& engine, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  WebServerPart* server = engine.WebServer();
  out[0] = OutText(server != nullptr ? server->RequestHead(InLong(in, 0) - 1) : std::string());
}

// (19) inText -> retText, "+" read as a space.
void UrlDecode(CLinkvane&, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  out[0] = OutText(FormDecode(InText(in, 0)));
}

// (20) inData, inAlphabet -> retText; alphabet 1 is the "!" "*" one.
void Base64Encode(CLinkvane&, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  const Bytes* bytes = InBytes(in, 0);
  out[0] = OutText(bytes != nullptr ? EncodeBase64(*bytes, InLong(in, 1) == 1) : kNoByteArray);
}

// (21) inText -> retData; a single 0 (not an array) when the array cannot be made.
void Base64Decode(CLinkvane&, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  try {
    out[0] = Variant(DecodeBase64(InText(in, 0)));
  } catch (const std::bad_alloc&) {
    out[0] = Variant(int32_t{0});
  }
}

// (22) -> retID: 16 fresh bytes in the "!" "*" alphabet, 22 characters and "==".
void NewUniqueID(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = OutText(EncodeBase64(NewGuidBytes(), true));
}

// (23) inConnID, inPath, inOffset, inLength, inFlags -> retResult: mode 4 the file's
// size, mode 1 the bytes queued; mode 2 (the shared file cache) is not served yet: 0.
void ServerSendFile(CLinkvane& engine, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  int32_t result = 0;
  if (WebServerPart* server = engine.WebServer()) {
    result = server->SendFile(InLong(in, 0) - 1, InText(in, 1), InLong(in, 2), InLong(in, 3),
                              InLong(in, 4));
  }
  out[0] = Variant(result);
}

// (24) inName, inValue, inLifetime. The value store is not there yet: nothing is kept.
void SetValue(CLinkvane&, const VariantList&, VariantList&) {}

// (25) inName -> retValue: long 0, as for a name that was never set.
void GetValue(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = Variant(int32_t{0});
}

// (26) inName, inData, inLifetime. The shared cookie store is not there yet.
void SetSharedCookie(CLinkvane&, const VariantList&, VariantList&) {}

// (27) inName, inLifetime -> retData: empty, as for a missing cookie.
void GetSharedCookie(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = EmptyByteArray();
}

// (28) Back to the initial state and a zero length.
void MD5Init(CLinkvane& engine, const VariantList&, VariantList&) {
  Md5Init(engine.Md5());
}

// (29) inData; anything but a byte array feeds nothing.
void MD5Update(CLinkvane& engine, const VariantList& in, VariantList&) {
  if (const Bytes* bytes = InBytes(in, 0)) Md5Update(engine.Md5(), bytes->data(), bytes->size());
}

// (30) -> retDigest. The context is zeroed afterwards: a digest without MD5Init
// first starts from that zeroed state, not the initial one.
void MD5Final(CLinkvane& engine, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  std::array<uint8_t, 16> digest{};
  Md5Final(digest.data(), engine.Md5());
  out[0] = Variant(Bytes(digest.begin(), digest.end()));
}

// (31) inData -> retHex; empty for anything but a byte array.
void HexEncode(CLinkvane&, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  const Bytes* bytes = InBytes(in, 0);
  out[0] = OutText(bytes != nullptr ? HexText(bytes->data(), bytes->size()) : std::string());
}

// (32) inProgID -> retKey, retObject. The object pool is not there yet: no object.
void AcquireObject(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 2);
  out[0] = OutText("");
  out[1] = Variant(ObjectRef{});
}

// (33) inKey -> retStatus: 0 whatever happened.
void ReleaseObject(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = Variant(int32_t{0});
}

// (34) inWhich -> retCount: an empty pool.
void PoolCount(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = Variant(int32_t{0});
}

// (35) inGroup, inPort -> retStatus. No channel can be made yet: nothing is joined.
void MultiCastStart(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = Variant(kNotStarted);
}

// (36) Leaves the group and ends the channel, if there is one.
void MultiCastStop(CLinkvane& engine, const VariantList&, VariantList&) {
  engine.StopMulticastChannel();
}

// (37) inData. The channel sends nothing yet.
void MultiCastSend(CLinkvane&, const VariantList&, VariantList&) {}

// (38) -> retResult
void DialUp(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = Variant(DialDefault() ? kTrue : kFalse);
}

// (39) -> retResult
void IsConnected(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = Variant(IsModemConnected() ? kTrue : kFalse);
}

// (40) -> retResult
void HangUp(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = Variant(HangUpAll() ? kTrue : kFalse);
}

// (41) inTarget -> retResult: -1 only when the opener reports success.
void ShellOpen(CLinkvane&, const VariantList& in, VariantList& out) {
  SizeOut(out, 1);
  out[0] = Variant(OpenWithShell(InText(in, 0)) == kShellOpened ? kTrue : kFalse);
}

// (42) inUrl -> retScheme, retHost, retPath, retExtra, retUser, retPassword, retPort,
// retResult.
void CrackUrl(CLinkvane&, const VariantList& in, VariantList& out) {
  SizeOut(out, 8);
  std::string scheme, host, path, extra, user, password;
  int port = 0;
  const bool ok = CrackUrlParts(InText(in, 0), scheme, host, path, extra, user, password, port);
  out[0] = OutText(scheme);
  out[1] = OutText(host);
  out[2] = OutText(path);
  out[3] = OutText(extra);
  out[4] = OutText(user);
  out[5] = OutText(password);
  out[6] = Variant(int32_t{port});
  out[7] = Variant(ok ? kTrue : kFalse);
}

// (43) -> retName
void HostName(CLinkvane&, const VariantList&, VariantList& out) {
  SizeOut(out, 1);
  out[0] = OutText(LocalHostName());
}

// Early-bound clients call by position: the order is fixed.
constexpr std::array<EngineMethodEntry, 43> kMethods{{
    {"ServerStart", ServerStart},
    {"RaiseServerCallBack", RaiseServerCallBack},
    {"ServerStop", ServerStop},
    {"BusyCount", BusyCount},
    {"ClientRequest", ClientRequest},
    {"SetDirectCallBack", SetDirectCallBack},
    {"LocalAddresses", LocalAddresses},
    {"ContactAuthor", ContactAuthor},
    {"UserName", UserName},
    {"UrlEncode", UrlEncode},
    {"ReadData", ReadData},
    {"Version", Version},
    {"WriteData", WriteData},
    {"ReadHeader", ReadHeader},
    {"ServerWrite", ServerWrite},
    {"ServerRead", ServerRead},
    {"Reserved", Reserved},
    {"ServerReadHeader", ServerReadHeader},
    {"UrlDecode", UrlDecode},
    {"Base64Encode", Base64Encode},
    {"Base64Decode", Base64Decode},
    {"NewUniqueID", NewUniqueID},
    {"ServerSendFile", ServerSendFile},
    {"SetValue", SetValue},
    {"GetValue", GetValue},
    {"SetSharedCookie", SetSharedCookie},
    {"GetSharedCookie", GetSharedCookie},
    {"MD5Init", MD5Init},
    {"MD5Update", MD5Update},
    {"MD5Final", MD5Final},
    {"HexEncode", HexEncode},
    {"AcquireObject", AcquireObject},
    {"ReleaseObject", ReleaseObject},
    {"PoolCount", PoolCount},
    {"MultiCastStart", MultiCastStart},
    {"MultiCastStop", MultiCastStop},
    {"MultiCastSend", MultiCastSend},
    {"DialUp", DialUp},
    {"IsConnected", IsConnected},
    {"HangUp", HangUp},
    {"ShellOpen", ShellOpen},
    {"CrackUrl", CrackUrl},
    {"HostName", HostName},
}};

}  // namespace

std::span<const EngineMethodEntry> LinkvaneMethods() {
  return kMethods;
}

const EngineMethodEntry* FindLinkvaneMethod(std::string_view name) {
  const auto found =
      std::find_if(kMethods.begin(), kMethods.end(),
                   [&](const EngineMethodEntry& entry) { return entry.name == name; });
  return found != kMethods.end() ? &*found : nullptr;
}

}  // namespace netvane
