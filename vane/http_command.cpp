/*
 * Carries out a get or a post: turns the command's words into options, sends the request through
 * the netvane engine over the bus, and moves the bodies through pipes whose other ends the engine
 * holds. One engine object serves the whole command, and each hop of a redirect chain gets a fresh
 * Exchange on it. Inside an Exchange, the bus events record state and attach the pipes, while one
 * loop waits, pumps bytes and turns that state into a result or a Failure. The output descriptor
 * is shared by the hops, so it is opened once.
 */
#include "vane/http_command.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>

#include "client/linkvane_client.h"
#include "netvane/version.h"
#include "vane/cli.h"
#include "vane/progress.h"
#include "vane/session.h"
#include "vane/url.h"

namespace vane {
namespace {

constexpr char kStream[] = "org.netvane.Stream1";
constexpr int kMaxRedirects = 10;
// These are statuses of the engine's events, not of HTTP: a complete response to a missing page
// has kComplete here and 404 in its head.
constexpr int kConnected = 202;
constexpr int kNotReached = 203;
constexpr int kRefused = 100;
constexpr int kComplete = 200;
// An engine that cannot say how a request failed closes the body's descriptor without a
// ClientResponse; its housekeeping tick (2 s) is the longest a complete one takes after.
constexpr auto kSilentEngineGrace = std::chrono::milliseconds(3000);

constexpr char kGetHelp[] = R"(usage: vane get URL [options]
Fetches URL with netvane and writes the body to standard output (or a file).

  -o, --output FILE     write the body to FILE instead of standard output
  -H, --header 'N: v'   add (or replace) a request header field; 'N:' drops one
  -L, --location        follow redirects (up to 10)
  -i, --include         print the response head before the body
  -f, --fail            exit 22 without writing the body on an HTTP status >= 400
      --max-time S      give up after S seconds (exit 28)
  -s, --silent          no progress bar
  -h, --help            this text

A progress bar is drawn on standard error for -o when it is a terminal.
Example:
  vane get -L -o page.html http://127.0.0.1:8080/index.html
)";

constexpr char kPostHelp[] =
    R"(usage: vane post URL (--data TEXT | --data-binary @FILE | --data-binary @-) [options]
Sends a body to URL with POST and writes the response body to standard output.

  -d, --data TEXT           the body is TEXT (Content-Type application/x-www-form-urlencoded
                            unless -H gives one); @FILE and @- read it from a file or stdin
      --data-binary DATA    the same; DATA is @FILE, @- or text
  -H, --header 'N: v'       add (or replace) a request header field; 'N:' drops one
  -o, --output FILE         write the response body to FILE
  -L, --location            follow redirects (303 goes on with GET, 307 and 308 resend)
  -i, --include             print the response head before the body
  -f, --fail                exit 22 on an HTTP status >= 400
      --max-time S          give up after S seconds (exit 28)
  -s, --silent              no progress bar
  -h, --help                this text

Example:
  tar c docs | vane post --data-binary @- -H 'Content-Type: application/x-tar' \
      http://127.0.0.1:8080/upload/docs.tar
)";

struct Options {
  std::string method = "GET";
  std::string url;
  std::string output;
  std::vector<std::pair<std::string, std::string>> headers;  // value "" with drop: removal
  // Lower-case names from -H fields with no value. They remove vane's own default fields; a value
  // given for the same name by another -H is still sent.
  std::vector<std::string> drops;
  bool follow = false;
  bool include = false;
  bool fail = false;
  bool silent = false;
  // 0 means no limit. ParseOptions refuses a 0 from the user, so it can come from the default
  // alone.
  double maxTime = 0;
  // Kept apart from bodyArg because --data "" is a valid, empty body.
  bool hasBody = false;
  std::string bodyArg;  // as given to --data / --data-binary
};

