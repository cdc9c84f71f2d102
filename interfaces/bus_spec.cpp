/*
 * Measures and splits D-Bus signatures, and maps argument values between declared order and lists
 * holding one direction. A recursive parser measures one complete type, and splitting repeats it
 * until the text is used up. The other helpers filter a method's arguments by direction without
 * reordering them, so signatures and value lists built from one description line up.
 */
#include "interfaces/bus_spec.h"

namespace netvane {
namespace {

// Length of the complete type starting at s[i], or 0 when it is malformed.
size_t CompleteTypeLength(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  switch (s[i]) {
    case 'a': {
      const size_t n = CompleteTypeLength(s, i + 1);
      return n == 0 ? 0 : n + 1;
    }
    case '(':
    case '{': {
      const char close = s[i] == '(' ? ')' : '}';
      size_t j = i + 1;
      while (j < s.size() && s[j] != close) {
        const size_t n = CompleteTypeLength(s, j);
        // Without this return a zero length would leave j in place and the loop would never end.
        if (n == 0) return 0;
        j += n;
      }
      if (j >= s.size() || j == i + 1) return 0;  // unclosed or empty container
      // For "(so)" at i = 0, j stops at 3 and the length is 4.
      return j - i + 1;
    }
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 's':
    case 'o':
    case 'g':
    case 'v':
    case 'h':
      return 1;
    default:
      return 0;
  }
}

std::string JoinSignatures(const BusMethodSpec& m, BusDirection d) {
  std::string out;
  for (const BusArg& a : m.args)
    if (a.direction == d) out += a.signature;
  return out;
}

std::vector<BusArg> Select(const BusMethodSpec& m, BusDirection d) {
  std::vector<BusArg> out;
  for (const BusArg& a : m.args)
    if (a.direction == d) out.push_back(a);
  return out;
}

}  // namespace

std::vector<BusArg> BusMethodSpec::InArgs() const {
  return Select(*this, BusDirection::In);
}
std::vector<BusArg> BusMethodSpec::OutArgs() const {
  return Select(*this, BusDirection::Out);
}
std::string BusMethodSpec::InSignature() const {
  return JoinSignatures(*this, BusDirection::In);
}
std::string BusMethodSpec::OutSignature() const {
  return JoinSignatures(*this, BusDirection::Out);
}

const BusMethodSpec* BusInterfaceSpec::Find(std::string_view member) const {
  for (const BusMethodSpec& m : methods)
    if (m.name == member) return &m;
  return nullptr;
}

std::vector<std::string> SplitSignature(std::string_view signature) {
  std::vector<std::string> out;
  for (size_t i = 0; i < signature.size();) {
    const size_t n = CompleteTypeLength(signature, i);
    // One bad type discards the pieces already found, so "i(s" gives the same empty list as an
    // empty signature.
    if (n == 0) return {};
    out.emplace_back(signature.substr(i, n));
    i += n;
  }
  return out;
}

VariantList ToDeclaredOrder(const BusMethodSpec& method, const VariantList& inValues) {
  VariantList args(method.args.size());
  size_t next = 0;
  for (size_t i = 0; i < method.args.size(); ++i) {
    // next moves on at in positions only: for in, out, in, the values {7, 8} become {7, Empty, 8}.
    // Missing values stay Empty and surplus ones are dropped.
    if (method.args[i].direction == BusDirection::In && next < inValues.size())
      args[i] = inValues[next++];
  }
  return args;
}

VariantList OutValuesFromDeclared(const BusMethodSpec& method, const VariantList& args) {
  VariantList out;
  for (size_t i = 0; i < method.args.size(); ++i) {
    if (method.args[i].direction == BusDirection::Out)
      out.push_back(i < args.size() ? args[i] : Variant());
  }
  return out;
}

}  // namespace netvane
