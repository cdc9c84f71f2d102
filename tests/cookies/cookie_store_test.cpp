#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cookies/cookie_directory.h"
#include "cookies/shared_region.h"
#include "cookies/timed_lock.h"

namespace netvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Bytes B(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

fs::path RegionPath(const std::string& cookie) {
  return fs::path(SharedRegion::Folder()) / SharedRegion::RegionName(cookie);
}

// Each test has a runtime folder of its own, as a user session has.
class CookieStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/netvane-cookies-XXXXXX";
    runtime_ = ::mkdtemp(pattern);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    fs::remove_all(runtime_);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  bool Write(CookieDirectory& d, const std::string& name, const std::string& value,
             int32_t lifetime = 0) {
    const Bytes bytes = B(value);
    return d.WriteCookie(name, bytes.data(), static_cast<int64_t>(bytes.size()), lifetime);
  }

  std::string runtime_;
};

// Runs `body` in a child process; returns its pid.
template <class Body>
pid_t Child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the region's lock as any program following the layout would: an
// open-file-description lock on "<region>_Netvane_Mutex".
int HoldRegionLock(const std::string& cookie) {
  const fs::path path = RegionPath(cookie).string() + "_Netvane_Mutex";
  const int fd = ::open(path.c_str(), O_RDWR);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_len = 1;
  if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) return -1;
  return fd;
}

TEST_F(CookieStoreTest, EnginesShareValuesByNameWithTheAgreedLayout) {
  CookieDirectory a, b;
  EXPECT_EQ(b.ReadCookie("CALLING_ALL_APPS", 0), Bytes{0}) << "never written: one byte 0";
  ASSERT_TRUE(Write(a, "CALLING_ALL_APPS", "hello, other apps"));
  EXPECT_EQ(b.ReadCookie("CALLING_ALL_APPS", 0), B("hello, other apps"));
  ASSERT_TRUE(Write(a, "CALLING_ALL_APPS", "0123456789"));
  ASSERT_TRUE(Write(b, "CALLING_ALL_APPS", "abc"));
  EXPECT_EQ(a.ReadCookie("CALLING_ALL_APPS", 0), B("abc"));
  EXPECT_EQ(a.ReadCookie("calling_all_apps", 0), Bytes{0}) << "names differ in case";

  // The region of "abc" is the RFC 1321 digest text of "abc"; length little-endian at 0.
  ASSERT_TRUE(Write(a, "abc", "xyz"));
  EXPECT_EQ(SharedRegion::RegionName("abc"), "900150983cd24fb0d6963f7d28e17f72");
  const fs::path region = RegionPath("abc");
  ASSERT_TRUE(fs::exists(region));
  EXPECT_EQ(fs::file_size(region), 64'000'000u);
  EXPECT_TRUE(fs::exists(region.string() + "_Netvane_Mutex"));
  EXPECT_EQ(fs::status(region).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(SharedRegion::Folder()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  auto raw = std::make_unique<SharedRegion>();
  ASSERT_TRUE(raw->Open("abc"));
  uint8_t head[7] = {};
  ASSERT_TRUE(raw->Read(head, 0, 7));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 7), std::string("\3\0\0\0xyz", 7));

  // The region lives while anybody holds it and goes with its last holder.
  a.Clear();
  EXPECT_TRUE(fs::exists(region));
  b.Clear();
  EXPECT_TRUE(fs::exists(region));
  raw.reset();
  EXPECT_FALSE(fs::exists(region));
  EXPECT_FALSE(fs::exists(region.string() + "_Netvane_Mutex"));
}

