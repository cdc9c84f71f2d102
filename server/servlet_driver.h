// CServletDriver: how one web-server connection thread makes and calls its servlet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "automation/dispatch.h"
#include "automation/variant.h"
#include "server/servlet_object.h"

namespace netvane {

/// Owns one servlet object and the engine reference handed to it, and calls the servlet's
/// three methods by their names; a call that throws, or any call without a servlet, gives
/// ServletCallFailed. Made, used and destroyed on its connection's select thread only.
class CServletDriver {
 public:
  CServletDriver() = default;
  CServletDriver(const CServletDriver&) = delete;
  CServletDriver& operator=(const CServletDriver&) = delete;

  /// Makes the servlet of class `progId` on this thread and hands it `engine` for its
  /// calls. False (and every later call failing) when the class cannot be made.
  bool CreateServlet(const std::string& progId, std::shared_ptr<Dispatch> engine);
  bool HasServlet() const { return servlet_ != nullptr; }

  /// The request head is complete; peer, header and flags by reference.
  int ServerInit(Variant& peer, Variant& header, int32_t connId, int32_t& flags);
  /// rwMode 0: request bytes arrived; 1: the sender has room.
  int ServerJIT(int32_t connId, int32_t rwMode);
  /// The whole request arrived; peer, header, reserved and keepAlive by reference.
  int ServerSwitch(Variant& peer, Variant& header, int32_t contentLength, int32_t connId,
                   int32_t& reserved, int32_t& keepAlive);

 private:
  template <class Call>
  int Guarded(Call&& call);

  std::unique_ptr<ServletObject> servlet_;
};

}  // namespace netvane