// The parameter is unsigned char because isalnum is undefined for a negative char, which a byte
// above 127 could give.
bool IsToken(const std::string& name) {
  static const std::string kExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || kExtra.find(static_cast<char>(c)) != std::string::npos;
  });
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Takes a carriage return off the end but not off the start: " a b \r" becomes "a b". A string of
// blanks and tabs becomes empty.
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Reads the words from left to right, so --help ends the process as soon as it is met, whatever
// follows it. The checks for a missing URL or body wait until the loop has seen the last word,
// since options may follow the operand.
Options ParseOptions(const std::vector<std::string>& words, bool post) {
  Options o;
  o.method = post ? "POST" : "GET";
  Args args(words);
  while (!args.Done()) {
    if (!args.AtOption()) {
      if (!o.url.empty()) {
        throw UsageError("one URL only (a second one: \"" + args.Peek() + "\")");
      }
      o.url = args.Take();
      continue;
    }
    std::string opt = args.Take();
    if (opt == "-h" || opt == "--help") {
      std::cout << (post ? kPostHelp : kGetHelp);
      std::exit(kExitOk);
    } else if (opt == "-o" || opt == "--output") {
      o.output = args.Value(opt);
    } else if (opt == "-H" || opt == "--header") {
      std::string field = args.Value(opt);
      size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      if (colon == std::string::npos || !IsToken(name)) {
        throw UsageError("-H takes 'Name: value', not \"" + field + "\"");
      }
      std::string value = Trim(field.substr(colon + 1));
      // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
      // string would stop before it. A line break let through here would start a new line in the
      // request head.
      if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        throw UsageError("a header value may not hold a line break or NUL (" + name + ")");
      }
      if (value.empty()) {
        o.drops.push_back(Lower(name));
      } else {
        o.headers.emplace_back(name, value);
      }
    } else if (opt == "-L" || opt == "--location") {
      o.follow = true;
    } else if (opt == "-i" || opt == "--include") {
      o.include = true;
    } else if (opt == "-f" || opt == "--fail") {
      o.fail = true;
    } else if (opt == "-s" || opt == "--silent") {
      o.silent = true;
    } else if (opt == "--max-time" || opt == "-m") {
      std::string text = args.Value(opt);
      char* end = nullptr;
      o.maxTime = std::strtod(text.c_str(), &end);
      // Written as !(x > 0) so that NaN is refused too. The upper bound keeps the time in range
      // for Run's milliseconds: 2e6 s is 2,000,000,000 ms, below the int32_t limit of
      // 2,147,483,647.
      if (text.empty() || *end != '\0' || !(o.maxTime > 0) || o.maxTime > 2e6) {
        throw UsageError("--max-time takes a number of seconds above 0, not \"" + text + "\"");
      }
    } else if (post && (opt == "-d" || opt == "--data" || opt == "--data-binary")) {
      if (o.hasBody) {
        throw UsageError("one body only: give --data or --data-binary once");
      }
      o.hasBody = true;
      o.bodyArg = args.Value(opt);
    } else {
      throw UsageError("unknown option " + opt);
    }
  }
  if (o.url.empty()) {
    throw UsageError("which URL?");
  }
  if (post && !o.hasBody) {
    throw UsageError("post needs a body: --data TEXT, --data-binary @FILE or --data-binary @-");
  }
  return o;
}

/// A request body as a seekable descriptor of known size, so a 307 can send it again.
struct BodySource {
  // Owned by this struct and closed with it, so pass a BodySource by pointer: a copy would close
  // the same descriptor twice.
  int fd = -1;
  // Offset of the body's first byte. Uploads read at start plus the bytes sent, not at the
  // descriptor's own position.
  int64_t start = 0;
  int64_t size = 0;
  ~BodySource() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies an input of unknown length into an unnamed temporary file and counts the bytes, which
// gives the Content-Length and lets the body be sent again. The caller owns the descriptor
// returned and still has to close `from`.
int Spool(int from, const std::string& what, int64_t* size) {
  const char* tmp = std::getenv("TMPDIR");
  int fd = ::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Not every file system supports O_TMPFILE, and the folder may be missing or not writable;
  // memory then holds the body instead.
  if (fd < 0) fd = ::memfd_create("vane-body", MFD_CLOEXEC);
  if (fd < 0)
    throw Failure(kExitRead, std::string("cannot keep the body: ") + std::strerror(errno));
  char buffer[1 << 16];
  *size = 0;
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      // The body is read before Exchange::Run and its signal check have started, so an interrupted
      // read has to look for a signal here, or an interrupt would just resume the wait for input.
      if (PendingSignal() != 0) DieOf(PendingSignal());
      continue;
    }
    if (n < 0) throw Failure(kExitRead, "cannot read " + what + ": " + std::strerror(errno));
    if (n == 0) break;
    if (!WriteAll(fd, buffer, static_cast<size_t>(n))) {
      throw Failure(kExitRead, std::string("cannot keep the body: ") + std::strerror(errno));
    }
    *size += n;
  }
  return fd;
}

