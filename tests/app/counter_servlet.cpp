// "Test.Counter": an in-process class with state for the engine's object pool, built
// against the public servlet header. A client reaches it by name through
// org.netvane.Dispatch1 once the pool lends it.
#include <string>

#include "netvane/servlet.h"

namespace {

using netvane::servlet::Engine;
using netvane::servlet::Value;

class Counter final : public netvane::servlet::Servlet {
 public:
  // Adds connId; hands the count back in `flags` and `header` (by-reference arguments).
  int32_t ServerInit(Value& /*peer*/, Value& header, int32_t connId, Engine* /*engine*/,
                     int32_t& flags) override {
    count_ += connId;
    flags = count_;
    header = "count " + std::to_string(count_);
    return count_;
  }
  // One more each call.
  int32_t ServerJIT(int32_t /*connId*/, int32_t /*rwMode*/) override { return ++count_; }
  int32_t ServerSwitch(Value&, Value&, int32_t, int32_t, Engine*, int32_t&, int32_t&) override {
    return 0;
  }

 private:
  int32_t count_ = 0;
};

}  // namespace

NETVANE_SERVLET_ENTRY(settings) {
  return new Counter();
}
