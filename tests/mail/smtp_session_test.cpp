// The mail object, its queue and its SMTP session against real SMTP peers on loopback:
// aiosmtpd for whole messages (parsed with Python's email package), a scripted raw server
// for odd dialogues. The main loop and the session's idle and pause times run on a
// ManualClock, so the 2 s tick, the 2 s pause and the 30 s silence take no real time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "loop/main_loop.h"
#include "mail/com_smtp.h"
#include "net/select_socket.h"
#include "tests/http/tls_peers.h"
#include "tests/mail/smtp_peer.h"

namespace netvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CheckMessage;
using testing::ReadLog;
using testing::SmtpPeer;
using Events = std::vector<std::pair<int, int>>;

class RecordedEvents final : public MailEventDelivery {
 public:
  void MailStatus(int32_t mailId, int32_t status) override { events.emplace_back(mailId, status); }
  Events events;
};

class MailSession : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("netvane-mail-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(dir_);
    NewMailObject();
  }
  void TearDown() override {
    mail_.reset();
    fs::remove_all(dir_);
  }

  void NewMailObject() {
    mail_.reset();
    recorded_.events.clear();
    mail_ = std::make_unique<CComSMTP>(ComSmtpSetup{&loop_, &loop_.TestClock(), &recorded_, {}});
  }

  // Runs the main loop in real time, the clock standing still, until done() or 10 s.
  bool RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop_.RunPending();
      std::this_thread::sleep_for(5ms);
    }
    loop_.RunPending();
    return true;
  }
  // Serves the main loop for a short real time, for what must not happen.
  void Settle(std::chrono::milliseconds span = 300ms) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      loop_.RunPending();
      std::this_thread::sleep_for(5ms);
    }
  }
  bool EventCount(size_t n) {
    return RunUntil([&] { return recorded_.events.size() >= n; });
  }
  // One dispatch tick.
  void Tick() { loop_.AdvanceAndRun(2000ms); }

  std::unique_ptr<SmtpPeer> Script(const std::string& script) {
    log_ = dir_ / (script + ".log");
    return std::make_unique<SmtpPeer>("script", 0, std::vector<std::string>{log_.string(), script});
  }
  // The lines the scripted peer logged on connection `conn`.
  std::vector<std::string> Wire(int conn = 1) const {
    std::vector<std::string> lines;
    const std::string prefix = std::to_string(conn) + " ";
    for (const std::string& line : ReadLog(log_))
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    return lines;
  }
  bool WireHas(const std::string& line, int conn = 1) {
    return RunUntil([&] {
      const auto wire = Wire(conn);
      return std::find(wire.begin(), wire.end(), line) != wire.end();
    });
  }
  void Send(int id, const std::string& server, const std::string& from = "Ann <ann@example.com>",
            const std::string& subject = "Hello", const std::string& attachments = "") {
    // Recipients with blanks around them: each is trimmed.
    mail_->SendMail(id, server, from, "bob@example.com; carl@example.com ", " dan@example.com",
                    subject, "Hi Bob\r\n.\r\nbye", attachments);
  }

  ManualMainLoop loop_;
  RecordedEvents recorded_;
  std::unique_ptr<CComSMTP> mail_;
  fs::path dir_;
  fs::path log_;
};

std::string Server(const SmtpPeer& peer) {
  return "127.0.0.1:" + std::to_string(peer.Port());
}

const std::string kEhlo = "EHLO " + CSelectSocket::GetLocalHostName();
const std::string kHelo = "HELO " + CSelectSocket::GetLocalHostName() + " ";
const std::vector<std::string> kWholeDialogue = {"<connected>",
                                                 kEhlo,
                                                 "MAIL FROM:<ann@example.com>",
                                                 "RCPT TO:<bob@example.com>",
                                                 "RCPT TO:<carl@example.com>",
                                                 "RCPT TO:<dan@example.com>",
                                                 "DATA",
                                                 "<end of data>",
                                                 "QUIT"};