// Fills `body` in one of three ways: a regular file is used in place, a pipe or terminal is
// spooled, and plain text goes into a memory file. A lone "@" has no path after it and counts as
// text.
void OpenBody(const std::string& arg, BodySource* body) {
  if (arg == "@-" || (arg.size() > 1 && arg[0] == '@')) {
    std::string path = arg.substr(1);
    // dup gives the body a descriptor of its own, so closing it leaves standard input open.
    int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string what = path == "-" ? "standard input" : path;
    if (fd < 0) throw Failure(kExitRead, "cannot open " + what + ": " + std::strerror(errno));
    struct stat st = {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // Standard input may be a file that was partly read already; the body is then the rest. At
      // position 100 of a 1000-byte file, start is 100 and size 900.
      off_t at = ::lseek(fd, 0, SEEK_CUR);
      body->fd = fd;
      body->start = at < 0 ? 0 : at;
      body->size = st.st_size - body->start;
      return;
    }
    // st was zeroed, so when fstat fails it matches neither a regular file nor a folder, and the
    // input is spooled.
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw Failure(kExitRead, what + " is a folder, not a file");
    }
    // A pipe or terminal: its length is known once it has ended.
    body->fd = Spool(fd, what, &body->size);
    ::close(fd);
    return;
  }
  // Text gets a descriptor too, so PumpUpload has one kind of source. Writing leaves the position
  // at the end, which does no harm because uploads read from start, here 0.
  body->fd = ::memfd_create("vane-body", MFD_CLOEXEC);
  if (body->fd < 0 || !WriteAll(body->fd, arg)) {
    throw Failure(kExitRead, std::string("cannot keep the body: ") + std::strerror(errno));
  }
  body->size = static_cast<int64_t>(arg.size());
}

struct Head {
  int status = 0;
  std::string text;  // the head as received, without its blank line
  std::vector<std::pair<std::string, std::string>> fields;

  // `name` must be in lower case, as only the stored name is lowered. With duplicate fields the
  // first one wins.
  std::optional<std::string> Field(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (Lower(n) == name) return v;
    }
    return std::nullopt;
  }
  // Gives -1 when the head does not settle the length. Transfer-Encoding overrides Content-Length,
  // as in HTTP itself, and a value with anything after the digits, such as "12, 12", counts as
  // unknown.
  int64_t ContentLength() const {
    if (auto te = Field("transfer-encoding"); te && !te->empty()) return -1;
    auto cl = Field("content-length");
    if (!cl) return -1;
    char* end = nullptr;
    long long n = std::strtoll(cl->c_str(), &end, 10);
    return (cl->empty() || *end != '\0' || n < 0) ? -1 : n;
  }
};

