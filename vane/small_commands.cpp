// vane version, md5, base64, addresses and cookie: one engine call or a few each.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "client/linkvane_client.h"
#include "netvane/version.h"
#include "vane/cli.h"
#include "vane/commands.h"
#include "vane/session.h"

namespace vane {
namespace {

/// Reads only --help (printing `help`) and operands; a usage error for other options.
std::vector<std::string> Operands(const std::vector<std::string>& words, const char* help,
                                  const std::vector<std::string>& flags = {},
                                  std::vector<std::string>* given = nullptr) {
  // Callers pass this through before they create an Engine, so --help, which leaves through
  // std::exit and runs no destructors of locals, strands no engine object. Bad options likewise
  // fail without touching the bus.
  Args args(words);
  std::vector<std::string> operands;
  while (!args.Done()) {
    if (!args.AtOption()) {
      operands.push_back(args.Take());
      continue;
    }
    std::string opt = args.Take();
    if (opt == "-h" || opt == "--help") {
      std::cout << help;
      std::exit(kExitOk);
    }
    // Accepted flags are collected exactly as typed and may repeat, as in "-d --decode"; callers
    // test only whether the list is empty. With `given` null, every option other than help is a
    // usage error.
    if (given != nullptr && std::find(flags.begin(), flags.end(), opt) != flags.end()) {
      given->push_back(opt);
      continue;
    }
    throw UsageError("unknown option " + opt);
  }
  return operands;
}

/// An engine object for one command, released when the command ends.
struct Engine {
  // Declared before `client`, which is built from it: members are initialized in this order and
  // destroyed in reverse.
  std::shared_ptr<netvane::BusConnection> bus = OpenBus();
  netvane::LinkvaneClient client{bus};
  Engine() {
    CreateObject([this] { client.Create(); }, "Linkvane");
  }
  ~Engine() {
    // This also runs while a Failure unwinds the command, and an exception leaving a destructor
    // would terminate vane, so a failed release is dropped.
    try {
      client.Release();
    } catch (const netvane::BusCallError&) {
    }
  }
};

// `errno` is read straight after the failed write. EPIPE ends vane quietly as the signal would;
// other errors become a Failure with the system's message.
void Out(const std::string& bytes) {
  if (!WriteAll(STDOUT_FILENO, bytes)) {
    if (errno == EPIPE) DieOf(SIGPIPE);
    throw Failure(kExitWrite,
                  std::string("cannot write to standard output: ") + std::strerror(errno));
  }
}

// Copies by length, so zero bytes in the input are kept.
netvane::Bytes AsBytes(const std::string& text) {
  return {text.begin(), text.end()};
}

constexpr char kVersionHelp[] = R"(usage: vane version
Prints vane's version and that of the netvane engine it reaches.
Example:
  vane version
)";

constexpr char kMd5Help[] = R"(usage: vane md5 [FILE]
Prints the MD5 digest of FILE (or standard input), computed by netvane, as md5sum does.
Example:
  vane md5 report.pdf
)";

constexpr char kBase64Help[] = R"(usage: vane base64 [-d]
Encodes standard input as base64 (one line), or decodes it with -d.
Example:
  printf abc | vane base64        # YWJj
)";

constexpr char kAddressesHelp[] = R"(usage: vane addresses
Prints this machine's addresses as netvane sees them, one per line.
)";

constexpr char kCookieHelp[] = R"(usage: vane cookie get NAME
       vane cookie set NAME [VALUE | -] [--hold]
Reads or writes a shared cookie: bytes by name that every netvane engine of this user
sees. get writes the bytes as they are (a cookie never written reads as one byte 0).
set takes VALUE, or standard input with -. A cookie lives while some engine holds it:
--hold keeps vane's engine holding it until Ctrl-C.
Example:
  vane cookie set CALLING_ALL_APPS 'meeting at 10' --hold &
  vane cookie get CALLING_ALL_APPS
)";

}  // namespace

int VersionCommand(const std::vector<std::string>& words) {
  if (!Operands(words, kVersionHelp).empty()) throw UsageError("version takes no operands");
  // Printed and flushed before the engine is created, so vane's own version appears even when no
  // netvane can be reached.
  std::cout << "vane " << NETVANE_VERSION << std::endl;
  Engine engine;
  std::cout << "netvane " << engine.client.Version() << std::endl;
  return kExitOk;
}

