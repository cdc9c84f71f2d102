/*
 * Makes one servlet and sends its three calls through Guarded, which turns a missing servlet or
 * any exception into ServletCallFailed. CreateServlet must succeed first; until then the calls
 * return that code without reaching a servlet.
 */
#include "server/servlet_driver.h"

#include <utility>

namespace netvane {

bool CServletDriver::CreateServlet(const std::string& progId, std::shared_ptr<Dispatch> engine) {
  try {
    servlet_ = CreateServletObject(progId, std::move(engine));
  } catch (...) {
    // The assignment did not happen if creation threw, so a servlet from an earlier call would
    // otherwise stay in use.
    servlet_.reset();
  }
  return servlet_ != nullptr;
}

template <class Call>
int CServletDriver::Guarded(Call&& call) {
  if (!servlet_) return ServletCallFailed;
  try {
    return call(*servlet_);
  } catch (...) {
    return ServletCallFailed;  // a throwing servlet fails its call, not its connection
  }
}

int CServletDriver::ServerInit(Variant& peer, Variant& header, int32_t connId, int32_t& flags) {
  return Guarded([&](ServletObject& s) { return s.ServerInit(peer, header, connId, flags); });
}

int CServletDriver::ServerJIT(int32_t connId, int32_t rwMode) {
  return Guarded([&](ServletObject& s) { return s.ServerJIT(connId, rwMode); });
}

int CServletDriver::ServerSwitch(Variant& peer, Variant& header, int32_t contentLength,
                                 int32_t connId, int32_t& reserved, int32_t& keepAlive) {
  return Guarded([&](ServletObject& s) {
    return s.ServerSwitch(peer, header, contentLength, connId, reserved, keepAlive);
  });
}

}  // namespace netvane
