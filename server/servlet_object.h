// ServletObject: a servlet as its connection calls it, whatever kind of class made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "automation/dispatch.h"
#include "automation/variant.h"
#include "netvane/servlet.h"

namespace netvane {

/// The result of a servlet call that could not be made or whose result is no integer.
inline constexpr int ServletCallFailed = -1111;

/// One servlet object behind the three calls a connection makes, typed. peer and header
/// travel as the connection keeps them (byte arrays) and come back as the servlet left
/// them; the by-reference longs likewise. Each returns the servlet's long, or
/// ServletCallFailed. Made, called and destroyed on its connection's select thread.
class ServletObject {
 public:
  virtual ~ServletObject() = default;
  virtual int ServerInit(Variant& peer, Variant& header, int32_t connId, int32_t& flags) = 0;
  virtual int ServerJIT(int32_t connId, int32_t rwMode) = 0;
  virtual int ServerSwitch(Variant& peer, Variant& header, int32_t contentLength, int32_t connId,
                           int32_t& reserved, int32_t& keepAlive) = 0;
};

/// Makes the servlet of class `progId` for one connection, with `engine` as the engine
/// reference it is handed. A class registered in the process (a late-bound Dispatch) is
/// called by method name; a plugin class through its typed interface. Null when the class
/// cannot be made.
std::unique_ptr<ServletObject> CreateServletObject(std::string_view progId,
                                                   std::shared_ptr<Dispatch> engine);

/// A plugin servlet behind Dispatch, for callers by name (the engine's object pool): the
/// three servlet methods with their arguments in declared order, then any member the
/// servlet's own Invoke answers. Null for a null servlet. Which thread may call it is the
/// caller's contract (the pool: the engine's main thread).
std::shared_ptr<Dispatch> ServletAsDispatch(std::unique_ptr<servlet::Servlet> servlet);

/// Converts a late-bound servlet's result to a 32-bit integer: empty -> 0, booleans -1/0,
/// doubles in range rounded, decimal strings parsed. False when it cannot be converted.
bool ResultToInt32(const Variant& result, int32_t& value);

}  // namespace netvane