// Accepts lines ended by CR LF or by LF alone. "HTTP/1.1 404 Not Found" gives status 404, since
// atoi stops at the blank; a first line of another form leaves status 0. Later lines without a
// colon are skipped.
Head ParseHead(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Head head;
  // Stored after the trailing line ends are gone, so -i can add exactly one line end and one blank
  // line.
  head.text = text;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      size_t sp = line.find(' ');
      if (line.starts_with("HTTP/") && sp != std::string::npos) {
        head.status = std::atoi(line.c_str() + sp + 1);
      }
      first = false;
    } else if (size_t colon = line.find(':'); colon != std::string::npos) {
      head.fields.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return head;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// One request and its response, from ClientRequest to the end of the body.
class Exchange {
 public:
  Exchange(netvane::LinkvaneClient& engine, netvane::BusConnection& bus, const Options& options,
           Progress& progress)
      : engine_(engine), bus_(bus), options_(options), progress_(progress) {}
  ~Exchange() { CloseAll(); }

  enum class Outcome { Done, Redirect };

  /// Runs the request to `url`; returns Done, or Redirect with next_ set. Throws Failure.
  Outcome Run(const Url& url, const std::string& method, BodySource* body, int requestNumber,
              Clock::time_point deadline);
  const Url& Next() const { return next_; }
  const Head& Response() const { return head_; }
  /// Stops the request in the engine (where it can) and ends the engine object.
  void Abandon();

 private:
  std::string ComposeHead(const Url& url, const std::string& method, const BodySource* body) const;
  void OnInstStatus(int32_t id, int32_t status);
  void OnClientResponse(int32_t id, const netvane::Variant& head, int32_t size, int32_t status);
  void Attach();
  void Decide(const std::string& headText);
  void PumpDownload();
  void PumpUpload();
  void WriteOut(const char* data, size_t size);
  std::string LastError();
  void OpenOutput();
  void CloseAll();
  [[noreturn]] void Fail(int code, const std::string& message);

  netvane::LinkvaneClient& engine_;
  netvane::BusConnection& bus_;
  const Options& options_;
  Progress& progress_;
  Url url_;
  Url next_;
  BodySource* body_ = nullptr;

  // True from just before ClientRequest until the first 202 or 203 event has told which instance
  // serves the request.
  bool awaitingId_ = false;
  int32_t id_ = 0;
  bool connected_ = false;
  bool notReached_ = false;
  bool refused_ = false;
  bool responded_ = false;
  int32_t finalStatus_ = 0;
  // The head that came with ClientResponse. It stands in when the head could not be read from the
  // engine earlier.
  std::string eventHead_;
  std::string attachError_;

  int down_ = -1;  // read end of the body pipe (the engine writes the other)
  int up_ = -1;    // write end of the request-body pipe (the engine reads the other)
  int64_t upSent_ = 0;
  bool downEof_ = false;
  Clock::time_point eofAt_{};
  // Decided once per exchange, from the response head: Discard for a redirect that will be
  // followed, Write for a response the user is to get.
  enum class Sink { Undecided, Write, Discard } sink_ = Sink::Undecided;
  Head head_;
  // Counts discarded bytes as well, because Run compares it with Content-Length.
  int64_t received_ = 0;
  bool spliceOut_ = true;
  bool spliceIn_ = true;
  // Whether the engine took the last SetLimits call. If so, vane's own deadline waits one second
  // longer.
  bool limitsSet_ = false;
};

// Output: standard output, or -o's file, opened when the first body is known to be kept.
int outFd = -1;
std::string outName;

// Later hops return at the first test and go on writing to the same descriptor. Opening the file
// again would truncate it and lose a redirect head already written by -i.
void Exchange::OpenOutput() {
  if (outFd >= 0) return;
  if (options_.output.empty() || options_.output == "-") {
    outFd = STDOUT_FILENO;
    outName = "standard output";
    return;
  }
  outFd = ::open(options_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  outName = options_.output;
  if (outFd < 0) Fail(kExitWrite, "cannot write " + options_.output + ": " + std::strerror(errno));
}

// Builds vane's default fields, takes out those the user replaces or drops, then appends the
// user's own in their order. With -H 'accept: text/html' the default Accept goes, whatever its
// case, while two -H fields of one name are both sent. The result has no line end after its last
// field.
std::string Exchange::ComposeHead(const Url& url, const std::string& method,
                                  const BodySource* body) const {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Host", url.HostField()}, {"User-Agent", "vane/" NETVANE_VERSION}, {"Accept", "*/*"}};
  if (!url.authorization.empty()) fields.emplace_back("Authorization", url.authorization);
  if (body != nullptr) {
    fields.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  for (const auto& header : options_.headers) {
    const std::string name = Lower(header.first);
    std::erase_if(fields, [&](const auto& f) { return Lower(f.first) == name; });
  }
  for (const auto& drop : options_.drops) {
    std::erase_if(fields, [&](const auto& f) { return Lower(f.first) == drop; });
  }
  for (const auto& field : options_.headers) fields.push_back(field);
  // Fields that frame the message are vane's to set: a Content-Length from the user could disagree
  // with the bytes PumpUpload sends, so such -H fields are discarded before the right ones are
  // added.
  std::erase_if(fields, [](const auto& f) {
    std::string n = Lower(f.first);
    return n == "content-length" || n == "connection" || n == "transfer-encoding";
  });
  if (body != nullptr) fields.emplace_back("Content-Length", std::to_string(body->size));
  // One request per connection: the engine names a request's instance only in its first
  // event, and an instance freed after its response is the clearest one to learn it from.
  fields.emplace_back("Connection", "close");
  std::string head = method;
  head.append(" ").append(url.target).append(" HTTP/1.1");
  for (const auto& [name, value] : fields)
    head.append("\r\n").append(name).append(": ").append(value);
  return head;
}

// Sends the request, then loops over bus events and pipe readiness until the response event and
// the end of the body have both come. The checks at the top of the loop are where state noted by
// the event handlers becomes a Failure, so the handlers need not throw.
Exchange::Outcome Exchange::Run(const Url& url, const std::string& method, BodySource* body,
                                int requestNumber, Clock::time_point deadline) {
  url_ = url;
  body_ = body;
  bool timed = deadline != Clock::time_point::max();
  if (timed) {
    // Deadlines hold for an instance's next request, and the engine gives this request the
    // lowest free instance: no more than one per earlier request can still be held.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A later hop may start with the deadline already passed; the lower bound of 1 keeps a zero or
    // negative time from reaching the engine.
    int32_t ms = static_cast<int32_t>(std::clamp<int64_t>(left.count(), 1, INT32_MAX));
    for (int32_t i = 1; i <= requestNumber; ++i) {
      netvane::BusReply reply = RawCall(engine_, kStream, "SetLimits", "iiii", {i, ms, ms, ms});
      if (IsUnknownMethod(reply)) break;
      limitsSet_ = reply.ok;
    }
  }
  netvane::LinkvaneEvents events;
  events.InstStatus = [this](int32_t id, int32_t status) { OnInstStatus(id, status); };
  events.ClientResponse = [this](int32_t id, const netvane::Variant& head, int32_t size,
                                 int32_t status) { OnClientResponse(id, head, size, status); };
  engine_.SetEvents(events);

  std::string head = ComposeHead(url, method, body);
  // Set before the call, so that an event handled while the call is under way would already find
  // it.
  awaitingId_ = true;
  int32_t placed =
      engine_.ClientRequest(url.host, url.port, netvane::Bytes(head.begin(), head.end()),
                            netvane::Bytes(), url.scheme == "https" ? 1 : 0, 0);
  if (placed != 3) {
    Fail(kExitFailure, "netvane refused the request (it has no free client instance)");
  }
  // A watchdog of vane's own: the engine's deadlines (when it takes them) end the request
  // first, with its reason; this one ends it where the engine cannot.
  Clock::time_point ownDeadline =
      timed ? deadline + (limitsSet_ ? std::chrono::seconds(1) : std::chrono::seconds(0))
            : Clock::time_point::max();
  for (;;) {
    if (int signal = PendingSignal(); signal != 0) {
      progress_.Finish();
      Abandon();
      DieOf(signal);
    }
    if (!attachError_.empty()) Fail(kExitFailure, attachError_);
    if (refused_)
      Fail(kExitFailure, "netvane could not start the connection to " + url.HostField());
    if (notReached_) {
      std::string why = LastError();
      // The engine's limit may fire slightly before vane's clock reaches the deadline, so the last
      // 50 ms count as a timeout. With a 5 s limit, a failure at 4.96 s is a timeout and one at
      // 4.90 s a connection error.
      bool late = timed && Clock::now() >= deadline - std::chrono::milliseconds(50);
      Fail(late ? kExitTimeout : kExitConnect,
           (late ? "timed out connecting to " : "could not connect to ") + url.host + ":" +
               std::to_string(url.port) + (why.empty() ? "" : ": " + why));
    }
    // The two arrive in either order: ClientResponse comes over the bus while the last body bytes
    // may still sit in the pipe. Leaving on the event alone would lose them.
    if (responded_ && (down_ < 0 || downEof_)) break;
    if (downEof_ && !responded_ && Clock::now() - eofAt_ > kSilentEngineGrace) {
      finalStatus_ = 201;  // this netvane ended the body without an answer
      responded_ = true;
      break;
    }
    if (Clock::now() >= ownDeadline) {
      progress_.Finish();
      Abandon();
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", options_.maxTime);
      Fail(kExitTimeout, std::string("timed out after ") + seconds + " s (" + url.Text() + ")");
    }
    std::vector<pollfd> fds;
    // A pipe whose writer has closed polls as ready for good, so after the end of the body it must
    // be left out, or the loop would spin while it waits for ClientResponse.
    if (down_ >= 0 && !downEof_) fds.push_back({down_, POLLIN, 0});
    if (up_ >= 0) fds.push_back({up_, POLLOUT, 0});
    // Step must also wake when nothing happens, for whichever comes first: the deadline, or the
    // end of the grace period after the body.
    Clock::time_point wake =
        std::min(ownDeadline, downEof_ ? eofAt_ + kSilentEngineGrace : Clock::time_point::max());
    if (!Step(bus_, fds, wake)) {
      Fail(kExitNoEngine, "the connection to netvane ended (the engine process has gone)");
    }
    // The test is for any event, not just POLLIN or POLLOUT: an end closed by the engine can show
    // as POLLHUP or POLLERR alone, and the pumps have to run to notice it.
    for (const pollfd& p : fds) {
      if (p.fd == down_ && p.revents != 0) PumpDownload();
      if (p.fd == up_ && p.revents != 0) PumpUpload();
    }
    progress_.Tick();
  }
  // PumpDownload normally decides at the first byte or at the end of the pipe. If it never ran,
  // the head from the event decides.
  if (sink_ == Sink::Undecided) Decide(eventHead_);
  if (head_.status == 0 && !eventHead_.empty()) head_ = ParseHead(eventHead_);

  int64_t expected = head_.ContentLength();
  // These responses have no body though they may state a length: a 304 with Content-Length: 500
  // and no bytes received is complete.
  bool bodyless = method == "HEAD" || head_.status == 204 || head_.status == 304 ||
                  (head_.status >= 100 && head_.status < 200);
  if (finalStatus_ == kComplete && expected >= 0 && !bodyless && received_ != expected) {
    // An engine that frames by length but says 200 for a body cut short.
    finalStatus_ = 201;
  }
  if (finalStatus_ != kComplete) {
    std::string why = LastError();
    if (why.empty()) {
      // Used when the engine gives no reason: with 600 bytes received of a stated 1000, the
      // message names both numbers. An unknown length is -1 and takes the other branch.
      why = expected >= 0 && received_ < expected
                ? "the server closed after " + std::to_string(received_) + " of " +
                      std::to_string(expected) + " body bytes"
                : "this netvane does not say why";
    }
    bool late = timed && Clock::now() >= deadline - std::chrono::milliseconds(50);
    progress_.Finish();
    Fail(late ? kExitTimeout : kExitCutShort,
         (late ? "timed out: " : "the response from " + url.Text() + " was cut short: ") + why);
  }
  CloseAll();
  // Decide chooses Discard only when the head has a Location, so the optional can be dereferenced
  // below.
  if (sink_ == Sink::Discard && options_.follow && IsRedirect(head_.status)) {
    std::string why;
    std::optional<Url> target = Resolve(url, *head_.Field("location"), &why);
    if (!target)
      Fail(kExitFailure,
           "cannot follow the redirect to \"" + *head_.Field("location") + "\": " + why);
    next_ = *target;
    return Outcome::Redirect;
  }
  return Outcome::Done;
}

// Ties events to this request. The first 202 or 203 while waiting sets id_; after that, events of
// other instances and repeats are ignored, so Attach runs at most once. A refusal, or an event
// without a valid id, counts only while no instance is known.
void Exchange::OnInstStatus(int32_t id, int32_t status) {
  if (status != kConnected && status != kNotReached && status != kRefused) return;
  if (status == kRefused || id <= 0) {
    if (awaitingId_) refused_ = true;
    return;
  }
  if (awaitingId_) {
    // The engine names a request's instance only in its first event: with one request at a
    // time, any 202 or 203 while vane waits is this one's.
    awaitingId_ = false;
    id_ = id;
  } else if (id != id_ || connected_ || notReached_) {
    return;
  }
  if (status == kNotReached) {
    notReached_ = true;
    return;
  }
  connected_ = true;
  Attach();  // the engine waits for this handler: no body byte has moved yet
}

// Makes one pipe for the response body and, for a request with a body, a second one. The engine
// gets one end of each and vane keeps the other, non-blocking, so a pump returns to the loop
// instead of waiting. Errors go into attachError_, which Run's loop reports.
void Exchange::Attach() {
  int fds[2] = {-1, -1};
  try {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category());
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    // vane's own copy of the write end is closed right after: while it stayed open, the read end
    // would never report the end of the body.
    engine_.ReceiveBodyTo(id_, fds[1]);
    ::close(fds[1]);
    down_ = fds[0];
    if (body_ != nullptr) {
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category());
      ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
      // Here vane must drop its copy of the read end, or writing would not fail with EPIPE once
      // the engine stops taking the body.
      engine_.SendBodyFrom(id_, fds[0]);
      ::close(fds[0]);
      up_ = fds[1];
      upSent_ = 0;
      // With nothing to pump, closing the write end at once shows the engine the end of the body.
      if (body_->size == 0) {
        ::close(up_);
        up_ = -1;
      }
      // With a request body the progress bar measures the upload; Decide and PumpDownload leave it
      // alone then.
      progress_.Start(body_->size);
    }
  } catch (const netvane::BusCallError& error) {
    ::close(fds[0]);
    ::close(fds[1]);
    attachError_ = IsUnknownMethod({false, {}, error.Name(), ""})
                       ? "this netvane cannot move bodies by descriptor: update netvane"
                       : std::string("netvane did not take the body's descriptor: ") + error.what();
  } catch (const std::system_error& error) {
    attachError_ = std::string("cannot make a pipe: ") + error.what();
  }
}

// Records the first response event of this instance and leaves the rest to Run, as the pipe may
// still hold body bytes.
void Exchange::OnClientResponse(int32_t id, const netvane::Variant& head, int32_t /*size*/,
                                int32_t status) {
  if (id != id_ || id <= 0 || responded_) return;
  responded_ = true;
  finalStatus_ = status;
  eventHead_ = Text(head);
}

// Chooses what becomes of the body, before a byte of it is taken from the pipe. A redirect without
// a Location, or without -L, is written out like an ordinary response.
void Exchange::Decide(const std::string& headText) {
  head_ = ParseHead(headText);
  if (options_.follow && IsRedirect(head_.status) && head_.Field("location")) {
    sink_ = Sink::Discard;
    if (options_.include) {
      OpenOutput();
      WriteOut(head_.text.data(), head_.text.size());
      WriteOut("\r\n\r\n", 4);
    }
    return;
  }
  // Tested before OpenOutput, so with -f an error status does not truncate an existing output file
  // on this hop.
  if (options_.fail && head_.status >= 400) {
    progress_.Finish();
    Abandon();
    // Cuts the first line at its CR and drops the protocol: "HTTP/1.1 404 Not Found" is reported
    // as "404 Not Found".
    Fail(kExitHttpError,
         "the server answered " +
             head_.text.substr(0, head_.text.find('\r')).substr(head_.text.find(' ') + 1) + " (" +
             url_.Text() + ")");
  }
  sink_ = Sink::Write;
  OpenOutput();
  if (options_.include) {
    WriteOut(head_.text.data(), head_.text.size());
    WriteOut("\r\n\r\n", 4);
  }
  // The total is -1 when the head does not give the length.
  if (body_ == nullptr) progress_.Start(head_.ContentLength());
}

void Exchange::WriteOut(const char* data, size_t size) {
  if (WriteAll(outFd, data, size)) return;
  if (errno == EPIPE) {
    // The reader has gone (vane get URL | head -c 10): end quietly, as cat does.
    progress_.Finish();
    Abandon();
    DieOf(SIGPIPE);
  }
  // Taken before the clean-up calls, which may change errno.
  std::string why = std::strerror(errno);
  progress_.Finish();
  Abandon();
  Fail(kExitWrite, "cannot write the body to " + outName + ": " + why);
}

// Moves what the pipe holds to the output, or reads and drops it for a followed redirect. Dropping
// still needs the reads: an engine blocked on a full pipe would not reach the end of the body.
void Exchange::PumpDownload() {
  if (sink_ == Sink::Undecided) {
    // Body bytes come after the head, so the engine has it now.
    Decide(engine_.ReadHeader(id_));
  }
  // The cap returns control to Run's loop, so signals, the deadline and the upload get their turn.
  // At up to 1 MiB a splice, that is at most 64 MiB in one call.
  for (int round = 0; round < 64; ++round) {
    ssize_t n = -1;
    if (sink_ == Sink::Write && spliceOut_) {
      // splice moves the bytes inside the kernel, without a copy through vane's memory.
      n = ::splice(down_, nullptr, outFd, nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINVAL) {
        spliceOut_ = false;  // an O_APPEND file, a device: copy instead
        continue;
      }
      if (n < 0 && errno == EPIPE) {
        progress_.Finish();
        Abandon();
        DieOf(SIGPIPE);
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        std::string why = std::strerror(errno);
        progress_.Finish();
        Abandon();
        std::string message = "cannot write the body to " + outName;
        Fail(kExitWrite, message.append(": ").append(why));
      }
    } else {
      static char buffer[1 << 16];
      n = ::read(down_, buffer, sizeof buffer);
      if (n > 0 && sink_ == Sink::Write) WriteOut(buffer, static_cast<size_t>(n));
    }
    // Zero means that the pipe is empty and its write end closed. The time starts the grace period
    // in which ClientResponse may still arrive.
    if (n == 0) {
      downEof_ = true;
      eofAt_ = Clock::now();
      return;
    }
    if (n < 0) return;  // EAGAIN: drained for now (or a splice that would block)
    received_ += n;
    if (sink_ == Sink::Write && body_ == nullptr) progress_.Add(n);
    // Run's loop handles the signal; this just gets there sooner.
    if (PendingSignal() != 0) return;
  }
}

// Fills the request pipe until it is full or the body is sent. The stated Content-Length has been
// promised to the server, so a source that ends before body_->size is an error.
void Exchange::PumpUpload() {
  while (up_ >= 0 && upSent_ < body_->size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(body_->size - upSent_, 1 << 20));
    // An explicit offset leaves the descriptor's position alone, so the Exchange after a 307 can
    // send the body again from the start. With start 100 and 65536 bytes sent, the next read is at
    // 65636.
    loff_t at = body_->start + upSent_;
    ssize_t n = -1;
    if (spliceIn_) {
      n = ::splice(body_->fd, &at, up_, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINVAL) {
        spliceIn_ = false;
        continue;
      }
    } else {
      static char buffer[1 << 16];
      ssize_t got = ::pread(body_->fd, buffer, std::min(want, sizeof buffer), at);
      // A short write loses nothing: if 65536 bytes were read and 4096 written, upSent_ grows by
      // 4096 and the next pread fetches the rest again.
      n = got <= 0 ? got : ::write(up_, buffer, static_cast<size_t>(got));
      if (got == 0) errno = 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0 && errno == EPIPE) {
      // The engine has stopped taking the body: its response says why.
      ::close(up_);
      up_ = -1;
      return;
    }
    if (n <= 0) {
      std::string why = n == 0 ? "it ended early" : std::strerror(errno);
      Abandon();
      Fail(kExitRead, "cannot read the request body: " + why);
    }
    upSent_ += n;
    progress_.Add(n);
  }
  // Closing the write end tells the engine that the body is complete. It also stops Run from
  // polling a pipe that has nothing more to send.
  if (up_ >= 0 && upSent_ >= body_->size) {
    ::close(up_);
    up_ = -1;
  }
}

// Gives an empty string when no instance is known or the engine does not answer the call with
// text; the callers then use wording of their own.
std::string Exchange::LastError() {
  if (id_ <= 0) return {};
  netvane::BusReply reply = RawCall(engine_, kStream, "LastError", "i", {id_});
  if (reply.ok && !reply.values.empty() && reply.values[0].IsString()) {
    return reply.values[0].AsString();
  }
  return {};
}

// Cancel goes first, while the engine object still exists to take it. After Release no further
// request can be made on that object, so callers follow this with Fail or DieOf.
void Exchange::Abandon() {
  if (id_ > 0) RawCall(engine_, kStream, "Cancel", "i", {id_});  // an older netvane: ignored
  CloseAll();
  try {
    engine_.Release();
  } catch (const netvane::BusCallError&) {
    // The object is gone already; leaving the bus ends whatever remains.
  }
}

// Resets both to -1, so it can run again: Abandon, Fail and the destructor may each call it for
// the same exchange.
void Exchange::CloseAll() {
  if (down_ >= 0) ::close(down_);
  if (up_ >= 0) ::close(up_);
  down_ = up_ = -1;
}

void Exchange::Fail(int code, const std::string& message) {
  CloseAll();
  throw Failure(code, message);
}

// Checks the URL and opens the body before it goes near the bus, so mistakes in either are
// reported without an engine. Then it runs one Exchange per hop until one is Done.
int Run(const Options& options) {
  std::string why;
  std::optional<Url> url = ParseUrl(options.url, &why);
  if (!url) throw UsageError(why + ": " + options.url);
  BodySource body;
  if (options.hasBody) OpenBody(options.bodyArg, &body);

  auto bus = OpenBus();
  netvane::LinkvaneClient engine(bus);
  CreateObject([&] { engine.Create(); }, "Linkvane");
  if (url->scheme == "https" && !Offers(engine, "org.netvane.Secure1")) {
    engine.Release();
    throw Failure(kExitConnect, "this netvane does not speak TLS, so " + url->Text() +
                                    " cannot be fetched (vane never sends it in the clear): "
                                    "update netvane, or use http://");
  }
  // A get that writes to standard output shows no bar. A post may show one there, because its bar
  // follows the upload.
  bool showProgress =
      Progress::Wanted(options.silent) &&
      (options.method == "POST" || (!options.output.empty() && options.output != "-"));
  Progress progress(showProgress);
  // Fixed once, before the first request, so --max-time covers the redirects together: with 10 s
  // and a first hop of 4 s, the next has 6 s left.
  Clock::time_point deadline =
      options.maxTime > 0
          ? Clock::now() + std::chrono::microseconds(static_cast<int64_t>(options.maxTime * 1e6))
          : Clock::time_point::max();
  std::string method = options.method;
  bool sendBody = options.hasBody;
  int code = kExitOk;
  try {
    for (int request = 1;; ++request) {
      Exchange exchange(engine, *bus, options, progress);
      Exchange::Outcome outcome =
          exchange.Run(*url, method, sendBody ? &body : nullptr, request, deadline);
      if (outcome == Exchange::Outcome::Done) break;
      // Tested after a redirect has come back: the redirect from request 10 is followed, the one
      // from request 11 fails. That makes ten redirects and eleven requests at most.
      if (request > kMaxRedirects) {
        throw Failure(kExitRedirects,
                      "more than 10 redirects, the last to " + exchange.Next().Text());
      }
      int status = exchange.Response().status;
      // A 307 or 308 matches neither case and keeps the method and the body. Once sendBody is
      // false, later hops stay without a body even if they answer 307.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";  // as browsers and curl -L do
        sendBody = false;
      }
      url = exchange.Next();  // credentials stay with their own site (Resolve)
      // The check before the first request saw the first URL only, so a redirect from http to
      // https needs it again.
      if (url->scheme == "https" && !Offers(engine, "org.netvane.Secure1")) {
        throw Failure(kExitConnect, "the redirect leads to " + url->Text() +
                                        ", and this netvane does not speak TLS: update netvane");
      }
    }
  } catch (const Failure&) {
    // Finishes the bar before the error is printed. The object may have been released by Abandon
    // already, hence the ignored BusCallError.
    progress.Finish();
    try {
      engine.Release();
    } catch (const netvane::BusCallError&) {
    }
    throw;
  }
  progress.Finish();
  // Standard output is not vane's to close. For a file, close is checked because some file systems
  // report a failed write only then.
  if (outFd > STDERR_FILENO && ::close(outFd) != 0) {
    throw Failure(kExitWrite, "cannot write the body to " + outName + ": " + std::strerror(errno));
  }
  try {
    engine.Release();
  } catch (const netvane::BusCallError&) {
  }
  return code;
}

}  // namespace

// With `post` false, --data and --data-binary are unknown options, so a get never has a body.
int GetCommand(const std::vector<std::string>& words) {
  return Run(ParseOptions(words, false));
}

int PostCommand(const std::vector<std::string>& words) {
  return Run(ParseOptions(words, true));
}

}  // namespace vane
