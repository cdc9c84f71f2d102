/*
 * Exercises URL splitting, host and user lookups, and handing a target to the desktop opener. The
 * URL and address cases are tables whose rows run through one loop, and the host name cases run
 * inside a thread that has its own UTS namespace. The opener tests share a fixture that puts a
 * fake xdg-open script first on PATH, steers it through environment variables and reads back the
 * log it writes. Those variables belong to the whole process, so the fixture saves PATH and HOME
 * before changing them and restores them afterwards. Reading the log also deletes it, so a test
 * must read one run's log before it starts the next.
 */
#include "hostutil/host_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace netvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

// ---------------------------------------------------------------- CrackUrl

struct CrackCase {
  const char* url;
  bool ok;
  // A part left at nullptr is expected to come back empty. Rows with ok false give only the URL,
  // so they demand six empty parts and port 0.
  const char* scheme = nullptr;
  const char* host = nullptr;
  const char* path = nullptr;
  const char* extra = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  int port = 0;
};

// The rows fix where the cuts fall. User information ends at the last @ and splits at its first
// colon, so "a@b@h" gives user "a@b" and "u:p:q@h" gives password "p:q". The extra part starts at
// the first ? or # and keeps that character. Letter case is kept, yet "HTTP" still finds port 80.
TEST(CrackUrlPartsTest, SplitsUrlsIntoTheirSixPartsAndPort) {
  const CrackCase cases[] = {
      {"http://user:pw@example.com:8080/a/b.html?x=1&y=2#frag", true, "http", "example.com",
       "/a/b.html", "?x=1&y=2#frag", "user", "pw", 8080},
      {"http://example.com", true, "http", "example.com", "", "", "", "", 80},
      {"https://example.com/", true, "https", "example.com", "/", "", "", "", 443},
      {"ftp://anon@ftp.example.org/pub/file.txt", true, "ftp", "ftp.example.org", "/pub/file.txt",
       "", "anon", "", 21},
      {"gopher://g.example/1/menu", true, "gopher", "g.example", "/1/menu", "", "", "", 70},
      {"telnet://bbs.example", true, "telnet", "bbs.example", "", "", "", "", 23},
      {"ws://h.example/chat", true, "ws", "h.example", "/chat", "", "", "", 80},
      {"wss://h.example/chat", true, "wss", "h.example", "/chat", "", "", "", 443},
      {"HTTP://Host.Example/Index", true, "HTTP", "Host.Example", "/Index", "", "", "", 80},
      {"custom://h.example:99/x", true, "custom", "h.example", "/x", "", "", "", 99},
      {"custom://h.example/x", true, "custom", "h.example", "/x", "", "", "", 0},
      // Nothing is decoded.
      {"http://h/p%20q?a=%41+b", true, "http", "h", "/p%20q", "?a=%41+b", "", "", 80},
      {"http://h#top", true, "http", "h", "", "#top", "", "", 80},
      {"http://h?q", true, "http", "h", "", "?q", "", "", 80},
      {"http://h/a#f?not-query", true, "http", "h", "/a", "#f?not-query", "", "", 80},
      {"http://[::1]:8080/x", true, "http", "[::1]", "/x", "", "", "", 8080},
      {"https://[fe80::1]/", true, "https", "[fe80::1]", "/", "", "", "", 443},
      {"http://h:/p", true, "http", "h", "/p", "", "", "", 80},
      {"http://h:0/", true, "http", "h", "/", "", "", "", 0},
      {"http://h:65535", true, "http", "h", "", "", "", "", 65535},
      {"http://u:p:q@h/", true, "http", "h", "/", "", "u", "p:q", 80},
      {"http://a@b@h/", true, "http", "h", "/", "", "a@b", "", 80},
      {"http://:secret@h/", true, "http", "h", "/", "", "", "secret", 80},
      {"file:///tmp/a.txt", true, "file", "", "/tmp/a.txt", "", "", "", 0},
      {"mailto:someone@example.com?subject=Hello there", true, "mailto", "", "someone@example.com",
       "?subject=Hello there", "", "", 0},
      // No scheme.
      {"", false},
      {"www.example.com/index.html", false},
      {"/just/a/path", false},
      {"//h.example/path", false},
      {"://h.example/", false},
      {"1http://h/", false},
      {"ht tp://h/", false},
      // Unusable port or host.
      {"http://h:65536/", false},
      {"http://h:99999999999999999999/", false},
      {"http://h:80a/", false},
      {"http://h:-1/", false},
      {"http://h:+80/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
  };
  for (const CrackCase& c : cases) {
    SCOPED_TRACE(c.url);
    // The outputs start with values no row expects, so a row passes only if the call overwrites
    // every one of them, on failure too.
    std::string scheme = "junk", host = "junk", path = "junk", extra = "junk", user = "junk",
                password = "junk";
    int port = 12345;
    EXPECT_EQ(CrackUrlParts(c.url, scheme, host, path, extra, user, password, port), c.ok);
    // Building a std::string from a null pointer is undefined, so nullptr is turned into an empty
    // text first.
    auto want = [](const char* text) { return std::string(text ? text : ""); };
    EXPECT_EQ(scheme, want(c.scheme));
    EXPECT_EQ(host, want(c.host));
    EXPECT_EQ(path, want(c.path));
    EXPECT_EQ(extra, want(c.extra));
    EXPECT_EQ(user, want(c.user));
    EXPECT_EQ(password, want(c.password));
    EXPECT_EQ(port, c.port);
  }
}

// ---------------------------------------------------------- host and user

// Runs `body` on a thread of its own, in a UTS namespace of its own whose host name is
// `name`, so that what the code under test reads is a name the test chose. The test
// environment runs the suite as root of a user namespace of its own (scripts/testenv),
// which lets a thread take a UTS namespace. Empty, or what failed.
std::string WithHostName(const std::string& name, const std::function<void()>& body) {
  // Written by the thread and read only after join(), so it needs no lock.
  std::string failure;
  std::thread([&] {
    // The new namespace applies to the calling thread alone. Doing this on a short-lived thread
    // leaves the rest of the test process with its old host name.
    if (::unshare(CLONE_NEWUTS) != 0) {
      // errno is kept per thread, so the message has to be built here and not after the join.
      failure = std::string("unshare(CLONE_NEWUTS): ") + std::strerror(errno);
    } else if (::sethostname(name.data(), name.size()) != 0) {
      failure = std::string("sethostname: ") + std::strerror(errno);
    } else {
      // Runs only when both system calls worked, so a caller must check the returned text before
      // it trusts anything the body was meant to fill in.
      body();
    }
  }).join();
  return failure;
}

// Both names have predictable answers: a dotted address resolves to itself without a lookup, and
// the .invalid domain is reserved so that it never resolves. One address found leaves the second
// and third places to their "No Adr" texts.
TEST(HostInfoTest, HostNameAndAddressListFollowTheHostName) {
  struct {
    const char* hostName;
    const char* list;
  } const cases[] = {
      {"10.1.2.3", "10.1.2.3 <-> No Adr2 <-> No Adr3"},
      {"no-such-host.invalid", "Cant resolve host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostName);
    std::string name, list;
    ASSERT_EQ(WithHostName(c.hostName,
                           [&] {
                             name = LocalHostName();
                             list = LocalAddressList();
                           }),
              "");
    EXPECT_EQ(name, c.hostName);
    EXPECT_EQ(list, c.list);
  }
}

TEST(HostInfoTest, UserNameIsTheEffectiveUsers) {
  // Looks up the effective user ID in the user database, so neither the real user ID nor a
  // variable such as USER affects the expected name.
  const passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(LocalUserName(), entry->pw_name);
}

// The resolver's view of a name, found independently of the code under test.
std::vector<std::string> ResolveIpv4(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const bool resolved = getaddrinfo(name, nullptr, &hints, &found) == 0;
  std::vector<std::string> addresses;
  // After a failed lookup the loop starts at nullptr, and the result is an empty list.
  for (addrinfo* entry = resolved ? found : nullptr; entry; entry = entry->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    // The cast holds because the hints ask for AF_INET entries only.
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text,
              sizeof text);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(text);
    }
  }
  if (found) freeaddrinfo(found);
  return addresses;
}

