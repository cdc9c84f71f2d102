// The end of the desktop session as a netvane process answers it, with real engine and
// mail objects served on the test bus: nothing busy ends without a question; a busy
// engine and a mail in flight each ask with their own prompt, and the first No cancels.
#include "app/session_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_main_loop.h"
#include "app/class_factory.h"
#include "app/exported_object.h"
#include "app/loop_driver.h"
#include "app/netvane_app.h"
#include "client/com_smtp_client.h"
#include "client/linkvane_client.h"
#include "engine/linkvane.h"
#include "interfaces/interfaces.h"
#include "mail/com_smtp.h"
#include "tests/app/dialog_test_support.h"
#include "tests/support/bytes.h"

namespace netvane {
namespace {

using testing::BytesOf;
using testing::EnsureWidgetsApplication;
using testing::RunQtUntil;

// A loopback listener that never accepts: a connection to it is made by the kernel and
// then hears nothing, so an HTTP request or a mail to it stays in flight.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The class objects of both classes, exported on a connection of this process as the
// process shown to a user exports them (without taking the bus names, which other tests
// use), served by this thread's Qt loop.
class ServedObjects {
 public:
  ServedObjects()
      : bus_(BusConnection::OpenSession()),
        driver_(bus_, mainLoop_),
        engines_(MakeClassFactory(ServedClass::Linkvane, bus_, driver_, mainLoop_)),
        mail_(MakeClassFactory(ServedClass::ComSMTP, bus_, driver_, mainLoop_)) {}

  std::string Name() const { return bus_->UniqueName(); }
  std::vector<ClassFactory*> Factories() { return {engines_.get(), mail_.get()}; }
  ClassFactory& Mail() { return *mail_; }

 private:
  std::shared_ptr<BusConnection> bus_;
  AppMainLoop mainLoop_;
  LoopDriver driver_;
  std::unique_ptr<ClassFactory> engines_;
  std::unique_ptr<ClassFactory> mail_;
};

// A client on a thread of its own, holding one engine object and one mail object of
// `server`: its calls wait for their replies, which this thread's loop serves. Between
// the work it is given it keeps serving its connection, so the events the objects fire
// are answered.
class ClientThread {
 public:
  using Work = std::function<void(LinkvaneClient& engine, ComSmtpClient& mail)>;

  explicit ClientThread(const std::string& server) : thread_([this, server] { Main(server); }) {
    Run([](LinkvaneClient&, ComSmtpClient&) {});  // both objects made
  }
  ~ClientThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    RunQtUntil([this] { return finished_.load(); });
    thread_.join();
  }

  /// Runs `work` on the client's thread; serves this thread's loop until it is done.
  void Run(Work work) {
    {
      std::lock_guard lock(mutex_);
      work_ = std::move(work);
      done_ = false;
    }
    ASSERT_TRUE(RunQtUntil([this] {
      std::lock_guard lock(mutex_);
      return done_;
    }));
    std::lock_guard lock(mutex_);
    if (!error_.empty()) ADD_FAILURE() << error_;
    error_.clear();
  }