TEST_F(MailSession, DialogueInOrderWhateverWayTheRepliesArrive) {
  // One reply line per read, multi-line replies in one packet, replies cut into pieces; a
  // server that does not know EHLO is greeted with HELO next.
  std::vector<std::string> withHelo = kWholeDialogue;
  withHelo.insert(withHelo.begin() + 2, kHelo);
  for (const std::string script : {"normal", "multiline", "split", "noehlo"}) {
    NewMailObject();
    auto peer = Script(script);
    Send(7, "  " + Server(*peer) + " ");  // blanks around the server are trimmed
    EXPECT_EQ(mail_->PendingCount(), 1);
    Tick();
    EXPECT_EQ(mail_->PendingCount(), 0);
    ASSERT_TRUE(EventCount(1)) << script;
    ASSERT_TRUE(WireHas("QUIT")) << script;
    EXPECT_EQ(Wire(), script == "noehlo" ? withHelo : kWholeDialogue) << script;
    EXPECT_EQ(recorded_.events, (Events{{7, 0}})) << script;
    ASSERT_TRUE(RunUntil([&] { return !mail_->IsBusy(); })) << script;
  }
}

TEST_F(MailSession, RefusedRecipientSendsResetAndClosesAfterThePause) {
  auto peer = Script("rcpt550");
  Send(3, Server(*peer));
  Tick();
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(recorded_.events, (Events{{3, 1}}));
  ASSERT_TRUE(WireHas("RSET"));
  EXPECT_EQ(Wire(), (std::vector<std::string>{"<connected>", kEhlo, "MAIL FROM:<ann@example.com>",
                                              "RCPT TO:<bob@example.com>", "RSET"}));
  EXPECT_EQ(mail_->PendingCount(), 1);  // put back for its second attempt
  // The connection stays for the pause, then closes.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(mail_->IsBusy());
  loop_.AdvanceAndRun(1000ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(mail_->IsBusy());
  // The pause ends on the session's clock at the very time the queue's next dispatch tick
  // falls due: the clock is moved by hand and the session watched without running the
  // main loop, so the tick (the second attempt) comes only after the close, as it would
  // whichever thread came first.
  loop_.TestClock().Advance(1000ms);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (mail_->IsBusy() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(mail_->IsBusy());
  ASSERT_TRUE(WireHas("<closed>"));

  // The second attempt fails the same way, and then the job is gone.
  Tick();
  ASSERT_TRUE(EventCount(2));
  ASSERT_TRUE(WireHas("RSET", 2));
  Tick();
  ASSERT_TRUE(RunUntil([&] { return !mail_->IsBusy(); }));
  EXPECT_EQ(mail_->PendingCount(), 0);
  for (int i = 0; i < 3; ++i) Tick();
  Settle();  // nothing more may come
  EXPECT_EQ(recorded_.events, (Events{{3, 1}, {3, 1}}));
}

TEST_F(MailSession, ServerClosingAfterMailFromFailsTheAttempt) {
  auto peer = Script("closemail");
  Send(4, Server(*peer));
  Tick();
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(recorded_.events, (Events{{4, 1}}));
  EXPECT_EQ(mail_->PendingCount(), 1);
  ASSERT_TRUE(RunUntil([&] { return !mail_->IsBusy(); }));
  // The next attempt starts again with the greeting, on a new connection.
  Tick();
  ASSERT_TRUE(WireHas(kEhlo, 2));
}

TEST_F(MailSession, PendingCountAndClearPendingWithAJobInFlightThenSilence) {
  auto peer = Script("silent");
  for (int id = 1; id <= 3; ++id) Send(id, Server(*peer));
  EXPECT_EQ(mail_->PendingCount(), 3);
  Tick();
  EXPECT_EQ(mail_->PendingCount(), 2);
  ASSERT_TRUE(WireHas(kEhlo));
  mail_->ClearPending();
  EXPECT_EQ(mail_->PendingCount(), 0);
  // The silent server fails the attempt after about 30 s of idle ticks, and not before.
  for (int second = 0; second < 25; ++second) {
    loop_.TestClock().Advance(1000ms);
    std::this_thread::sleep_for(10ms);
  }
  loop_.RunPending();
  EXPECT_TRUE(recorded_.events.empty());
  for (int second = 0; second < 20 && recorded_.events.empty(); ++second) {
    loop_.TestClock().Advance(1000ms);
    Settle(30ms);
  }
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(recorded_.events, (Events{{1, 1}}));
  EXPECT_EQ(mail_->PendingCount(), 1);  // the job in flight came back into the empty queue
  ASSERT_TRUE(WireHas("<closed>"));
}

TEST_F(MailSession, SameServerReusesTheConnectionAnotherServerGetsItsOwn) {
  auto peer = Script("normal");
  Send(1, Server(*peer));
  Send(2, Server(*peer));
  Send(3, "localhost:" + std::to_string(peer->Port()));  // the same peer, another server string
  Tick();
  ASSERT_TRUE(EventCount(2));
  ASSERT_TRUE(WireHas("QUIT"));
  EXPECT_EQ(recorded_.events, (Events{{1, 0}, {2, 0}}));
  const std::vector<std::string> first = Wire(1);
  EXPECT_EQ(std::count(first.begin(), first.end(), kEhlo), 1);  // no second greeting
  EXPECT_EQ(std::count(first.begin(), first.end(), "MAIL FROM:<ann@example.com>"), 2);
  EXPECT_EQ(first.back(), "QUIT");
  ASSERT_TRUE(RunUntil([&] { return !mail_->IsBusy(); }));
  Tick();
  ASSERT_TRUE(EventCount(3));
  EXPECT_EQ(recorded_.events.back(), std::make_pair(3, 0));
  EXPECT_EQ(Wire(2), kWholeDialogue);
}

TEST_F(MailSession, InvalidJobsAreReportedAndNotRetriedUnlessTheyRodeAlong) {
  auto peer = Script("normal");
  Send(1, Server(*peer), "Ann <ann@example.com>", "");  // no subject
  Send(2, Server(*peer));
  Tick();
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(recorded_.events, (Events{{1, 1}}));
  EXPECT_FALSE(mail_->IsBusy());
  Tick();
  ASSERT_TRUE(EventCount(2));
  EXPECT_EQ(recorded_.events.back(), std::make_pair(2, 0));
  ASSERT_TRUE(RunUntil([&] { return !mail_->IsBusy(); }));

  // Behind a job for the same server, an invalid job is taken along, reported, put back,
  // and reported once more at its own dispatch.
  recorded_.events.clear();
  Send(3, Server(*peer));
  Send(4, Server(*peer), "no address");
  Tick();
  ASSERT_TRUE(EventCount(2));
  EXPECT_EQ(recorded_.events, (Events{{3, 0}, {4, 1}}));
  ASSERT_TRUE(RunUntil([&] { return !mail_->IsBusy(); }));
  Tick();
  ASSERT_TRUE(EventCount(3));
  for (int i = 0; i < 2; ++i) Tick();
  Settle();
  EXPECT_EQ(recorded_.events, (Events{{3, 0}, {4, 1}, {4, 1}}));
  EXPECT_EQ(mail_->PendingCount(), 0);
}

TEST_F(MailSession, AnAddressCarryingCommandParametersIsInvalid) {
  // The recipient's spaces would carry NOTIFY and ORCPT into RCPT TO, and the ";" after
  // them a second recipient of the sender's choosing.
  auto peer = Script("normal");
  mail_->SendMail(5, Server(*peer), "ann@example.com",
                  "a@b.org NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;evil@x.org", "", "Hi", "body", "");
  Tick();
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(recorded_.events, (Events{{5, 1}}));
  Settle();
  EXPECT_TRUE(Wire(1).empty()) << "nothing reached the server";
}

TEST_F(MailSession, ConnectRefusedFailsTheAttempt) {
  int port = 0;
  {
    auto peer = Script("normal");
    port = peer->Port();
  }  // nobody listens there any more
  Send(9, "127.0.0.1:" + std::to_string(port));
  Tick();
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(recorded_.events, (Events{{9, 1}}));
  EXPECT_EQ(mail_->PendingCount(), 1);
}

// The dialogue waits on the session's select thread after every reply; at the lowest
// priority a busy machine would keep it from running for far longer than the server takes.
TEST_F(MailSession, SelectThreadRunsAtTheProcessPriority) {
  auto peer = Script("silent");
  Send(1, Server(*peer));
  Tick();
  ASSERT_TRUE(WireHas(kEhlo));  // the session's select thread is in the dialogue
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  int threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const auto tid = static_cast<id_t>(std::stoi(task.path().filename().string()));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) continue;  // a connect thread that has just ended
    ++threads;
    EXPECT_EQ(nice, own) << "thread " << tid;
  }
  EXPECT_GE(threads, 2);  // this thread and the session's select thread at least
}

