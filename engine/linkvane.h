// CLinkvane: the engine object behind one Linkvane client object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "automation/variant.h"
#include "codec/md5.h"
#include "cookies/cookie_directory.h"
#include "engine/components.h"
#include "engine/event_delivery.h"
#include "engine/object_pool.h"
#include "engine/value_store.h"
#include "interfaces/linkvane1.h"
#include "interfaces/stream1.h"
#include "loop/clock.h"
#include "loop/main_thread.h"
#include "tls/tls_context.h"

namespace netvane {

class CNotifyWindow;

/// Asked to show a warning to the person at the machine (the application shows a
/// message box; the engine itself shows nothing).
using WarningHook = std::function<void(std::string_view message)>;

/// Asked when the desktop session wants to end while the engine is busy; the
/// application shows it as a Yes/No box: Yes lets the session end, No keeps it.
/// Line breaks are CR LF; the text ends with a question mark and one space.
inline constexpr std::string_view kBusyAtShutdownPrompt =
    "Windows is shutting down...\r\n"
    "The Netvane Server is still BUSY!...\r\n"
    "\r\n"
    "If this happens often... please contact the programmer that gave you the Web Serving "
    "Application.\r\n"
    "\r\n"
    "YES... will force Netvane to shut down... it may cause exceptions... and loss of data to "
    "clients using Netvane.\r\n"
    "NO... will stop the operating system from shutting down.\r\n"
    "\r\n"
    "Yes (kill) Or No (wait)? ";

/// The engine's answer when the session asks whether it may end.
enum class EndSessionAnswer {
  Allow,    // nothing busy: the session may end without a question
  AskUser,  // work is busy: ask with kBusyAtShutdownPrompt, Yes allows, No refuses
};

/// What an engine object is built with; everything but mainThread may be left null.
struct EngineSetup {
  MainThread* mainThread = nullptr;        // required; must outlive the engine
  const Clock* clock = nullptr;            // the system clock when null
  ComponentFactory* components = nullptr;  // NoComponents() when null
  EventDelivery* events = nullptr;         // events go nowhere when null
  WarningHook warn;                        // the socket start-up failure goes here
};

/// The engine object of one client: owns its web server, HTTP client table,
/// multicast channel and notification window, holds the client's direct callback
/// and fires its events. Implements the 43 methods of org.netvane.Linkvane1
/// (engine/linkvane_methods.cpp), which the bus and servlets reach by name through
/// Linkvane1Adaptor(). Lives on the main thread; worker threads only read
/// AcceptingWork() and post to NotifyWindowHandle().
class CLinkvane final : public Linkvane1Interface, public Stream1Interface {
 public:
  explicit CLinkvane(EngineSetup setup);
  ~CLinkvane() override;
  CLinkvane(const CLinkvane&) = delete;
  CLinkvane& operator=(const CLinkvane&) = delete;

  /// False when the socket library could not be started: the object then has no
  /// components and no notification window, and every transport operation fails.
  bool IsUsable() const { return usable_; }

  /// Web server connections plus occupied client instances; a missing component counts 0.
  int BusyCountValue();
  /// The periodic work of every housekeeping tick, including the stop sequence.
  void Housekeeping();
  /// The busy-at-shutdown check.
  EndSessionAnswer QueryEndSession();

  /// Any thread: whether new client requests and server connections are admitted.
  bool AcceptingWork() const { return acceptingWork_.load(std::memory_order_acquire); }
  /// Set by a successful server start; cleared by the stop request.
  void SetAcceptingWork(bool accepting);
  /// The stop request: accepting work = 0 and nothing else; housekeeping finishes the stop.
  void RequestStop() { SetAcceptingWork(false); }
  /// Whether the web server's listening socket is open (set by the server start).
  bool ServerRunning() const { return serverRunning_; }
  void SetServerRunning(bool running) { serverRunning_ = running; }