 private:
  void Main(const std::string& server) {
    try {
      auto bus = BusConnection::OpenSession();
      LinkvaneClient engine(bus);
      engine.SetPeerConnection(false);
      engine.Create(server, interfaces::kLinkvaneFactoryPath);
      ComSmtpClient mail(bus);
      mail.SetPeerConnection(false);
      mail.Create(server, interfaces::kComSmtpFactoryPath);
      for (;;) {
        Work work;
        // Woken by the bus only, so the flags are looked at every few milliseconds.
        bus->RunUntil(
            [&] {
              std::lock_guard lock(mutex_);
              return work_ != nullptr || stop_;
            },
            5'000);
        {
          std::lock_guard lock(mutex_);
          if (stop_) break;
          work = std::move(work_);
          work_ = nullptr;
        }
        if (!work) continue;
        std::string error;
        try {
          work(engine, mail);
        } catch (const std::exception& e) {
          error = e.what();
        }
        std::lock_guard lock(mutex_);
        error_ = error;
        done_ = true;
      }
      engine.Release();
      mail.Release();
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      error_ = e.what();
      done_ = true;
    }
    finished_ = true;
  }

  std::mutex mutex_;
  Work work_;
  bool done_ = false;
  bool stop_ = false;
  std::string error_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The questions asked, answered from `answers` in turn (Yes once they run out).
struct Asker {
  std::vector<bool> answers;
  std::vector<std::string> asked;
  AskYesNo Ask() {
    return [this](std::string_view prompt) {
      asked.emplace_back(prompt);
      return asked.size() <= answers.size() ? answers[asked.size() - 1] : true;
    };
  }
};

const std::string kEngine(kBusyAtShutdownPrompt);
const std::string kMail(kMailBusyAtShutdownPrompt);

TEST(SessionEnd, NothingBusyEndsWithoutAQuestion) {
  EnsureWidgetsApplication();
  ServedObjects served;
  Asker none;
  EXPECT_EQ(AnswerSessionEnd(served.Factories(), none.Ask()), SessionEndAnswer::Allow);
  ClientThread client(served.Name());  // an idle engine and an idle mail object
  EXPECT_EQ(AnswerSessionEnd(served.Factories(), none.Ask()), SessionEndAnswer::Allow);
  EXPECT_EQ(AnswerSessionEnd({nullptr, nullptr}, none.Ask()), SessionEndAnswer::Allow);
  EXPECT_TRUE(none.asked.empty());
}

TEST(SessionEnd, BusyObjectsAskInTurnAndTheFirstNoCancels) {
  EnsureWidgetsApplication();
  ServedObjects served;
  SilentListener silent;
  ClientThread client(served.Name());

  // A request in flight keeps the engine busy.
  client.Run([&](LinkvaneClient& engine, ComSmtpClient&) {
    engine.ClientRequest("127.0.0.1", silent.Port(), BytesOf("GET / HTTP/1.1\r\nHost: x"),
                         BytesOf(""), 0, 0);
  });
  const struct {
    std::vector<bool> answers;
    SessionEndAnswer want;
    std::vector<std::string> asked;
  } engineOnly[] = {
      {{true}, SessionEndAnswer::Allow, {kEngine}},
      {{false}, SessionEndAnswer::Cancel, {kEngine}},
  };
  for (const auto& c : engineOnly) {
    Asker asker{c.answers, {}};
    EXPECT_EQ(AnswerSessionEnd(served.Factories(), asker.Ask()), c.want);
    EXPECT_EQ(asker.asked, c.asked);
  }

  // A mail handed to its session on the next tick stays in flight as well.
  client.Run([&](LinkvaneClient&, ComSmtpClient& mail) {
    mail.SendMail(1, "127.0.0.1:" + std::to_string(silent.Port()), "from@example.org",
                  "to@example.org", "", "subject", "body", "");
  });
  ASSERT_TRUE(RunQtUntil(
      [&] {
        const auto objects = served.Mail().LiveObjects();
        return !objects.empty() && !objects[0]->SessionEndPrompt().empty();
      },
      10'000));
  const struct {
    std::vector<bool> answers;
    SessionEndAnswer want;
    std::vector<std::string> asked;
  } both[] = {
      {{true, true}, SessionEndAnswer::Allow, {kEngine, kMail}},
      {{true, false}, SessionEndAnswer::Cancel, {kEngine, kMail}},
      {{false}, SessionEndAnswer::Cancel, {kEngine}},  // nobody asked after the first No
  };
  for (const auto& c : both) {
    Asker asker{c.answers, {}};
    EXPECT_EQ(AnswerSessionEnd(served.Factories(), asker.Ask()), c.want);
    EXPECT_EQ(asker.asked, c.asked);
  }
  // The mail object alone, answered No.
  Asker mailOnly{{false}, {}};
  EXPECT_EQ(AnswerSessionEnd({nullptr, &served.Mail()}, mailOnly.Ask()), SessionEndAnswer::Cancel);
  EXPECT_EQ(mailOnly.asked, std::vector<std::string>{kMail});
}

}  // namespace
}  // namespace netvane
