// The kinds of servlet objects a connection calls: plugin servlets through their typed
// interface, classes registered in the process by method name; and a plugin servlet behind
// Dispatch for the engine's object pool. The engine reference a plugin servlet is handed
// (EngineBridge) converts its values at this boundary and nowhere else.
#include "server/servlet_object.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "server/class_registry.h"

namespace netvane {
namespace {

// A boolean crosses as the long -1 or 0. Types not listed here, such as doubles and objects,
// arrive as empty.
servlet::Value ToServletValue(const Variant& v) {
  if (v.IsInt32()) return v.AsInt32();
  if (v.IsBool()) return int32_t{v.AsBool() ? -1 : 0};
  if (v.IsString()) return v.AsString();
  if (v.IsByteArray()) return v.AsBytes();
  return std::monostate{};
}

// Consumes its argument, so strings and byte arrays are moved. The round trip is not exact: a
// boolean true sent through both functions returns as the long -1, and a double as empty.
Variant FromServletValue(servlet::Value&& v) {
  if (auto* i = std::get_if<int32_t>(&v)) return Variant(*i);
  if (auto* s = std::get_if<std::string>(&v)) return Variant(std::move(*s));
  if (auto* b = std::get_if<servlet::ByteArray>(&v)) return Variant(std::move(*b));
  return Variant();
}

// The engine reference as the servlet sees it: each call goes to the Dispatch the
// driver handed over, which carries it to the engine's main thread.
class EngineBridge final : public servlet::Engine {
 public:
  EngineBridge() = default;
  /// Keeps the engine object the calls go to; the servlet may use the bridge between
  /// calls (ServerJIT is handed no engine).
  void Attach(std::shared_ptr<Dispatch> engine) { engine_ = std::move(engine); }
  bool Attached() const { return engine_ != nullptr; }

  // Carries one servlet call to the engine. The engine answers by appending to the argument list,
  // and only those appended values reach the servlet; changes to the arguments it sent are not
  // handed back.
  bool Call(std::string_view method, const std::vector<servlet::Value>& in,
            std::vector<servlet::Value>& out) override {
    // Cleared before anything can fail, so a false return leaves no results of an earlier call.
    out.clear();
    if (engine_ == nullptr) return false;
    VariantList args;
    args.reserve(in.size());
    for (const servlet::Value& v : in) {
      std::visit(
          [&args](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              args.emplace_back();
            } else {
              args.emplace_back(x);
            }
          },
          v);
    }
    // Marks where the engine's additions begin: with two arguments sent and four in the list
    // afterwards, out receives args[2] and args[3].
    const size_t inCount = args.size();
    if (!engine_->Invoke(method, args, nullptr)) return false;
    for (size_t i = inCount; i < args.size(); ++i) out.push_back(ToServletValue(args[i]));
    return true;
  }

 private:
  std::shared_ptr<Dispatch> engine_;
};

// Anything but an object gives null, which detaches the bridge and makes the servlet see a null
// engine.
std::shared_ptr<Dispatch> EngineOf(const Variant& v) {
  return v.IsObject() ? v.AsObject().local : nullptr;
}

// No conversion is tried: a double 5.0 or a string "5" in a long's place makes Invoke refuse the
// call.
bool IsLong(const Variant& v) {
  return v.IsInt32();
}

// A plugin servlet behind the Dispatch interface: the three servlet methods by name,
// with their argument lists in declared order.
class ServletDispatch final : public Dispatch {
 public:
  // Takes ownership of the raw pointer, which must not be null: Invoke uses it unchecked.
  explicit ServletDispatch(servlet::Servlet* servlet) : servlet_(servlet) {}