TEST(HostInfoTest, AddressListForKnownAndUnknownNames) {
  struct {
    const char* name;
    const char* list;
  } const cases[] = {
      {"10.1.2.3", "10.1.2.3 <-> No Adr2 <-> No Adr3"},
      {"localhost", "127.0.0.1 <-> No Adr2 <-> No Adr3"},
      {"no-such-host.invalid", "Cant resolve host name"},
      {"", "Cant resolve host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "localhost") {
      if (ResolveIpv4("localhost") != std::vector<std::string>{"127.0.0.1"}) {
        continue;  // an unusual hosts file; the resolver-order test covers it
      }
    }
    EXPECT_EQ(AddressListForHost(c.name), c.list);
  }
}

// ------------------------------------------------------------ shell open

std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so callers who care must check that it
  // exists.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the fake opener saw, from the log it writes before it exits.
struct OpenerLog {
  bool ran = false;
  std::vector<std::string> args;
  // Stays -1 when no count was logged, which differs from an opener started with 0 arguments. It
  // is counted apart from args, because an argument containing a newline would spread over two log
  // lines.
  int argc = -1;
  std::string cwd, in, out, pid;
  bool leaked = false;
};

// A fake xdg-open first on PATH that logs its arguments, working directory,
// standard streams and any inherited test descriptor, then exits with
// FAKE_OPENER_STATUS, or dies of FAKE_OPENER_SIGNAL, after FAKE_OPENER_SLEEP.
class OpenWithShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("NETVANE_TEST_TMP");
    // mkdtemp replaces the six X characters in place, so it needs this writable buffer, which
    // afterwards holds the real path.
    std::string pattern = std::string(base ? base : "/tmp") + "/hostutil.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "empty");
    fs::create_directories(dir_ / "home");
    // The script reads its stream links before the braces redirect output, otherwise fd/1 would
    // show the log file. It writes to a .part file and renames it, so a log that exists is
    // complete. The .done file appears after the sleep and just before the script ends by signal
    // or exit status.
    std::ofstream(dir_ / "bin/xdg-open") << R"sh(#!/bin/sh
