// vane group, serve and mail: commands that wait for the engine's events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "client/com_smtp_client.h"
#include "client/linkvane_client.h"
#include "vane/cli.h"
#include "vane/commands.h"
#include "vane/session.h"

namespace vane {
namespace {

namespace fs = std::filesystem;

constexpr char kGroupHelp[] = R"(usage: vane group listen GROUP PORT
       vane group send GROUP PORT MESSAGE
listen prints every message sent to the IPv4 multicast GROUP on PORT, one line each,
after its sender ("127.0.0.1:10987 hello"), until Ctrl-C. send sends MESSAGE once.
Example:
  vane group listen 234.5.6.7 10987 &
  vane group send 234.5.6.7 10987 'hello, group'
)";

constexpr char kServeHelp[] = R"(usage: vane serve [DIR] [--port N] [--tls CERT KEY]
Serves the files under DIR (default: the current folder) with netvane's web server and
its file servlet (Servlet.cHttp), one line per connection on standard output, until
Ctrl-C. The port defaults to 8080; --tls serves HTTPS with a PEM certificate chain and
key.
Example:
  vane serve ~/public --port 9090
)";

constexpr char kMailHelp[] =
    R"(usage: vane mail --server HOST[:PORT] --from A --to B [--to C]... [--cc D]...
                 --subject S [--attach FILE]...
Sends the text on standard input as a mail through the SMTP server (port 25 unless
given), with the files attached, and exits once netvane says how it went.
Example:
  echo 'The report is attached.' | vane mail --server 127.0.0.1:2525 \
      --from me@example.com --to you@example.com --subject Report --attach report.pdf
)";

// Waits in steps of at most one second, and tests both endings before each step. The limit matters
// for a signal that lands just after PendingSignal() was read: it no longer interrupts the wait,
// so the next test has to come soon by itself. Either ending returns normally, and the caller asks
// PendingSignal() which one it was.
void RunUntilSignal(netvane::BusConnection& bus, const std::function<bool()>& done = nullptr) {
  std::vector<pollfd> none;
  while (PendingSignal() == 0 && !(done && done())) {
    if (!Step(bus, none, Clock::time_point::max(), std::chrono::seconds(1))) {
      throw Failure(kExitNoEngine, "the connection to netvane ended (the engine process has gone)");
    }
  }
}

// The bounds leave out 0, which to a socket means any free port; the messages here print the
// number that was asked for.
int Port(const std::string& text) {
  return static_cast<int>(Args::Number("the port", text, 1, 65535));
}

// Local time such as 14:03:09, for the log lines of serve.
std::string Now() {
  char text[32];
  time_t t = time(nullptr);
  tm local = {};
  localtime_r(&t, &local);
  strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// A relative or empty XDG_DATA_HOME is passed over, as the XDG base directory rules ask, in favour
// of $HOME/.local/share. Reading and writing class files both start from here, so the two agree on
// the user's folder.
fs::path DataHome() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".local" / "share";
}

/// The registered Servlet.cHttp class file's text: $XDG_DATA_HOME, then $XDG_DATA_DIRS.
std::string ServletClassText() {
  // The user's folder stands first, so a class file there wins over a system-wide one.
  std::vector<fs::path> dirs = {DataHome()};
  const char* more = std::getenv("XDG_DATA_DIRS");
  // Unset and empty are treated alike and give the standard pair of folders.
  std::stringstream list(more != nullptr && *more != '\0' ? more : "/usr/local/share:/usr/share");
  for (std::string dir; std::getline(list, dir, ':');) {
    // An empty entry, as in "/a::/b", would become a path relative to the current folder, so it is
    // dropped.
    if (!dir.empty()) dirs.emplace_back(dir);
  }
  for (const fs::path& dir : dirs) {
    std::ifstream file(dir / "netvane" / "classes" / "Servlet.cHttp");
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      return text.str();
    }
  }
  throw Failure(kExitNoEngine,
                "the file servlet Servlet.cHttp is not registered: run netvane -RegServer");
}

