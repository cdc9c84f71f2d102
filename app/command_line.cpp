/*
 * Turns the program's arguments into a CommandLine in passes over one index. Leading prefix
 * options are consumed first, and a malformed one ends the parse at once. The rest is joined into
 * one line for the registration scan, whose match returns before the arguments are looked at one
 * by one. The prefix read earlier stays in the result whichever mode is chosen.
 */
#include "app/command_line.h"

#include <strings.h>

#include <string_view>

namespace netvane {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal sizes are checked first, since strncasecmp is bounded by the length of `a` alone and a
  // view need not end in a null.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The registration switches are found as the component runtime's servers find them:
// after any "-" or "/", and only when the switch is all that is left of the line.
std::optional<StartMode> ScanForSwitch(std::string_view line) {
  for (size_t at = line.find_first_of("-/"); at != std::string_view::npos;
       at = line.find_first_of("-/", at + 1)) {
    // For "--RegServer" the first dash leaves "-RegServer", which fails, and the second leaves
    // "RegServer", which matches. A trailing dash gives an empty rest.
    const std::string_view rest = line.substr(at + 1);
    if (EqualsIgnoringCase(rest, "UnregServer")) return StartMode::Unregister;
    if (EqualsIgnoringCase(rest, "RegServer")) return StartMode::Register;
  }
  return std::nullopt;
}

bool IsServeFlag(std::string_view arg) {
  // Tested before the single dash, which would leave "-Embedding" of "--Embedding" and match
  // nothing.
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-") || arg.starts_with("/")) {
    arg.remove_prefix(1);
  } else {
    return false;
  }
  return EqualsIgnoringCase(arg, "Embedding") || EqualsIgnoringCase(arg, "Automation");
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg == "--prefix") {
      if (next + 1 >= args.size() || args[next + 1].empty()) {
        result.mode = StartMode::Usage;
        result.error = "--prefix needs a folder";
        return result;
      }
      result.prefix = args[next + 1];
      next += 2;
    } else if (arg.starts_with("--prefix=")) {
      // 9 is the length of "--prefix=", so nothing follows the sign.
      if (arg.size() == 9) {
        result.mode = StartMode::Usage;
        result.error = "--prefix needs a folder";
        return result;
      }
      result.prefix = arg.substr(9);
      next += 1;
    } else {
      break;
    }
  }

  std::string line;
  for (size_t i = next; i < args.size(); ++i) {
    if (i > next) line += ' ';
    line += args[i];
  }
  if (auto mode = ScanForSwitch(line)) {
    result.mode = *mode;
    return result;
  }
  for (size_t i = next; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      result.mode = StartMode::Usage;
      return result;
    }
  }
  // Runs to the end, so the class may stand before or after the serve flag.
  for (size_t i = next; i < args.size(); ++i) {
    if (IsServeFlag(args[i])) result.mode = StartMode::Serve;
    if (args[i].size() > 8 && EqualsIgnoringCase(args[i], "--class=ComSMTP"))
      result.served = ServedClass::ComSMTP;
  }
  if (result.mode == StartMode::Serve) return result;
  result.served = ServedClass::Linkvane;
  result.mode = StartMode::Dialog;
  return result;
}

}  // namespace netvane