  // Checks the argument count and the longs before touching the servlet, so a refused call leaves
  // the list as it was. By-reference arguments are written back into their own positions after the
  // servlet returns.
  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    int32_t value = 0;
    if (name == "ServerInit") {
      // Order: peer, header, connection id, engine, flags.
      if (args.size() != 5 || !IsLong(args[2]) || !IsLong(args[4])) return false;
      servlet::Value peer = ToServletValue(args[0]);
      servlet::Value header = ToServletValue(args[1]);
      int32_t flags = args[4].AsInt32();
      // Attached before the call and left attached after it, so the servlet can still reach the
      // engine during a later ServerJIT. A call that brings no engine detaches the previous one.
      engine_.Attach(EngineOf(args[3]));
      value = servlet_->ServerInit(peer, header, args[2].AsInt32(),
                                   engine_.Attached() ? &engine_ : nullptr, flags);
      args[0] = FromServletValue(std::move(peer));
      args[1] = FromServletValue(std::move(header));
      args[4] = Variant(flags);
    } else if (name == "ServerJIT") {
      if (args.size() != 2 || !IsLong(args[0]) || !IsLong(args[1])) return false;
      value = servlet_->ServerJIT(args[0].AsInt32(), args[1].AsInt32());
    } else if (name == "ServerSwitch") {
      // Order: peer, header, content length, connection id, engine, reserved, keepAlive.
      if (args.size() != 7 || !IsLong(args[2]) || !IsLong(args[3]) || !IsLong(args[5]) ||
          !IsLong(args[6]))
        return false;
      servlet::Value peer = ToServletValue(args[0]);
      servlet::Value header = ToServletValue(args[1]);
      int32_t reserved = args[5].AsInt32();
      int32_t keepAlive = args[6].AsInt32();
      engine_.Attach(EngineOf(args[4]));
      value = servlet_->ServerSwitch(peer, header, args[2].AsInt32(), args[3].AsInt32(),
                                     engine_.Attached() ? &engine_ : nullptr, reserved, keepAlive);
      args[0] = FromServletValue(std::move(peer));
      args[1] = FromServletValue(std::move(header));
      args[5] = Variant(reserved);
      args[6] = Variant(keepAlive);
    } else {
      // Reached by unknown names only; a servlet method with wrong arguments has already returned
      // false.
      return InvokeOther(name, args, result);
    }
    if (result != nullptr) *result = Variant(value);
    return true;
  }

 private:
  // Any other member goes to the class's own Invoke (a lent object's members).
  bool InvokeOther(std::string_view name, VariantList& args, Variant* result) {
    std::vector<servlet::Value> values;
    values.reserve(args.size());
    for (const Variant& v : args) values.push_back(ToServletValue(v));
    servlet::Value value;
    if (!servlet_->Invoke(name, values, value)) return false;
    // The list is rebuilt from what the servlet left, so it may change length. Even untouched
    // arguments have been through both conversions. When the servlet refuses the call, the list
    // stays as it was.
    args.clear();
    for (servlet::Value& v : values) args.push_back(FromServletValue(std::move(v)));
    if (result != nullptr) *result = FromServletValue(std::move(value));
    return true;
  }

  EngineBridge engine_;  // declared first: outlives the servlet, which may hold it
  std::unique_ptr<servlet::Servlet> servlet_;
};

// A plugin servlet, called through its typed interface.
class PluginServlet final : public ServletObject {
 public:
  PluginServlet(std::unique_ptr<servlet::Servlet> servlet, std::shared_ptr<Dispatch> engine)
      : servlet_(std::move(servlet)) {
    // Attached once for the servlet's whole life, unlike ServletDispatch, which takes the engine
    // from each call's arguments.
    engine_.Attach(std::move(engine));
  }
  ~PluginServlet() override { servlet_.reset(); }  // before the bridge it may hold

  int ServerInit(Variant& peer, Variant& header, int32_t connId, int32_t& flags) override {
    // The servlet works on converted values, and peer and header are replaced only after it
    // returns, so an exception leaves both as they were. The flags go in by reference and may have
    // changed by then.
    servlet::Value p = ToServletValue(peer);
    servlet::Value h = ToServletValue(header);
    const int32_t result = servlet_->ServerInit(p, h, connId, Engine(), flags);
    peer = FromServletValue(std::move(p));
    header = FromServletValue(std::move(h));
    return result;
  }
  int ServerJIT(int32_t connId, int32_t rwMode) override {
    return servlet_->ServerJIT(connId, rwMode);
  }
  int ServerSwitch(Variant& peer, Variant& header, int32_t contentLength, int32_t connId,
                   int32_t& reserved, int32_t& keepAlive) override {
    servlet::Value p = ToServletValue(peer);
    servlet::Value h = ToServletValue(header);
    const int32_t result =
        servlet_->ServerSwitch(p, h, contentLength, connId, Engine(), reserved, keepAlive);
    peer = FromServletValue(std::move(p));
    header = FromServletValue(std::move(h));
    return result;
  }

 private:
  // Gives the servlet a null pointer when there is no engine, not a bridge whose calls would all
  // fail.
  servlet::Engine* Engine() { return engine_.Attached() ? &engine_ : nullptr; }

  EngineBridge engine_;  // declared first: outlives the servlet, which may hold it
  std::unique_ptr<servlet::Servlet> servlet_;
};

// A class registered in the process: a late-bound object called by method name, its
// arguments in declared order and its result converted.
class LateBoundServlet final : public ServletObject {
 public:
  LateBoundServlet(std::shared_ptr<Dispatch> servlet, std::shared_ptr<Dispatch> engine)
      : servlet_(std::move(servlet)), engine_(std::move(engine)) {}
  ~LateBoundServlet() override { servlet_.reset(); }  // before the engine reference

