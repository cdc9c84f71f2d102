// Netvane servlets: everything a servlet author needs, in one header.
//
// A servlet answers the requests of one connection of a Netvane web server. The
// engine loads the servlet's shared library when a connection starts, calls its
// entry function (NETVANE_SERVLET_ENTRY) to make one object for that connection and
// calls the object's three methods on the connection's own thread. The servlet
// moves bytes through the engine reference it is handed; every call on that
// reference runs on the engine's main thread and waits for its result.
//
// Register the class with a class file named after its ProgID in
// $XDG_DATA_HOME/netvane/classes/ (see docs/servlets.md):
//   kind=plugin
//   library=/absolute/path/libmyservlet.so
//   entry=NetvaneCreateServlet
//   AnySetting=its value          (handed to the entry function)
//
// This header is self-contained: it needs only the C++20 standard library.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace netvane::servlet {

using ByteArray = std::vector<uint8_t>;

/// A value crossing the servlet interface: nothing, a long, a string or a byte array.
/// `ioHeader` arrives as a byte array; setting it to anything else sends no head.
using Value = std::variant<std::monostate, int32_t, std::string, ByteArray>;

/// The key=value settings of the servlet's class file (kind, library and entry included).
using Settings = std::map<std::string, std::string>;

/// ServerSendFile modes.
inline constexpr int32_t kSendFileDirect = 1;  ///< queue the slice [offset, offset + length)
inline constexpr int32_t kSendFileShared = 2;  ///< the same through the shared cache
inline constexpr int32_t kSendFileSize = 4;    ///< the file's size; nothing queued

/// The engine's methods, called by name from the servlet's connection thread.
/// Each call is carried to the engine's main thread and waits for it. The pointer a
/// servlet is handed stays valid for the servlet object's whole life, so ServerJIT
/// (which is handed none) may use the one ServerInit received.
class Engine {
 public:
  /// Calls the engine method `method` with its in values; its out values are stored
  /// in `out` in order. False when there is no such method or the engine is ending.
  virtual bool Call(std::string_view method, const std::vector<Value>& in,
                    std::vector<Value>& out) = 0;

  /// Takes up to maxBytes request-body bytes of connection connId.
  ByteArray ServerRead(int32_t connId, int32_t maxBytes) {
    std::vector<Value> out;
    if (!Call("ServerRead", {connId, maxBytes}, out) || out.empty()) return {};
    if (auto* bytes = std::get_if<ByteArray>(&out[0])) return std::move(*bytes);
    return {};
  }
  /// Queues response-body bytes; returns the number queued.
  int32_t ServerWrite(int32_t connId, ByteArray data) {
    return CallLong("ServerWrite", {connId, std::move(data)});
  }
  /// The request head (the text before the blank line).
  std::string ServerReadHeader(int32_t connId) {
    std::vector<Value> out;
    if (!Call("ServerReadHeader", {connId}, out) || out.empty()) return {};
    if (auto* text = std::get_if<std::string>(&out[0])) return std::move(*text);
    return {};
  }
  /// Mode kSendFileSize: the file's size. kSendFileDirect: queues up to length bytes
  /// from offset and returns their number (0 at or past the end).
  int32_t ServerSendFile(int32_t connId, const std::string& path, int32_t offset, int32_t length,
                         int32_t mode) {
    return CallLong("ServerSendFile", {connId, path, offset, length, mode});
  }
  /// Fires the ServerCallBack event to the engine's clients.
  void RaiseServerCallBack(int32_t connId, int32_t code, Value data) {
    std::vector<Value> out;
    Call("RaiseServerCallBack", {connId, code, std::move(data)}, out);
  }