int Md5Command(const std::vector<std::string>& words) {
  std::vector<std::string> files = Operands(words, kMd5Help);
  if (files.size() > 1) throw UsageError("md5 takes one file (or none for standard input)");
  std::string name = files.empty() ? "-" : files[0];
  // The file is opened before the engine object is created, so a bad name fails without needing
  // netvane. "-" means standard input, whether typed or implied.
  int fd = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(kExitRead, "cannot open " + name + ": " + std::strerror(errno));
  Engine engine;
  engine.client.MD5Init();
  // Input is hashed in pieces of at most 1 << 20 = 1048576 bytes, so memory use stays flat for
  // large files. Empty input makes no MD5Update call and still gets a digest.
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried only when no ending signal is pending; otherwise the next
    // test handles it before `n` is looked at as an error.
    if (n < 0 && errno == EINTR && PendingSignal() == 0) continue;
    if (PendingSignal() != 0) {
      // DieOf never returns, so the Engine destructor will not run; the release has to happen
      // here.
      engine.client.Release();
      DieOf(PendingSignal());
    }
    if (n < 0) throw Failure(kExitRead, "cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) break;
    // Only the first `n` bytes are from this read; the rest of the buffer may be left over from an
    // earlier one.
    engine.client.MD5Update(netvane::Bytes(buffer.begin(), buffer.begin() + n));
  }
  if (fd != STDIN_FILENO) ::close(fd);
  // MD5Final comes once, after the last update. Two spaces separate digest and name, and standard
  // input shows as "-".
  Out(engine.client.HexEncode(engine.client.MD5Final()) + "  " + name + "\n");
  return kExitOk;
}

int Base64Command(const std::vector<std::string>& words) {
  std::vector<std::string> flags;
  if (!Operands(words, kBase64Help, {"-d", "--decode"}, &flags).empty()) {
    throw UsageError("base64 reads standard input and takes no operands");
  }
  // All input is read before the engine is created, so no engine object is held while waiting on a
  // slow writer.
  std::string input = ReadAll(STDIN_FILENO, "standard input");
  Engine engine;
  if (flags.empty()) {
    Out(engine.client.Base64Encode(AsBytes(input), 0) + "\n");
  } else {
    netvane::Variant decoded = engine.client.Base64Decode(input);
    // No newline is added here, unlike when encoding, so decoded binary data comes out byte for
    // byte.
    Out(Text(decoded));
  }
  return kExitOk;
}

int AddressesCommand(const std::vector<std::string>& words) {
  if (!Operands(words, kAddressesHelp).empty()) throw UsageError("addresses takes no operands");
  Engine engine;
  std::string list = engine.client.LocalAddresses();
  std::string out;
  // Splits on the five-character separator: in "a <-> b" it is found at 1, so the next item starts
  // at 1 + 5 = 6. An empty list, or a separator at the very end, gives an empty item, which is
  // skipped.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(" <-> ", start);
    std::string item =
        list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) out += item + "\n";
    if (end == std::string::npos) break;
    start = end + 5;
  }
  Out(out);
  return kExitOk;
}

int CookieCommand(const std::vector<std::string>& words) {
  std::vector<std::string> flags;
  std::vector<std::string> operands = Operands(words, kCookieHelp, {"--hold"}, &flags);
  if (operands.empty()) throw UsageError("cookie get NAME, or cookie set NAME [VALUE | -]");
  const std::string& verb = operands[0];
  // A get with a missing name, extra operands or --hold falls through to the usage error below,
  // because its verb is not "set".
  if (verb == "get" && operands.size() == 2 && flags.empty()) {
    Engine engine;
    Out(Text(engine.client.GetSharedCookie(operands[1], 0)));
    return kExitOk;
  }
  if (verb != "set" || operands.size() < 2 || operands.size() > 3) {
    throw UsageError("cookie get NAME, or cookie set NAME [VALUE | -]");
  }
  // Without VALUE the cookie is set to an empty value. A lone "-" is replaced by standard input,
  // so it cannot be given as a literal value.
  std::string value = operands.size() == 3 ? operands[2] : "";
  if (value == "-") value = ReadAll(STDIN_FILENO, "standard input");
  // Checked before an engine exists, so an oversized value is refused without a bus call.
  if (value.size() > 63'999'996) {
    throw Failure(kExitFailure, "a shared cookie holds at most 63999996 bytes");
  }
  Engine engine;
  try {
    engine.client.SetSharedCookie(operands[1], AsBytes(value), 0);
  } catch (const netvane::BusCallError& error) {
    throw Failure(kExitFailure, std::string("the cookie was not written: ") + error.what());
  }
  if (!flags.empty()) {
    std::cerr << "vane: holding " << operands[1] << " until Ctrl-C" << std::endl;
    std::vector<pollfd> none;
    // There is no deadline and no extra descriptor; the one-second cap makes the loop look at the
    // signal flag again even when the bus stays silent. Serving the bus also reveals a closed
    // connection, which ends the hold with a Failure.
    while (PendingSignal() == 0) {
      if (!Step(*engine.bus, none, Clock::time_point::max(), std::chrono::seconds(1))) {
        throw Failure(kExitNoEngine, "the connection to netvane ended");
      }
    }
    // Released by hand, since DieOf skips the destructor that serves the other ways out.
    engine.client.Release();
    DieOf(PendingSignal());
  }
  return kExitOk;
}

}  // namespace vane
