// The C++ client library of Netvane's engine object, on sd-bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "automation/variant.h"
#include "bus/bus_connection.h"
#include "interfaces/interfaces.h"

namespace netvane {

class BusObject;

/// A call on the engine object that failed on the bus (the object has ended, access was
/// denied, the engine did not answer in time). Engine methods themselves never fail:
/// their outcomes are their out values and the events.
class BusCallError : public std::runtime_error {
 public:
  BusCallError(std::string name, const std::string& message)
      : std::runtime_error(name + ": " + message), name_(std::move(name)) {}
  /// The D-Bus error name, such as "org.freedesktop.DBus.Error.AccessDenied".
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

/// Handlers for the engine's events; each runs before the reply goes back to the engine,
/// so a handler may call the engine (ReadData in ClientJIT, say) and the engine waits.
struct LinkvaneEvents {
  std::function<void(int32_t retInstID, int32_t retStatus)> InstStatus;
  std::function<void(int32_t retConnID, int32_t retCode, const Variant& retData)> ServerCallBack;
  std::function<void(int32_t retInstID, const Variant& retHdr, int32_t retBodySize,
                     int32_t retStatus)>
      ClientResponse;
  std::function<void(int32_t retInstID, int32_t retRWmode)> ClientJIT;
};

// Out values of the methods with more than one.
struct ReadDataResult {
  Variant retData;
  int32_t retCount = 0;
};
struct ServerReadResult {
  Variant retData;
  int32_t retCount = 0;
};
struct AcquireObjectResult {
  std::string retKey;
  ObjectRef retObject;
};
struct CrackUrlResult {
  std::string retScheme, retHost, retPath, retExtra, retUser, retPassword;
  int32_t retPort = 0;
  int32_t retResult = 0;
};

/// One engine object as seen by a client: creates it through the class factory, calls
/// its 43 methods (in parameters in, out values returned), receives its events through
/// a sink object of its own and ends it. Owns the sink; shares the connection. Every
/// member runs on the thread that drives the connection.
///
/// A method called at the loop's top level keeps the connection processed until its
/// reply arrives, so events the engine fires meanwhile reach their handlers nested in
/// the call (as RaiseServerCallBack does before it returns). A method called from inside
/// an event handler waits without processing: sd-bus does not dispatch recursively.
/// Bus failures throw BusCallError.
class LinkvaneClient {
 public:
  explicit LinkvaneClient(std::shared_ptr<BusConnection> connection);
  LinkvaneClient(const LinkvaneClient&) = delete;
  LinkvaneClient& operator=(const LinkvaneClient&) = delete;
  /// Ends the engine object if this client still holds it, without waiting.
  ~LinkvaneClient();

  /// Creates an engine object through the class factory on `busName` (which activates
  /// a new engine process) and registers this client's event sink with it.
  void Create(const std::string& busName = interfaces::kLinkvaneBusName,
              const std::string& factoryPath = interfaces::kLinkvaneFactoryPath);
  /// The engine object: its process's unique name and its path; none before Create.
  const ObjectRef& Object() const { return object_; }
  /// Ends the engine object.
  void Release();

  /// Replaces the event handlers; an empty handler ignores its event.
  void SetEvents(LinkvaneEvents events);
  /// The path of this client's event sink on its connection.
  const std::string& SinkPath() const { return sinkPath_; }

  const std::shared_ptr<BusConnection>& Connection() const { return connection_; }

  // The engine's methods, in interface order. Parameter names are those of the
  // interface; byte arrays (and any value) are Variants, so that a value of another
  // kind can be passed and is refused as the engine documents.
  int32_t ServerStart(const std::string& inProgID, int32_t inPort);
  void RaiseServerCallBack(int32_t inConnID, int32_t inCode, const Variant& inData);
  void ServerStop();
  int32_t BusyCount();
  int32_t ClientRequest(const std::string& inHost, int32_t inPort, const Variant& inHeader,
                        const Variant& inBody, int32_t inReserved, int32_t inKeepAlive);
  void SetDirectCallBack(const ObjectRef& inObject);
  std::string LocalAddresses();
  void ContactAuthor();
  std::string UserName();
  std::string UrlEncode(const std::string& inText);
  ReadDataResult ReadData(int32_t inInstID, int32_t inMaxBytes);
  std::string Version();
  int32_t WriteData(int32_t inInstID, const Variant& inData);
  std::string ReadHeader(int32_t inInstID);
  int32_t ServerWrite(int32_t inConnID, const Variant& inData);
  ServerReadResult ServerRead(int32_t inConnID, int32_t inMaxBytes);
  void Reserved(int32_t inValue);
  std::string ServerReadHeader(int32_t inConnID);
  std::string UrlDecode(const std::string& inText);
  std::string Base64Encode(const Variant& inData, int32_t inAlphabet);
  Variant Base64Decode(const std::string& inText);
  std::string NewUniqueID();
  int32_t ServerSendFile(int32_t inConnID, const std::string& inPath, int32_t inOffset,
                         int32_t inLength, int32_t inFlags);
  void SetValue(const std::string& inName, const Variant& inValue, int32_t inLifetime);
  Variant GetValue(const std::string& inName);
  void SetSharedCookie(const std::string& inName, const Variant& inData, int32_t inLifetime);
  Variant GetSharedCookie(const std::string& inName, int32_t inLifetime);
  void MD5Init();
  void MD5Update(const Variant& inData);
  Variant MD5Final();
  std::string HexEncode(const Variant& inData);
  AcquireObjectResult AcquireObject(const std::string& inProgID);
  int32_t ReleaseObject(const std::string& inKey);
  int32_t PoolCount(int32_t inWhich);
  int32_t MultiCastStart(const std::string& inGroup, int32_t inPort);
  void MultiCastStop();
  void MultiCastSend(const Variant& inData);
  int32_t DialUp();
  int32_t IsConnected();
  int32_t HangUp();
  int32_t ShellOpen(const std::string& inTarget);
  CrackUrlResult CrackUrl(const std::string& inUrl);
  std::string HostName();

  /// Calls an engine method by name with its in values in order; its out values in
  /// order. What the typed methods above are made of.
  VariantList Invoke(const std::string& member, const VariantList& inValues);

 private:
  void ExportSink();

  std::shared_ptr<BusConnection> connection_;
  ObjectRef object_;
  std::string sinkPath_;
  std::unique_ptr<BusObject> sink_;
  std::shared_ptr<LinkvaneEvents> events_;  // shared with the sink's handlers
};

}  // namespace netvane