/// A class file of its own for this run, the file servlet with `root` as its document
/// root; removed when the command ends.
class ServeClass {
 public:
  // Copies the registered class text without its comments and without any DocumentRoot line, then
  // appends its own, so that the copy holds a single root. The file is complete on disk once the
  // constructor returns, which has to come before a server is started by ProgId().
  explicit ServeClass(const fs::path& root) {
    // The process id keeps two runs of serve at the same time from sharing a file.
    progId_ = "Vane.Serve." + std::to_string(getpid());
    std::string text;
    std::stringstream lines(ServletClassText());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("DocumentRoot=") || line.starts_with("#")) continue;
      text += line + "\n";
    }
    text += "DocumentRoot=" + root.string() + "\n";
    fs::path dir = DataHome() / "netvane" / "classes";
    std::error_code ec;
    // The result is not looked at here: if the folder is still missing, the open below fails and
    // its error is the one reported.
    fs::create_directories(dir, ec);
    path_ = dir / progId_;
    // O_EXCL makes the open fail if anything already has that name, a symbolic link included,
    // rather than write over it. Mode 0600 keeps the file to its owner.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !WriteAll(fd, text)) {
      throw Failure(kExitFailure, "cannot write " + path_.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
  }
  ~ServeClass() {
    // The error_code form does not throw, which a destructor must not do.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const std::string& ProgId() const { return progId_; }

 private:
  std::string progId_;
  fs::path path_;
};

}  // namespace

// Settles the wording of the command first, then joins the group for both verbs. After that send
// hands over one message and leaves, while listen attaches a handler and turns the bus until a
// signal or a failed write.
int GroupCommand(const std::vector<std::string>& words) {
  Args args(words);
  std::vector<std::string> operands;
  while (!args.Done()) {
    if (args.AtOption()) {
      std::string opt = args.Take();
      if (opt == "-h" || opt == "--help") {
        std::cout << kGroupHelp;
        return kExitOk;
      }
      throw UsageError("unknown option " + opt);
    }
    operands.push_back(args.Take());
  }
  // The verb is counted too: "listen GROUP PORT" makes 3 and "send GROUP PORT MESSAGE" makes 4. An
  // unquoted message of two words makes 5 and ends as a usage error.
  bool listen = operands.size() == 3 && operands[0] == "listen";
  bool send = operands.size() == 4 && operands[0] == "send";
  if (!listen && !send)
    throw UsageError("group listen GROUP PORT, or group send GROUP PORT MESSAGE");
  int port = Port(operands[2]);
  auto bus = OpenBus();
  netvane::LinkvaneClient engine(bus);
  CreateObject([&] { engine.Create(); }, "Linkvane");
  // Any result but 3 is taken as a failure, and the object is released by hand before the throw.
  if (engine.MultiCastStart(operands[1], port) != 3) {
    engine.Release();
    throw Failure(kExitConnect, "cannot join the group " + operands[1] + " on port " + operands[2] +
                                    " (an IPv4 multicast address, 224.0.0.0 to 239.255.255.255)");
  }
  if (send) {
    const std::string& message = operands[3];
    // The message travels as its bare bytes with no newline; the listening side adds one when it
    // prints.
    engine.MultiCastSend(netvane::Bytes(message.begin(), message.end()));
    engine.MultiCastStop();  // what is queued still goes out before the engine ends
    engine.Release();
    return kExitOk;
  }
  netvane::LinkvaneEvents events;
  bool failed = false;
  // Makes one printed line from one event: the sender comes out of the header text, and the
  // payload is then fetched with ReadData, using the `waiting` count that the event carried. A
  // handler cannot end the loop itself, so a failed write sets a flag that RunUntilSignal tests
  // before its next step.
  events.ClientResponse = [&](int32_t id, const netvane::Variant& head, int32_t waiting, int32_t) {
    if (id != 0) return;
    std::string header = Text(head);
    std::string from = "?";
    std::string port;
    if (size_t a = header.find("FromURL: "); a != std::string::npos) {
      from = header.substr(a + 9, header.find("\r\n", a) - a - 9);
    }
    // Skips the 10 characters of "FromPORT: " and takes all that follows, which relies on this
    // being the last field with no line end after it.
    if (size_t p = header.find("FromPORT: "); p != std::string::npos) port = header.substr(p + 10);
    netvane::ReadDataResult data = engine.ReadData(0, waiting);
    std::string text = Text(data.retData);
    // "hello" gains a newline and "hello\n" keeps the one it has. The test for empty comes first
    // because back() on an empty string is undefined; an empty message still prints its sender.
    if (text.empty() || text.back() != '\n') text += '\n';
    std::string line = from + ":" + port + " " + text;
    if (!WriteAll(STDOUT_FILENO, line)) failed = true;
  };
  engine.SetEvents(events);
  RunUntilSignal(*bus, [&] { return failed; });
  // The handler refers to locals of this function, so it is detached before they go.
  engine.SetEvents({});
  engine.Release();
  if (failed && errno == EPIPE) DieOf(SIGPIPE);
  if (failed)
    throw Failure(kExitWrite,
                  std::string("cannot write to standard output: ") + std::strerror(errno));
  if (PendingSignal() != 0) DieOf(PendingSignal());
  return kExitOk;
}