  // Fire operations: build the arguments and hand the event over once.
  /// InstStatus(index + 1, status); index -1 reports instance 0.
  void FireInstStatus(int index, int status);
  /// ClientResponse of client instance `index`, or of the multicast channel for index < 0;
  /// nothing when that component does not exist.
  void FireClientResponse(int index);
  /// ClientJIT(index + 1, rwMode).
  void FireClientJIT(int index, int rwMode);
  /// ServerCallBack with the three values passed through unchanged.
  void FireServerCallBack(int connId, int code, const Variant& data);

  /// The direct callback object, called by name after the sinks; none clears it.
  void SetDirectCallBackRef(ObjectRef object) { directCallBack_ = std::move(object); }
  const ObjectRef& DirectCallBackRef() const { return directCallBack_; }

  /// Where workers post the engine's notifications; null while unusable.
  NotifyHandle NotifyWindowHandle() const { return notifyHandle_; }
  MainThread& MainThreadRef() const { return mainThread_; }
  const Clock& ClockRef() const { return clock_; }

  WebServerPart* WebServer() const { return webServer_.get(); }
  ClientTablePart* ClientTable() const { return clientTable_.get(); }
  MulticastPart* MulticastChannel() const { return multicast_.get(); }
  /// The object pool; it makes in-process classes until the process gives it an
  /// ObjectMaker that reaches the bus (ObjectPool::SetMaker).
  ObjectPool& Pool() { return pool_; }
  /// A servlet's calls on the pool (main thread). AcquireObject(s progId, i lifetime) ->
  /// the key, empty when nothing could be made; the servlet borrows by key.
  /// InvokeObject(s key, s member, args...) -> the result, then the args as the call left
  /// them. False for arguments that do not fit, an unknown key or a failed call.
  bool ServletAcquireObject(const VariantList& in, VariantList& out);
  bool ServletInvokeObject(const VariantList& in, VariantList& out);
  /// Stores a new multicast channel; false (and the channel disposed) when the
  /// engine already has one or is unusable.
  bool SetMulticastChannel(PartPtr<MulticastPart> channel);
  /// Leaves and disposes of the multicast channel, if any.
  void StopMulticastChannel();

  // ---- The methods of org.netvane.Stream1 (engine/linkvane_methods.cpp): the HTTP
  // client's requests beyond Linkvane1. A refusal throws RefusedCall (the bus answers
  // InvalidArgs) and changes nothing.

  /// Client instance inInstID's response body goes to inFile from now on. The descriptor
  /// is lent for the call; the instance keeps one of its own.
  void ReceiveBodyTo(int32_t inInstID, int inFile) override;
  /// Client instance inInstID's request body comes from inFile from now on.
  void SendBodyFrom(int32_t inInstID, int inFile) override;
  /// Ends the instance's request now with the final event of a failed response.
  void Cancel(int32_t inInstID) override;
  /// Deadlines of the instance's requests in milliseconds, 0 for the default.
  void SetLimits(int32_t inInstID, int32_t inConnectMs, int32_t inIdleMs,
                 int32_t inTotalMs) override;
  /// Why the instance's last request failed; "" after a complete one.
  std::string LastError(int32_t inInstID) override;

  // ---- The engine's methods of org.netvane.Secure1 (engine/linkvane_methods.cpp)

  /// Adds the authorities of a PEM file to those HTTPS requests trust; "" when added,
  /// otherwise why not (and nothing changed).
  std::string SetTrust(const std::string& inCaFile);
  /// ServerStart serving HTTPS with the chain and key files: 3 listening, or 0 with the
  /// reason in LastServerError.
  int32_t ServerStartTls(const std::string& inServlet, int32_t inPort,
                         const std::string& inCertChainFile, const std::string& inKeyFile);
  /// Why the last ServerStart or ServerStartTls gave 0; "" after one that worked.
  std::string LastServerError() const { return lastServerError_; }