out=$(readlink /proc/$$/fd/1)
in=$(readlink /proc/$$/fd/0)
{
  echo "argc=$#"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  echo "cwd=$(pwd)"
  echo "in=$in"
  echo "out=$out"
  echo "pid=$$"
  for f in /proc/$$/fd/*; do
    [ "$(readlink "$f")" = "$FAKE_OPENER_MARKER" ] && echo leaked
  done
} > "$FAKE_OPENER_LOG.part"
mv "$FAKE_OPENER_LOG.part" "$FAKE_OPENER_LOG"
sleep "${FAKE_OPENER_SLEEP:-0}"
touch "$FAKE_OPENER_LOG.done"
[ -n "$FAKE_OPENER_SIGNAL" ] && kill -"$FAKE_OPENER_SIGNAL" $$
exit "${FAKE_OPENER_STATUS:-0}"
)sh";
    // The temporary stream closed the file at the end of its statement, so the script is fully
    // written and no longer open for writing when it is executed.
    fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
    std::ofstream(dir_ / "marker") << "x";
    // Deliberately inheritable: the opener must not see it all the same.
    markerFd_ = ::open((dir_ / "marker").c_str(), O_RDONLY);
    ASSERT_GE(markerFd_, 0);

    for (const char* name : {"PATH", "HOME"}) {
      const char* value = std::getenv(name);
      // Copied before the setenv calls below replace the values. nullopt records a variable that
      // was not set, as distinct from one set to an empty text.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // The system directories stay on PATH because the script itself needs readlink, mv, sleep and
    // touch.
    setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("FAKE_OPENER_LOG", Log().c_str(), 1);
    setenv("FAKE_OPENER_MARKER", (dir_ / "marker").c_str(), 1);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp failed, so the descriptor may
    // still be -1.
    if (markerFd_ >= 0) ::close(markerFd_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    for (const char* name : {"FAKE_OPENER_LOG", "FAKE_OPENER_MARKER", "FAKE_OPENER_STATUS",
                             "FAKE_OPENER_SIGNAL", "FAKE_OPENER_SLEEP"}) {
      unsetenv(name);
    }
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Log() const { return dir_ / "opener.log"; }

  // Returns the defaults, with ran false, when no log exists. Otherwise it consumes the log, so a
  // second call without a new run also reports ran false.
  OpenerLog ReadLog() {
    OpenerLog log;
    if (!fs::exists(Log())) return log;
    log.ran = true;
    std::istringstream lines(ReadFile(Log()));
    for (std::string line; std::getline(lines, line);) {
      // Drops as many characters as the key has, so "argc=1" gives "1". Call it only once
      // starts_with has matched, since substr throws if the line is shorter than the key.
      auto value = [&](const char* key) { return line.substr(std::string(key).size()); };
      if (line.starts_with("argc=")) log.argc = std::stoi(value("argc="));
      // "argc=1" does not match here, as its fourth character is c and not =.
      if (line.starts_with("arg=")) log.args.push_back(value("arg="));
      if (line.starts_with("cwd=")) log.cwd = value("cwd=");
      if (line.starts_with("in=")) log.in = value("in=");
      if (line.starts_with("out=")) log.out = value("out=");
      if (line.starts_with("pid=")) log.pid = value("pid=");
      if (line == "leaked") log.leaked = true;
    }
    fs::remove(Log());
    return log;
  }

  fs::path dir_;
  int markerFd_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Exit statuses 0, 2 and 3 become 0, 1 and 3; statuses 1, 4 and 5 become 10. The signal rows carry
// status 0, so their 10 can only come from the way the process died.
TEST_F(OpenWithShellTest, MapsTheOpenersOutcomeOntoTheCodes) {
  struct {
    const char* status;
    const char* signal;
    int code;
  } const cases[] = {
      {"0", nullptr, 0},  {"1", nullptr, 10}, {"2", nullptr, 1}, {"3", nullptr, 3},
      {"4", nullptr, 10}, {"5", nullptr, 10}, {"0", "TERM", 10}, {"0", "KILL", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.signal ? c.signal : ""));
    setenv("FAKE_OPENER_STATUS", c.status, 1);
    if (c.signal) {
      setenv("FAKE_OPENER_SIGNAL", c.signal, 1);
    } else {
      // Keeps a signal set by an earlier row from reaching this one, whatever the order of the
      // rows.
      unsetenv("FAKE_OPENER_SIGNAL");
    }
    EXPECT_EQ(OpenWithShell("http://localhost/doc.html"), c.code);
    OpenerLog log = ReadLog();
    // A failed start also yields 10, so this shows that the code came from an opener that really
    // ran.
    EXPECT_TRUE(log.ran);
  }
}

TEST_F(OpenWithShellTest, TargetArrivesAsOneUnchangedArgumentAndNothingElseRuns) {
  // This file appears only if some shell interprets a target as commands, which makes its absence
  // the check below.
  std::string pwned = (dir_ / "pwned").string();
  const std::string targets[] = {
      "a b; touch " + pwned + " $(id) 'q' \"z\"",
      "$(touch " + pwned + ")",
      "`touch " + pwned + "`",
      "x | touch " + pwned,
      "--help",
      "-e",
      "mailto:someone@example.com?subject=Hello there&body=a*b",
      "/tmp/name with spaces/*.txt",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(OpenWithShell(target), 0);
    OpenerLog log = ReadLog();
    ASSERT_TRUE(log.ran);
    EXPECT_EQ(log.argc, 1);
    EXPECT_EQ(log.args, std::vector<std::string>{target});
    EXPECT_FALSE(fs::exists(pwned));
  }
}

TEST_F(OpenWithShellTest, OpenerStartsInHomeWithNullStreamsAndNoEngineDescriptors) {
  EXPECT_EQ(OpenWithShell("file:///tmp/a.txt"), 0);
  OpenerLog log = ReadLog();
  ASSERT_TRUE(log.ran);
  // The temporary directory may be reached through a symbolic link, while the opener may report
  // the resolved path, so the expected side is resolved too.
  EXPECT_EQ(fs::path(log.cwd), fs::canonical(dir_ / "home"));
  EXPECT_EQ(log.in, "/dev/null");
  EXPECT_EQ(log.out, "/dev/null");
  // An exec alone would pass the marker descriptor on, so this holds only if it is closed on the
  // way to the opener.
  EXPECT_FALSE(log.leaked);
}

TEST_F(OpenWithShellTest, NothingToStartIsOtherFailure) {
  EXPECT_EQ(OpenWithShell(""), 10);
  // The explicit length, 4 + 1 + 6 = 11, carries the text past its zero byte. A process argument
  // ends at the first zero, so such a target could not arrive whole.
  EXPECT_EQ(OpenWithShell(std::string("safe\0--evil", 11)), 10);
  EXPECT_FALSE(ReadLog().ran);

  // A PATH holding only an empty directory leaves no xdg-open to find; TearDown puts the old value
  // back.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_EQ(OpenWithShell("http://localhost/"), 10);
  EXPECT_FALSE(ReadLog().ran);
}

TEST_F(OpenWithShellTest, SlowOpenerCountsAsOpenedAndIsReapedLater) {
  setenv("FAKE_OPENER_SLEEP", "2", 1);
  setenv("FAKE_OPENER_STATUS", "4", 1);  // a late failure no longer changes the answer
  fs::path done = Log().string() + ".done";
  // The wait of 200 ms ends long before the 2 s sleep, so the call has to answer without knowing
  // the exit status.
  EXPECT_EQ(OpenWithShell("http://localhost/slow", 200ms), 0);
  EXPECT_FALSE(fs::exists(done));  // returned while the opener was still running

  // The call may return before the script has written its log, so the test waits for the log
  // before reading it.
  ASSERT_TRUE(Eventually([&] { return fs::exists(Log()); }));
  OpenerLog log = ReadLog();
  ASSERT_FALSE(log.pid.empty());
  ASSERT_TRUE(Eventually([&] { return fs::exists(done); }));
  // Once it has ended nothing is left behind: no zombie under the test process.
  fs::path stat = "/proc/" + log.pid + "/stat";
  // A process that has ended but was not waited for keeps its /proc entry, so the entry vanishing
  // proves that it was reaped.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(stat); }));
}

}  // namespace
}  // namespace netvane