// Resolves the folder and writes the class file before the engine object exists, then starts the
// server by that file's ProgId. From then on the work here is the log, written from InstStatus
// events while the bus is turned.
int ServeCommand(const std::vector<std::string>& words) {
  Args args(words);
  std::string dir = ".";
  int port = 8080;
  std::string cert;
  std::string key;
  bool dirGiven = false;
  while (!args.Done()) {
    if (!args.AtOption()) {
      if (dirGiven) throw UsageError("one folder only");
      dir = args.Take();
      dirGiven = true;
      continue;
    }
    std::string opt = args.Take();
    if (opt == "-h" || opt == "--help") {
      std::cout << kServeHelp;
      return kExitOk;
    }
    if (opt == "--port" || opt == "-p") {
      port = Port(args.Value(opt));
    } else if (opt == "--tls") {
      // Two values follow the one option, certificate first and key second. A non-empty `cert` is
      // also what selects HTTPS further down.
      cert = args.Value(opt);
      key = args.Value(opt);
    } else {
      throw UsageError("unknown option " + opt);
    }
  }
  std::error_code ec;
  // canonical fails on a path that does not exist and resolves links and "..", which gives the
  // engine, a process with a current folder of its own, an absolute root.
  fs::path root = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(root)) throw Failure(kExitFailure, dir + " is not a folder");
  ServeClass servlet(root);
  auto bus = OpenBus();
  netvane::LinkvaneClient engine(bus);
  CreateObject([&] { engine.Create(); }, "Linkvane");
  std::string scheme = "http";
  int32_t started = 0;
  if (!cert.empty()) {
    // Asked by introspection beforehand, so that an engine without this method gets advice to
    // update instead of a bare bus error.
    if (!Offers(engine, "org.netvane.Secure1", "ServerStartTls")) {
      engine.Release();
      throw Failure(kExitFailure,
                    "this netvane does not speak TLS: update netvane, or serve without --tls");
    }
    // A relative path would be read against the other process's current folder.
    fs::path c = fs::absolute(cert);
    fs::path k = fs::absolute(key);
    // The signature has to match the list one for one: string ProgId, int32 port, then two string
    // paths.
    netvane::BusReply reply = RawCall(engine, "org.netvane.Secure1", "ServerStartTls", "siss",
                                      {servlet.ProgId(), int32_t{port}, c.string(), k.string()});
    // A failed call, an empty reply and a value of another type all become 0, which is not 3 and
    // so counts as not started.
    started = reply.ok && !reply.values.empty() && reply.values[0].IsInt32()
                  ? reply.values[0].AsInt32()
                  : 0;
    if (started != 3) {
      // The reason has to be fetched before Release, from the same object that refused to start.
      netvane::BusReply why = RawCall(engine, "org.netvane.Secure1", "LastServerError", "", {});
      std::string reason =
          why.ok && !why.values.empty() && why.values[0].IsString() ? why.values[0].AsString() : "";
      engine.Release();
      throw Failure(kExitFailure, "cannot serve HTTPS on port " + std::to_string(port) +
                                      (reason.empty() ? "" : ": " + reason));
    }
    scheme = "https";
  } else {
    started = engine.ServerStart(servlet.ProgId(), port);
  }
  // With TLS anything but 3 has already thrown, so this speaks for the plain HTTP start.
  if (started != 3) {
    engine.Release();
    throw Failure(kExitFailure, "cannot listen on port " + std::to_string(port) +
                                    " (it is in use): choose another with --port");
  }
  // Goes to standard error, which leaves standard output to the connection lines.
  std::cerr << "vane: serving " << root.string() << " at " << scheme << "://127.0.0.1:" << port
            << "/ until Ctrl-C" << std::endl;
  bool failed = false;
  netvane::LinkvaneEvents events;
  // Status 5 is logged as opened and 4 as closed; other statuses print nothing.
  events.InstStatus = [&](int32_t conn, int32_t status) {
    std::string line;
    if (status == 5) {
      line = Now() + " connection " + std::to_string(conn) + " opened\n";
    } else if (status == 4) {
      std::string head = engine.ServerReadHeader(conn);
      // Keeps the first line of the header: "GET / HTTP/1.1\r\nHost: x" gives "GET / HTTP/1.1".
      // Without a CR the whole text is kept, and an empty header leaves out the "after" part.
      std::string request = head.substr(0, head.find('\r'));
      line = Now() + " connection " + std::to_string(conn) + " closed" +
             (request.empty() ? "" : " after " + request) + "\n";
    } else {
      return;
    }
    if (!WriteAll(STDOUT_FILENO, line)) failed = true;
  };
  engine.SetEvents(events);
  RunUntilSignal(*bus, [&] { return failed; });
  engine.SetEvents({});
  engine.Release();
  if (failed && errno == EPIPE) DieOf(SIGPIPE);
  if (PendingSignal() != 0) DieOf(PendingSignal());
  return kExitOk;
}