  // ---- The methods of org.netvane.Linkvane1, in interface order (engine/linkvane_methods.cpp).
  // None throws for a bad argument or reports an error: outcomes travel in the results
  // and in events. Strings are the engine's narrow strings; the adaptor converts them.
  int32_t ServerStart(const std::string& inProgID, int32_t inPort) override;
  void RaiseServerCallBack(int32_t inConnID, int32_t inCode, const Variant& inData) override;
  void ServerStop() override;
  int32_t BusyCount() override;
  int32_t ClientRequest(const std::string& inHost, int32_t inPort, const Variant& inHeader,
                        const Variant& inBody, int32_t inReserved, int32_t inKeepAlive) override;
  void SetDirectCallBack(const ObjectRef& inObject) override;
  std::string LocalAddresses() override;
  void ContactAuthor() override;
  std::string UserName() override;
  std::string UrlEncode(const std::string& inText) override;
  ReadDataResult ReadData(int32_t inInstID, int32_t inMaxBytes) override;
  std::string Version() override;
  int32_t WriteData(int32_t inInstID, const Variant& inData) override;
  std::string ReadHeader(int32_t inInstID) override;
  int32_t ServerWrite(int32_t inConnID, const Variant& inData) override;
  ServerReadResult ServerRead(int32_t inConnID, int32_t inMaxBytes) override;
  void Reserved(int32_t inValue) override;
  std::string ServerReadHeader(int32_t inConnID) override;
  std::string UrlDecode(const std::string& inText) override;
  std::string Base64Encode(const Variant& inData, int32_t inAlphabet) override;
  Variant Base64Decode(const std::string& inText) override;
  std::string NewUniqueID() override;
  int32_t ServerSendFile(int32_t inConnID, const std::string& inPath, int32_t inOffset,
                         int32_t inLength, int32_t inFlags) override;
  void SetValue(const std::string& inName, const Variant& inValue, int32_t inLifetime) override;
  Variant GetValue(const std::string& inName) override;
  void SetSharedCookie(const std::string& inName, const Variant& inData,
                       int32_t inLifetime) override;
  Variant GetSharedCookie(const std::string& inName, int32_t inLifetime) override;
  void MD5Init() override;
  void MD5Update(const Variant& inData) override;
  Variant MD5Final() override;
  std::string HexEncode(const Variant& inData) override;
  AcquireObjectResult AcquireObject(const std::string& inProgID) override;
  int32_t ReleaseObject(const std::string& inKey) override;
  int32_t PoolCount(int32_t inWhich) override;
  int32_t MultiCastStart(const std::string& inGroup, int32_t inPort) override;
  void MultiCastStop() override;
  void MultiCastSend(const Variant& inData) override;
  int32_t DialUp() override;
  int32_t IsConnected() override;
  int32_t HangUp() override;
  int32_t ShellOpen(const std::string& inTarget) override;
  CrackUrlResult CrackUrl(const std::string& inUrl) override;
  std::string HostName() override;

 private:
  /// ServerStart and ServerStartTls: plain HTTP when tls is null.
  int32_t StartServer(const std::string& progId, int32_t port,
                      std::shared_ptr<const TlsServerContext> tls);
  void Deliver(EventId id, const VariantList& args);

  MainThread& mainThread_;
  const Clock& clock_;
  EventDelivery* events_;
  WarningHook warn_;
  ComponentFactory* components_;  // makes the multicast channel at each start
  CookieDirectory cookies_;       // the shared cookies and file regions this engine holds
  bool usable_ = false;
  std::string lastServerError_;  // why the last server start gave 0
  bool socketsStarted_ = false;

  // In the order of construction; the destructor tears down in its own order.
  ValueStore values_;
  ObjectPool pool_;
  ObjectRef directCallBack_;
  // The running digest of MD5Init, MD5Update and MD5Final, shared by every caller of this
  // object. All zeros until the first MD5Init, the same state MD5Final leaves.
  Md5Context md5_{};
  std::atomic<bool> acceptingWork_{false};
  bool serverRunning_ = false;
  std::unique_ptr<CNotifyWindow> notifyWindow_;
  NotifyHandle notifyHandle_;
  PartPtr<WebServerPart> webServer_;
  PartPtr<ClientTablePart> clientTable_;
  PartPtr<MulticastPart> multicast_;
};

}  // namespace netvane
