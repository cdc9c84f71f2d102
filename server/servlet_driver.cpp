#include "server/servlet_driver.h"

#include <charconv>
#include <cmath>

#include "server/class_registry.h"

namespace netvane {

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
      const double d = std::nearbyint(result.AsDouble());
      if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
      value = static_cast<int32_t>(d);
      return true;
    }
    case Variant::Type::String: {
      const std::string& s = result.AsString();
      size_t begin = s.find_first_not_of(' ');
      size_t end = s.find_last_not_of(' ');
      if (begin == std::string::npos) return false;
      const char* first = s.data() + begin;
      const char* last = s.data() + end + 1;
      auto [ptr, ec] = std::from_chars(first, last, value);
      return ec == std::errc() && ptr == last;
    }
    default:
      return false;
  }
}

CServletDriver::~CServletDriver() {
  // The servlet goes first: it may still hold on to nothing but what we gave it.
  servlet_.reset();
  engine_.reset();
}

bool CServletDriver::CreateServlet(const std::string& progId, std::shared_ptr<Dispatch> engine) {
  try {
    servlet_ = CreateObject(progId);
  } catch (...) {
    servlet_.reset();
  }
  if (!servlet_) return false;
  engine_ = std::move(engine);
  return true;
}

Variant CServletDriver::EngineArgument() const {
  ObjectRef ref;
  ref.local = engine_;
  return Variant(std::move(ref));
}

int CServletDriver::Call(std::string_view name, VariantList& args) {
  if (!servlet_) return ServletCallFailed;
  Variant result;
  int32_t value = 0;
  try {
    if (!servlet_->Invoke(name, args, &result)) return ServletCallFailed;
  } catch (...) {
    return ServletCallFailed;
  }
  if (!ResultToInt32(result, value)) return ServletCallFailed;
  return value;
}

int CServletDriver::Call2(std::string_view name, int32_t a, int32_t b) {
  VariantList args{Variant(a), Variant(b)};
  return Call(name, args);
}

int CServletDriver::Call5(std::string_view name, Variant& p, Variant& h, int32_t id, int32_t& f) {
  VariantList args{std::move(p), std::move(h), Variant(id), EngineArgument(), Variant(f)};
  const int result = Call(name, args);
  p = std::move(args[0]);
  h = std::move(args[1]);
  if (args[4].IsInt32()) f = args[4].AsInt32();
  return result;
}

int CServletDriver::Call7(std::string_view name, Variant& p, Variant& h, int32_t n, int32_t id,
                          int32_t& r, int32_t& k) {
  VariantList args{std::move(p),     std::move(h), Variant(n), Variant(id),
                   EngineArgument(), Variant(r),   Variant(k)};
  const int result = Call(name, args);
  p = std::move(args[0]);
  h = std::move(args[1]);
  if (args[5].IsInt32()) r = args[5].AsInt32();
  if (args[6].IsInt32()) k = args[6].AsInt32();
  return result;
}

}  // namespace netvane
