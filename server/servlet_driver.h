// CServletDriver: how one web-server connection thread makes and calls its servlet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "automation/dispatch.h"
#include "automation/variant.h"

namespace netvane {

/// The result of a servlet call that could not be made or whose result is no integer.
inline constexpr int ServletCallFailed = -1111;

/// Owns one servlet object and the engine reference handed to it. Made, used and
/// destroyed on its connection's select thread only.
class CServletDriver {
 public:
  CServletDriver() = default;
  ~CServletDriver();
  CServletDriver(const CServletDriver&) = delete;
  CServletDriver& operator=(const CServletDriver&) = delete;

  /// Makes the servlet of class `progId` on this thread and keeps `engine` for the
  /// calls. False (and every later call failing) when the class cannot be made.
  bool CreateServlet(const std::string& progId, std::shared_ptr<Dispatch> engine);
  bool HasServlet() const { return servlet_ != nullptr; }

  /// ServerJIT shape: (a, b).
  int Call2(std::string_view name, int32_t a, int32_t b);
  /// ServerInit shape: (p, h, id, engine, f); p, h and f by reference.
  int Call5(std::string_view name, Variant& p, Variant& h, int32_t id, int32_t& f);
  /// ServerSwitch shape: (p, h, n, id, engine, r, k); p, h, r and k by reference.
  int Call7(std::string_view name, Variant& p, Variant& h, int32_t n, int32_t id, int32_t& r,
            int32_t& k);

 private:
  int Call(std::string_view name, VariantList& args);
  Variant EngineArgument() const;

  std::shared_ptr<Dispatch> servlet_;
  std::shared_ptr<Dispatch> engine_;
};

/// Converts a servlet's result to a 32-bit integer: empty -> 0, booleans -1/0, doubles
/// in range truncated, decimal strings parsed. False when it cannot be converted.
bool ResultToInt32(const Variant& result, int32_t& value);

}  // namespace netvane