  int ServerInit(Variant& peer, Variant& header, int32_t connId, int32_t& flags) override {
    // Peer and header are moved in to spare copying their bytes, so they must be moved back below,
    // even when Call reports failure.
    VariantList args{std::move(peer), std::move(header), Variant(connId), EngineArgument(),
                     Variant(flags)};
    const int result = Call("ServerInit", args);
    peer = std::move(args[0]);
    header = std::move(args[1]);
    // If the servlet left something other than a long here, the caller's value stands.
    if (args[4].IsInt32()) flags = args[4].AsInt32();
    return result;
  }
  int ServerJIT(int32_t connId, int32_t rwMode) override {
    VariantList args{Variant(connId), Variant(rwMode)};
    return Call("ServerJIT", args);
  }
  int ServerSwitch(Variant& peer, Variant& header, int32_t contentLength, int32_t connId,
                   int32_t& reserved, int32_t& keepAlive) override {
    // The positions match those ServletDispatch unpacks; the indexes read back below depend on
    // them.
    VariantList args{std::move(peer),  std::move(header), Variant(contentLength), Variant(connId),
                     EngineArgument(), Variant(reserved), Variant(keepAlive)};
    const int result = Call("ServerSwitch", args);
    peer = std::move(args[0]);
    header = std::move(args[1]);
    if (args[5].IsInt32()) reserved = args[5].AsInt32();
    if (args[6].IsInt32()) keepAlive = args[6].AsInt32();
    return result;
  }

 private:
  // A refused call and a result that is no integer both give ServletCallFailed, and a servlet that
  // itself returns -1111 looks the same to the caller.
  int Call(std::string_view name, VariantList& args) {
    Variant result;
    int32_t value = 0;
    if (!servlet_->Invoke(name, args, &result)) return ServletCallFailed;
    if (!ResultToInt32(result, value)) return ServletCallFailed;
    return value;
  }
  // Without an engine this is still an object value, only with a null reference inside, so the
  // argument's type does not vary.
  Variant EngineArgument() const {
    ObjectRef ref;
    ref.local = engine_;
    return Variant(std::move(ref));
  }

  std::shared_ptr<Dispatch> servlet_;
  std::shared_ptr<Dispatch> engine_;
};

}  // namespace

// The value is meaningful only when this returns true: for "12x" the parser stores 12 before the
// trailing letter makes the result false.
bool ResultToInt32(const Variant& result, int32_t& value) {
  switch (result.type()) {
    case Variant::Type::Empty:
      value = 0;
      return true;
    case Variant::Type::Int32:
      value = result.AsInt32();
      return true;
    case Variant::Type::Bool:
      value = result.AsBool() ? -1 : 0;
      return true;
    case Variant::Type::Double: {
      // Rounds by the current floating-point mode, by default halves to even: 2.5 gives 2 and 3.5
      // gives 4.
      const double d = std::nearbyint(result.AsDouble());
      // Tested before the cast, which is undefined outside the range. Written as a negation so
      // that NaN, which fails every comparison, is refused too.
      if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
      value = static_cast<int32_t>(d);
      return true;
    }
    case Variant::Type::String: {
      const std::string& s = result.AsString();
      size_t begin = s.find_first_not_of(' ');
      size_t end = s.find_last_not_of(' ');
      // Covers the empty string and one of spaces only; tabs are not trimmed and make the parse
      // fail.
      if (begin == std::string::npos) return false;
      const char* first = s.data() + begin;
      const char* last = s.data() + end + 1;
      auto [ptr, ec] = std::from_chars(first, last, value);
      // The whole trimmed text must be one number in range: " 42 " gives 42, while "4 2", "+5" and
      // "2147483648" are refused.
      return ec == std::errc() && ptr == last;
    }
    default:
      return false;
  }
}

std::unique_ptr<ServletObject> CreateServletObject(std::string_view progId,
                                                   std::shared_ptr<Dispatch> engine) {
  if (InProcessFactory factory = RegisteredClass(progId)) {
    std::shared_ptr<Dispatch> object = factory();
    // A registered factory that makes nothing ends the attempt; a class file of the same ProgID is
    // not used in its place.
    if (object == nullptr) return nullptr;
    return std::make_unique<LateBoundServlet>(std::move(object), std::move(engine));
  }
  ClassEntry entry;
  // A class file of another kind is found but gives no servlet here.
  if (!FindClass(progId, entry) || entry.kind != "plugin") return nullptr;
  std::unique_ptr<servlet::Servlet> servlet = CreatePluginServlet(entry);
  if (servlet == nullptr) return nullptr;
  return std::make_unique<PluginServlet>(std::move(servlet), std::move(engine));
}

std::shared_ptr<Dispatch> ServletAsDispatch(std::unique_ptr<servlet::Servlet> servlet) {
  if (servlet == nullptr) return nullptr;
  // Ownership passes to the new object, which deletes the servlet when its last reference goes.
  return std::make_shared<ServletDispatch>(servlet.release());
}

}  // namespace netvane