  /// Borrows an object of the class registered as progId from the engine's object pool
  /// (an idle one of that class, or a new one) and returns its key; empty when no object
  /// could be made. The pool drops an object `lifetime` seconds after its release (0 =
  /// never); other servlets of the engine share the objects it keeps.
  std::string AcquireObject(const std::string& progId, int32_t lifetime = 59) {
    std::vector<Value> out;
    if (!Call("AcquireObject", {progId, lifetime}, out) || out.empty()) return {};
    if (auto* key = std::get_if<std::string>(&out[0])) return std::move(*key);
    return {};
  }
  /// Calls `member` of the pooled object of `key` by name, on the engine's main thread.
  /// `args` are by reference: they come back as the call left them (a class on the bus
  /// appends its further out values). The member's result goes to `result` when given.
  /// False when no object has this key, or it has no such member for these arguments.
  bool InvokeObject(const std::string& key, std::string_view member, std::vector<Value>& args,
                    Value* result = nullptr) {
    std::vector<Value> in{key, std::string(member)};
    in.insert(in.end(), args.begin(), args.end());
    std::vector<Value> out;
    if (!Call("InvokeObject", in, out) || out.empty()) return false;
    if (result != nullptr) *result = std::move(out[0]);
    args.assign(std::make_move_iterator(out.begin() + 1), std::make_move_iterator(out.end()));
    return true;
  }
  /// Gives the object of `key` back to the pool (idle from now).
  void ReleaseObject(const std::string& key) {
    std::vector<Value> out;
    Call("ReleaseObject", {key}, out);
  }

 protected:
  ~Engine() = default;

 private:
  int32_t CallLong(std::string_view method, std::vector<Value> in) {
    std::vector<Value> out;
    if (!Call(method, in, out) || out.empty()) return 0;
    const int32_t* value = std::get_if<int32_t>(&out[0]);
    return value != nullptr ? *value : 0;
  }
};

/// One servlet object per connection, made when the connection's first request head is
/// whole, called and destroyed on the connection's thread. Results are longs; `ServerSwitch`
/// returning 0 answers the request with a fixed "500 Internal Server Error" reply. ServerInit's
/// flag bit 1: answer on the head alone (see ServerInit).
inline constexpr int32_t kAnswerAtOnce = 2;

class Servlet {
 public:
  virtual ~Servlet() = default;

  /// The request head is complete. peer: "a.b.c.d:port"; header: the head bytes.
  /// Set bit 0 of flags to send the body with chunked transfer coding (each
  /// ServerWrite one chunk; announce it in your head). Set bit 1 (kAnswerAtOnce) to
  /// answer on the head alone, for a request refused on its head (413, 400): ServerSwitch
  /// follows at once, no body byte can be read, and the connection closes after the answer.
  virtual int32_t ServerInit(Value& peer, Value& header, int32_t connId, Engine* engine,
                             int32_t& flags) = 0;
  /// rwMode 0: request bytes arrived (take them with ServerRead). rwMode 1: the sender
  /// has room; queue more body bytes with ServerWrite or ServerSendFile.
  virtual int32_t ServerJIT(int32_t connId, int32_t rwMode) = 0;
  /// The whole request has arrived. Replace header with the response head (status line
  /// and fields; the engine ends it with a blank line). keepAlive > 0 keeps the connection
  /// open after the response for that many idle seconds.
  virtual int32_t ServerSwitch(Value& peer, Value& header, int32_t contentLength, int32_t connId,
                               Engine* engine, int32_t& reserved, int32_t& keepAlive) = 0;

  /// Any other member, called by name while an object of this class is lent from an
  /// engine's object pool (Engine::InvokeObject from a servlet, org.netvane.Dispatch1.Invoke
  /// from the engine's client), always on the engine's main thread. `args` are by
  /// reference; set `result` to the member's result. Return false for a member the class
  /// does not have or arguments that do not fit it (the caller sees a failed call).
  virtual bool Invoke(std::string_view member, std::vector<Value>& args, Value& result) {
    (void)member;
    (void)args;
    (void)result;
    return false;
  }
};

/// The entry function a servlet library exports with C linkage under the name its
/// class file gives (NetvaneCreateServlet by convention). Returns a new object, owned
/// by the engine and deleted through its virtual destructor, or null.
using CreateServletFunction = Servlet* (*)(const Settings& settings);

}  // namespace netvane::servlet

/// Declares the conventional entry function:
///   NETVANE_SERVLET_ENTRY(settings) { return new MyServlet(settings); }
#define NETVANE_SERVLET_ENTRY(settings)                                        \
  extern "C" __attribute__((visibility("default"))) netvane::servlet::Servlet* \
  NetvaneCreateServlet([[maybe_unused]] const netvane::servlet::Settings& settings)
