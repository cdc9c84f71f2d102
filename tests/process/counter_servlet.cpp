// "Test.Counter": an in-process class with state for the engine's object pool, built
// against the public servlet header. A client reaches it by name through
// org.netvane.Dispatch1 once the pool lends it. As a web server's servlet it borrows
// another Test.Counter from the pool on each request and adds 5 to it, so requests on
// different connections share one count.
#include <string>
#include <string_view>
#include <vector>

#include "netvane/servlet.h"

namespace {

using netvane::servlet::Engine;
using netvane::servlet::Value;

class Counter final : public netvane::servlet::Servlet {
 public:
  // Adds connId; hands the count back in `flags` and `header` (by-reference arguments).
  // As a web server's servlet (an engine is handed over) it answers every request as is.
  int32_t ServerInit(Value& /*peer*/, Value& header, int32_t connId, Engine* engine,
                     int32_t& flags) override {
    if (engine != nullptr) return 1;
    count_ += connId;
    flags = count_;
    header = "count " + std::to_string(count_);
    return count_;
  }
  // One more each call.
  int32_t ServerJIT(int32_t /*connId*/, int32_t /*rwMode*/) override { return ++count_; }
  // Answers "count N" after adding 5 to a pooled counter.
  int32_t ServerSwitch(Value&, Value& header, int32_t, int32_t connId, Engine* engine, int32_t&,
                       int32_t&) override {
    const std::string key = engine->AcquireObject("Test.Counter");
    std::vector<Value> args{int32_t{5}};
    Value result;
    if (key.empty() || !engine->InvokeObject(key, "Add", args, &result)) return 0;
    engine->ReleaseObject(key);
    const int32_t* count = std::get_if<int32_t>(&args[0]);
    const std::string body = "count " + std::to_string(count != nullptr ? *count : -1) +
                             (result == Value(int32_t{1}) ? " added" : " not added");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size());
    header = netvane::servlet::ByteArray(head.begin(), head.end());
    engine->ServerWrite(connId, netvane::servlet::ByteArray(body.begin(), body.end()));
    return 1;
  }
  // "Add"(by reference n): adds n, hands the count back in n; the result is 1.
  bool Invoke(std::string_view member, std::vector<Value>& args, Value& result) override {
    if (member != "Add" || args.size() != 1 || !std::holds_alternative<int32_t>(args[0]))
      return false;
    count_ += std::get<int32_t>(args[0]);
    args[0] = count_;
    result = int32_t{1};
    return true;
  }

 private:
  int32_t count_ = 0;
};

}  // namespace

NETVANE_SERVLET_ENTRY(settings) {
  return new Counter();
}