class MailToAiosmtpd : public MailSession {
 protected:
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::string RandomBytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 16);
    }
    return bytes;
  }
};

TEST_F(MailToAiosmtpd, MessageArrivesIntactWithEveryAttachment) {
  const fs::path inbox = dir_ / "inbox";
  fs::create_directories(inbox);
  SmtpPeer peer("aiosmtpd", 0, {inbox.string()});
  const std::string body =
      "Dear Bob,\r\n.a line with a period\r\n..two\r\nequals = sign, caf\xc3\xa9\r\n" +
      std::string(200, 'x') + "\r\ntrailing blank \r\n\r\n.";
  const std::vector<std::string> files = {
      WriteFile("empty.bin", ""), WriteFile("57.bin", RandomBytes(57, 1)),
      WriteFile("58.bin", RandomBytes(58, 2)), WriteFile("with blanks.dat", RandomBytes(300001, 3)),
      WriteFile("nul.bin", std::string(1000, '\0'))};
  std::string attachments;
  for (const std::string& f : files) attachments += f + ";";
  mail_->SendMail(11, Server(peer), "Ann <ann@example.com>", "bob@example.com", "carl@example.com",
                  "Report", body, attachments);
  Tick();
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(recorded_.events, (Events{{11, 0}}));

  const std::string bodyFile = WriteFile("body.txt", body);
  int status = -1;
  const std::string check = CheckMessage(inbox / "1.eml", bodyFile, files, &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_THAT(check, ::testing::HasSubstr("From: Ann <ann@example.com>\nTo: bob@example.com\n"
                                          "Cc: carl@example.com\nSubject: Report\n"));
  std::ifstream envelope(inbox / "1.env");
  std::string envelopeText((std::istreambuf_iterator<char>(envelope)), {});
  EXPECT_EQ(envelopeText, "ann@example.com\nbob@example.com\ncarl@example.com\n");
}

// Port 25 is shared by the whole test namespace: CTest runs this one alone (RESOURCE_LOCK).
TEST_F(MailToAiosmtpd, PlainHostUsesPort25) {
  const fs::path inbox = dir_ / "inbox25";
  fs::create_directories(inbox);
  SmtpPeer peer("aiosmtpd", 25, {inbox.string()});
  Send(25, "127.0.0.1");
  Tick();
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(recorded_.events, (Events{{25, 0}}));
  EXPECT_TRUE(fs::exists(inbox / "1.eml"));
}

// ---- Mail over TLS: aiosmtpd with STARTTLS (or TLS from the first byte) and a login,
// its certificates made by the test.

class MailOverTls : public MailToAiosmtpd {
 protected:
  static void SetUpTestSuite() {
    certs_ = new fs::path(fs::temp_directory_path() /
                          ("netvane-mail-certs-" + std::to_string(::getpid())));
    testing::MakeTestCertificates(*certs_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*certs_);
    delete certs_;
  }
  std::unique_ptr<SmtpPeer> Tls(const std::string& flavour, int port = 0) {
    inbox_ = dir_ / flavour;
    fs::create_directories(inbox_);
    return std::make_unique<SmtpPeer>(
        "aiosmtpd-tls", port, std::vector<std::string>{inbox_.string(), certs_->string(), flavour});
  }
  void Trust() { ASSERT_EQ(mail_->SetTrust((*certs_ / "ca.pem").string()), ""); }
  // The peer's login attempts, as "<mechanism> <user> ok|refused".
  std::vector<std::string> Logins() const { return ReadLog(inbox_ / "auth.log"); }
  void SendReport(int id, const std::string& server, const std::string& attachment = "") {
    mail_->SendMail(id, server, "Ann <ann@example.com>", "bob@example.com", "", "Report",
                    "Over TLS\r\n", attachment);
  }
  // What must not happen: further attempts and events, after a few more ticks.
  void NoMoreAttempts() {
    for (int i = 0; i < 3; ++i) Tick();
    Settle();
  }

  fs::path inbox_;
  static fs::path* certs_;
};
fs::path* MailOverTls::certs_ = nullptr;

TEST_F(MailOverTls, MailWithAnAttachmentArrivesAfterStartTlsAndTheLogin) {
  const struct {
    std::string flavour, login;
  } cases[] = {{"starttls", "PLAIN ann ok"}, {"loginonly", "LOGIN ann ok"}};
  const std::string file = WriteFile("report.bin", RandomBytes(100000, 9));
  const std::string body = WriteFile("body.txt", "Over TLS\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flavour);
    NewMailObject();
    auto peer = Tls(c.flavour);
    Trust();
    mail_->SetMailLogin("ann", "s3cret pass");
    SendReport(1, Server(*peer), file);
    Tick();
    ASSERT_TRUE(EventCount(1));
    EXPECT_EQ(recorded_.events, (Events{{1, 0}})) << mail_->LastMailError();
    EXPECT_EQ(mail_->LastMailError(), "");
    int status = -1;
    const std::string check = CheckMessage(inbox_ / "1.eml", body, {file}, &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_EQ(Logins(), std::vector<std::string>{c.login});
    ASSERT_TRUE(RunUntil([&] { return !mail_->IsBusy(); }));
  }
}

TEST_F(MailOverTls, WrongPasswordFailsOnceWithTheServersReason) {
  auto peer = Tls("starttls");
  Trust();
  mail_->SetMailLogin("ann", "wrong");
  SendReport(2, Server(*peer));
  Tick();
  ASSERT_TRUE(EventCount(1)) << mail_->LastMailError() << " " << ::testing::PrintToString(Logins());
  EXPECT_EQ(mail_->LastMailError().rfind("login refused: 535", 0), 0u) << mail_->LastMailError();
  NoMoreAttempts();  // the clock moves: the pause after RSET ends, and a retry would come
  EXPECT_EQ(recorded_.events, (Events{{2, 1}}));
  EXPECT_EQ(Logins(), std::vector<std::string>{"PLAIN ann refused"});
  EXPECT_EQ(mail_->PendingCount(), 0);
}

TEST_F(MailOverTls, ServerThatOffersNoStartTlsGetsNoPassword) {
  auto peer = Tls("notls");
  Trust();
  mail_->SetMailLogin("ann", "s3cret pass");
  SendReport(3, Server(*peer));
  Tick();
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(mail_->LastMailError(),
            "the server offers no STARTTLS: the login is not sent in the clear");
  NoMoreAttempts();  // the clock moves: the pause after RSET ends, and a retry would come
  EXPECT_EQ(recorded_.events, (Events{{3, 1}}));
  EXPECT_TRUE(Logins().empty());
  EXPECT_FALSE(fs::exists(inbox_ / "1.eml"));
}

TEST_F(MailOverTls, CertificateThatFailsVerificationFailsTheAttemptWithItsReason) {
  const struct {
    std::string flavour;
    bool trust;
    std::string reason;
  } cases[] = {{"expired", true, "certificate has expired"},
               {"starttls", false, "unable to get local issuer certificate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flavour);
    NewMailObject();
    auto peer = Tls(c.flavour);
    if (c.trust) Trust();
    SendReport(4, Server(*peer));
    Tick();
    ASSERT_TRUE(EventCount(1));
    EXPECT_EQ(mail_->LastMailError(), c.reason);
    NoMoreAttempts();
    EXPECT_EQ(recorded_.events, (Events{{4, 1}}));
    EXPECT_FALSE(fs::exists(inbox_ / "1.eml"));
  }
}

TEST_F(MailOverTls, Port465SpeaksTlsFromTheFirstByte) {
  auto peer = Tls("implicit", 465);
  Trust();
  mail_->SetMailLogin("ann", "s3cret pass");
  SendReport(5, "localhost:465");
  Tick();
  ASSERT_TRUE(EventCount(1));
  EXPECT_EQ(recorded_.events, (Events{{5, 0}})) << mail_->LastMailError();
  EXPECT_EQ(Logins(), std::vector<std::string>{"PLAIN ann ok"});
  EXPECT_TRUE(fs::exists(inbox_ / "1.eml"));
}

}  // namespace
}  // namespace netvane