TEST_F(CookieStoreTest, BadLengthsAndOffsetsAreRefusedAndNothingIsWrittenPastTheRegion) {
  CookieDirectory d;
  ASSERT_TRUE(Write(d, "c", "kept"));
  const Bytes small = B("x");
  // Refused whole before anything is read from `small`: the previous value stays.
  EXPECT_FALSE(d.WriteCookie("c", small.data(), SharedRegion::kMaxValueBytes + 1, 0));
  EXPECT_FALSE(d.WriteCookie("c", small.data(), -1, 0));
  EXPECT_EQ(d.ReadCookie("c", 0), B("kept"));

  // A stored length that is negative or beyond the region reads as an empty value.
  SharedRegion raw;
  ASSERT_TRUE(raw.Open("c"));
  for (const int32_t bad : {-5, 0x7fffffff, 64'000'000}) {
    ASSERT_TRUE(raw.Write(0, &bad, 4));
    EXPECT_EQ(d.ReadCookie("c", 0), Bytes{0}) << bad;
    EXPECT_EQ(raw.Length(), 0) << bad;
  }
  EXPECT_FALSE(raw.Write(SharedRegion::kRegionBytes - 2, small.data(), 3));
  uint8_t one = 0;
  EXPECT_FALSE(raw.Read(&one, -1, 1));

  // A file's ranges: reading at the kept length gives nothing; a write must join what is
  // kept; another version of the file empties the region first.
  const FileIdentity version{1, 2, 3, 4};
  const FileIdentity other{1, 2, 3, 5};
  const Bytes abc = B("abc");
  uint8_t out[8] = {};
  ASSERT_TRUE(d.LockDirectory());
  EXPECT_EQ(d.ReadFileRange("/f", version, out, 0, 8, 60), 0);  // nothing kept yet
  EXPECT_EQ(d.WriteFileRange("/f", version, abc.data(), 0, 3, 60), 3);
  EXPECT_EQ(d.ReadFileRange("/f", version, out, 3, 8, 60), 0);
  EXPECT_EQ(d.ReadFileRange("/f", version, out, 1, 8, 60), 2);
  EXPECT_EQ(d.WriteFileRange("/f", version, small.data(), 4, 1, 60), 0) << "past the end";
  EXPECT_EQ(d.WriteFileRange("/f", version, small.data(), SharedRegion::kMaxValueBytes, 1, 60), 0);
  EXPECT_EQ(d.WriteFileRange("/f", version, small.data(), 3, 1, 60), 1);
  EXPECT_EQ(d.ReadFileRange("/f", version, out, 0, 8, 60), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abcx");
  EXPECT_EQ(d.ReadFileRange("/f", other, out, 0, 8, 60), 0);
  EXPECT_EQ(d.WriteFileRange("/f", version, abc.data(), 0, 3, 60), 0) << "another version now";
  EXPECT_EQ(d.ReadFileRange("/f", version, out, 0, 8, 60), 0);
  d.UnlockDirectory();
  EXPECT_EQ(d.ReadCookie("/f", 0), Bytes{0}) << "a file's region is no cookie's";
}

TEST_F(CookieStoreTest, ALinkOrAnotherUsersFolderIsRefused) {
  CookieDirectory d;
  const fs::path folder = SharedRegion::Folder();
  fs::create_symlink("/tmp/somewhere-else", RegionPath("linked"));
  EXPECT_FALSE(Write(d, "linked", "value"));
  EXPECT_EQ(d.ReadCookie("linked", 0), Bytes{0});
  EXPECT_FALSE(fs::exists("/tmp/somewhere-else"));
  // A hard link to a file of the user's is refused the same way: the file keeps its bytes.
  const fs::path victim = fs::path(folder).parent_path() / "victim.txt";
  { std::ofstream(victim) << "the user's own file"; }
  fs::create_hard_link(victim, RegionPath("hardlinked"));
  EXPECT_FALSE(Write(d, "hardlinked", "value"));
  EXPECT_EQ(d.ReadCookie("hardlinked", 0), Bytes{0});
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own file");
  if (::geteuid() == 0) {  // only root can hand the folder to somebody else
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(SharedRegion::Folder(), "");
    EXPECT_FALSE(Write(d, "other", "value"));
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(SharedRegion::Folder(), "") << "a folder others can read is not ours alone";
}

// The shared-memory folder's name taken by a folder that is not the user's alone (made by
// another user, or open to others): the regions go to a private folder in the user's cache,
// and the user is told where and why.
TEST_F(CookieStoreTest, ASharedMemoryFolderTakenByOthersGivesAPrivateFolderAndAMessage) {
  const fs::path root = fs::path(SharedRegion::Folder()).parent_path() / "shm-root";
  const fs::path cache = fs::path(SharedRegion::Folder()).parent_path() / "cache";
  fs::create_directories(root);
  const fs::path taken = root / ("netvane-" + std::to_string(::geteuid()));
  fs::create_directory(taken);
  if (::geteuid() == 0)
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  else
    ::chmod(taken.c_str(), 0777);
  const char* savedCache = std::getenv("XDG_CACHE_HOME");
  const std::string saved = savedCache != nullptr ? savedCache : "";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  testing::internal::CaptureStderr();
  const std::string folder = SharedRegion::SharedMemoryFolder(root);
  const std::string told = testing::internal::GetCapturedStderr();
  if (savedCache != nullptr)
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(folder, (cache / "netvane" / "shm").string());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(told.find(taken.string() + " is not a folder of this user alone"), std::string::npos)
      << told;
  EXPECT_NE(told.find("kept in " + folder), std::string::npos) << told;
  // A folder of the user's own is used as it is.
  fs::remove(taken);
  EXPECT_EQ(SharedRegion::SharedMemoryFolder(root), taken.string());
}

TEST_F(CookieStoreTest, AHolderKilledWhileLockedLeavesNeitherTheLockNorTheRegion) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = Child([&] {
    CookieDirectory d;
    const Bytes value = B("written before the crash");
    d.WriteCookie("crash", value.data(), static_cast<int64_t>(value.size()), 0);
    HoldRegionLock("crash");
    ::write(ready[1], "x", 1);
    ::pause();
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The dead holder's lock went with it: the next open obtains it at once; the region
  // nobody holds any more is cleanly absent.
  CookieDirectory d(SystemClock::Instance(), 100);
  EXPECT_EQ(d.ReadCookie("crash", 0), Bytes{0});
  EXPECT_TRUE(Write(d, "crash", "after"));
  EXPECT_EQ(d.ReadCookie("crash", 0), B("after"));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(CookieStoreTest, ALockNotObtainedInTimeChangesNothing) {
  CookieDirectory d(SystemClock::Instance(), 200);
  ASSERT_TRUE(Write(d, "busy", "before"));
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = Child([&] {
    HoldRegionLock("busy");
    ::write(ready[1], "x", 1);
    char b;
    ::read(done[0], &b, 1);
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_FALSE(Write(d, "busy", "during"));
  EXPECT_EQ(d.ReadCookie("busy", 0), Bytes{0}) << "an unreadable value reads as empty";
  ::write(done[1], "x", 1);
  EXPECT_EQ(ExitCode(child), 0);
  EXPECT_EQ(d.ReadCookie("busy", 0), B("before"));
}

// The directory lock between threads of one engine (a servlet's connection and the main
// thread): a holder keeps the others out, a bounded wait gives up while it is held, and a
// waiter is let in as soon as it is released.
TEST(TimedLockTest, ABoundedWaitGivesUpWhileHeldAndAWaiterGetsTheLockOnRelease) {
  TimedLock lock;
  ASSERT_TRUE(lock.try_lock_for(1ms));
  bool gaveUp = false;
  std::thread([&] { gaveUp = !lock.try_lock() && !lock.try_lock_for(20ms); }).join();
  EXPECT_TRUE(gaveUp);

  // A waiter with a limit far past the test's own: only the release lets it in.
  int shared = 0;  // written under the lock by both threads
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    if (lock.try_lock_for(std::chrono::hours(1))) {
      ++shared;
      lock.unlock();
    }
  });
  while (!waiting) std::this_thread::yield();
  ++shared;
  lock.unlock();
  waiter.join();
  const std::lock_guard hold(lock);
  EXPECT_EQ(shared, 2);
}

// Four processes write values of their own length and byte for 10 s and read the
// cookie between their writes: every read is one whole written value.
TEST_F(CookieStoreTest, ConcurrentWritersAndReadersNeverSeeATornValue) {
  std::vector<pid_t> children;
  CookieDirectory keeper;  // holds the region for the whole run
  ASSERT_TRUE(Write(keeper, "shared", std::string(1000, 'a')));
  for (int id = 0; id < 4; ++id) {
    children.push_back(Child([id] {
      CookieDirectory d;
      const Bytes mine(static_cast<size_t>(1000 + 3001 * id), static_cast<uint8_t>('a' + id));
      const auto end = std::chrono::steady_clock::now() + 10s;
      int reads = 0;
      while (std::chrono::steady_clock::now() < end) {
        d.WriteCookie("shared", mine.data(), static_cast<int64_t>(mine.size()), 0);
        const Bytes got = d.ReadCookie("shared", 0);
        const int writer = got[0] - 'a';
        if (writer < 0 || writer > 3 || got.size() != static_cast<size_t>(1000 + 3001 * writer))
          ::_exit(1);
        for (const uint8_t b : got) {
          if (b != got[0]) ::_exit(2);
        }
        ++reads;
      }
      ::_exit(reads > 0 ? 0 : 3);
    }));
  }
  for (const pid_t child : children) EXPECT_EQ(ExitCode(child), 0);
}

TEST_F(CookieStoreTest, PurgeClosesRegionsPastTheirLifetimeOnTheEnginesClock) {
  ManualClock clock;
  CookieDirectory d(clock);
  ASSERT_TRUE(Write(d, "short", "gone soon", 20));
  ASSERT_TRUE(Write(d, "forever", "kept", 0));
  d.ReadCookie("read only", 20);
  EXPECT_EQ(d.Count(), 3u);
  clock.Advance(25s);
  d.Purge();  // fewer than 30 s since the last purge: nothing
  EXPECT_EQ(d.Count(), 3u);
  clock.Advance(6s);
  d.Purge();
  EXPECT_EQ(d.Count(), 1u);
  EXPECT_FALSE(fs::exists(RegionPath("short"))) << "this engine was its last holder";
  EXPECT_TRUE(fs::exists(RegionPath("forever")));
}

}  // namespace
}  // namespace netvane