// Checks the options and attachments while parsing, before standard input is read, so a wrong
// command line fails at once instead of waiting for text. Then one job goes to the engine, and
// MailStatus events decide the result.
int MailCommand(const std::vector<std::string>& words) {
  Args args(words);
  std::string server;
  std::string from;
  std::string subject;
  std::string to;
  std::string cc;
  std::string attachments;
  // Builds the lists that SendMail takes, so that a and then b give "a;b". An item with a
  // semicolon inside would read as two, hence the refusal.
  auto add = [](std::string& list, const std::string& item, const char* what) {
    if (item.empty() || item.find(';') != std::string::npos) {
      throw UsageError(std::string(what) + " takes one item without \";\": give it once per item");
    }
    list += (list.empty() ? "" : ";") + item;
  };
  while (!args.Done()) {
    if (!args.AtOption())
      throw UsageError("unexpected \"" + args.Peek() + "\" (the text comes on standard input)");
    std::string opt = args.Take();
    if (opt == "-h" || opt == "--help") {
      std::cout << kMailHelp;
      return kExitOk;
    }
    if (opt == "--server") {
      server = args.Value(opt);
    } else if (opt == "--from") {
      from = args.Value(opt);
    } else if (opt == "--to") {
      add(to, args.Value(opt), "--to");
    } else if (opt == "--cc") {
      add(cc, args.Value(opt), "--cc");
    } else if (opt == "--subject") {
      subject = args.Value(opt);
    } else if (opt == "--attach") {
      std::string file = args.Value(opt);
      std::error_code ec;
      // The absolute path is what `add` checks later, so a semicolon in the name of a parent
      // folder is refused as well.
      fs::path path = fs::absolute(file, ec);
      if (!fs::is_regular_file(path, ec))
        throw Failure(kExitRead, "cannot attach " + file + ": not a readable file");
      add(attachments, path.string(), "--attach");
    } else {
      throw UsageError("unknown option " + opt);
    }
  }
  // An option given with an empty value counts as missing; Cc and attachments may stay empty.
  if (server.empty() || from.empty() || to.empty() || subject.empty()) {
    throw UsageError("mail needs --server, --from, --to and --subject");
  }
  std::string text = ReadAll(STDIN_FILENO, "the mail's text on standard input");
  // The composer sends lines as they are: mail wants CR LF.
  std::string body;
  // Adds a CR just where an LF lacks one: "a\nb\r\nc" becomes "a\r\nb\r\nc", with no CR doubled.
  // Testing i == 0 first keeps text[i - 1] in bounds.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) body += '\r';
    body += text[i];
  }
  auto bus = OpenBus();
  netvane::ComSmtpClient mail(bus);
  CreateObject([&] { mail.Create(); }, "ComSMTP");
  int attempts = 0;
  // -1 stands for no outcome yet, 0 for sent and 1 for a failed attempt.
  int last = -1;
  netvane::ComSmtpEvents events;
  events.MailStatus = [&](int32_t id, int32_t status) {
    if (id != 1) return;
    ++attempts;
    last = status;
  };
  // Attached before the job is handed over, so that its first status finds a handler.
  mail.SetEvents(events);
  mail.SendMail(1, server, from, to, cc, subject, body, attachments);
  // A failed attempt is tried once more when it can be; a job that cannot be sent at all
  // is reported once. The queue says which.
  bool over = false;
  // Status 0 or a second report ends the wait. After a first report of 1 the queue is asked once,
  // since clearing `last` stops this branch from running again. A job still pending means another
  // attempt, so 1 then 0 succeeds and 1 then 1 fails. An empty queue means no retry: `last` goes
  // back to 1 and the wait ends after one report.
  RunUntilSignal(*bus, [&] {
    if (last == 0 || attempts >= 2) over = true;
    if (last == 1 && attempts == 1 && !over) {
      last = -1;
      if (mail.PendingCount() == 0) over = true, last = 1;
    }
    return over;
  });
  // A signal can end the wait with no outcome, so it is tested before `last`, which would
  // otherwise be reported as a refused mail.
  if (PendingSignal() != 0) {
    mail.Release();
    DieOf(PendingSignal());
  }
  mail.Release();
  if (last != 0) {
    throw Failure(kExitFailure, "the mail was not sent: " + server +
                                    " refused it or could not be reached (check the server, the "
                                    "addresses and the attachments)");
  }
  return kExitOk;
}

}  // namespace vane
