// Registration as a user runs it: the netvane program writing and removing its files.
#include "app/registration.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/app/file_tree.h"

extern char** environ;

namespace netvane {
namespace {

namespace fs = std::filesystem;
using testing::FileTree;

// Runs a program to its end with stdout and stderr in `output`; its exit status. The
// variables named in `unset` are taken out of its environment.
int RunProgram(std::vector<std::string> args, std::string* output = nullptr,
               const std::vector<std::string>& unset = {}) {
  const fs::path log = fs::temp_directory_path() / ("netvane-run-" + std::to_string(getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool keep = true;
    for (const std::string& name : unset) keep = keep && !std::string(*e).starts_with(name + "=");
    if (keep) env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
  }
  fs::remove(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("netvane-registration-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Netvane(std::vector<std::string> args, std::string* output = nullptr,
              const std::vector<std::string>& unset = {}) {
    args.insert(args.begin(), NETVANE_PROGRAM);
    return RunProgram(std::move(args), output, unset);
  }

  fs::path dir_;
};

constexpr char kMarker[] = "# Written by netvane -RegServer, removed by netvane -UnregServer.\n";

const std::vector<std::string> kRegisteredFiles = {"dbus-1/services/org.netvane.ComSMTP.service",
                                                   "dbus-1/services/org.netvane.Linkvane.service",
                                                   "netvane/classes/Netvane.ComSMTP",
                                                   "netvane/classes/Netvane.ComSMTP.1",
                                                   "netvane/classes/Netvane.Linkvane",
                                                   "netvane/classes/Netvane.Linkvane.1",
                                                   "netvane/classes/Servlet.cHttp"};

TEST_F(Registration, RegisterTwiceWritesTheSameFilesAndUnregisterRemovesOnlyThem) {
  std::string output;
  ASSERT_EQ(Netvane({"--prefix", dir_.string(), "-RegServer"}, &output), 0);
  EXPECT_EQ(output, "");  // ends without a word
  const auto first = FileTree(dir_);
  std::vector<std::string> names;
  for (const auto& [name, text] : first) names.push_back(name);
  EXPECT_EQ(names, kRegisteredFiles);

  const std::string program = fs::canonical(NETVANE_PROGRAM).string();
  EXPECT_EQ(first.at("dbus-1/services/org.netvane.Linkvane.service"),
            kMarker + std::string("[D-BUS Service]\nName=org.netvane.Linkvane\nExec=") + program +
                " --embedding\n");
  EXPECT_EQ(
      first.at("netvane/classes/Netvane.Linkvane.1"),
      kMarker +
          std::string("kind=dbus\nbus_name=org.netvane.Linkvane\npath=/org/netvane/Linkvane\n") +
          "interface=org.netvane.Linkvane1\ndescription=Linkvane Class\n");
  EXPECT_EQ(first.at("netvane/classes/Netvane.Linkvane"),
            first.at("netvane/classes/Netvane.Linkvane.1") + "CurVer=Netvane.Linkvane.1\n");
  // The mail class: its own bus name, activating a process that serves ComSMTP only.
  EXPECT_EQ(first.at("dbus-1/services/org.netvane.ComSMTP.service"),
            kMarker + std::string("[D-BUS Service]\nName=org.netvane.ComSMTP\nExec=") + program +
                " --embedding --class=ComSMTP\n");
  EXPECT_EQ(
      first.at("netvane/classes/Netvane.ComSMTP.1"),
      kMarker +
          std::string("kind=dbus\nbus_name=org.netvane.ComSMTP\npath=/org/netvane/ComSMTP\n") +
          "interface=org.netvane.ComSMTP1\ndescription=ComSMTP Class\n");
  EXPECT_EQ(first.at("netvane/classes/Netvane.ComSMTP"),
            first.at("netvane/classes/Netvane.ComSMTP.1") + "CurVer=Netvane.ComSMTP.1\n");
  // The sample servlet, as a plugin built beside the program.
  const std::string servlet = first.at("netvane/classes/Servlet.cHttp");
  EXPECT_THAT(servlet, ::testing::StartsWith(kMarker + std::string("kind=plugin\nlibrary=/")));
  EXPECT_THAT(servlet,
              ::testing::HasSubstr("\nDocumentRoot=" + (dir_ / "netvane/www").string() + "\n"));
  EXPECT_THAT(servlet,
              ::testing::HasSubstr("\nUploadFolder=" + (dir_ / "netvane/uploads").string() + "\n"));

  ASSERT_EQ(Netvane({"--prefix=" + dir_.string(), "/regserver"}), 0);
  EXPECT_EQ(FileTree(dir_), first);

  // Someone else's files in the same folders stay, and so do the folders.
  std::ofstream(dir_ / "dbus-1/services/org.example.Other.service") << "[D-BUS Service]\n";
  std::ofstream(dir_ / "netvane/classes/Example.Servlet") << "kind=plugin\n";
  ASSERT_EQ(Netvane({"--prefix", dir_.string(), "-UNREGSERVER"}), 0);
  EXPECT_EQ(FileTree(dir_).size(), 2u);
  EXPECT_TRUE(fs::exists(dir_ / "dbus-1/services/org.example.Other.service"));
  EXPECT_TRUE(fs::exists(dir_ / "netvane/classes/Example.Servlet"));
  // Unregistering what is not registered is no failure.
  EXPECT_EQ(Netvane({"--prefix", dir_.string(), "-UnregServer"}), 0);
}

// A class file a user wrote at the place of one of netvane's own (their own Servlet.cHttp)
// is theirs: registering neither replaces it nor, unregistering, removes it. A file an
// earlier netvane wrote before its files were marked is still netvane's own.
TEST_F(Registration, FilesNetvaneDidNotWriteAreKept) {
  const std::string users = "kind=plugin\nlibrary=/home/me/libmyservlet.so\nentry=Make\n";
  fs::create_directories(dir_ / "netvane/classes");
  std::ofstream(dir_ / "netvane/classes/Servlet.cHttp") << users;
  std::string output;
  ASSERT_EQ(Netvane({"--prefix", dir_.string(), "-RegServer"}, &output), 0);
  EXPECT_THAT(output,
              ::testing::HasSubstr("kept " + (dir_ / "netvane/classes/Servlet.cHttp").string() +
                                   ", which netvane did not write"));
  auto tree = FileTree(dir_);
  EXPECT_EQ(tree.size(), kRegisteredFiles.size());
  EXPECT_EQ(tree.at("netvane/classes/Servlet.cHttp"), users);
  ASSERT_EQ(Netvane({"--prefix", dir_.string(), "-UnregServer"}), 0);
  tree = FileTree(dir_);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.at("netvane/classes/Servlet.cHttp"), users);

  // Unmarked, but exactly what registration writes: an earlier netvane's, replaced and
  // removed like any of its own.
  fs::remove(dir_ / "netvane/classes/Servlet.cHttp");
  const std::string program = fs::canonical(NETVANE_PROGRAM).string();
  const std::string legacy = RegistrationFiles(dir_, program)[2].text.substr(strlen(kMarker));
  std::ofstream(dir_ / "netvane/classes/Netvane.Linkvane") << legacy;
  ASSERT_EQ(Netvane({"--prefix", dir_.string(), "-RegServer"}, &output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(FileTree(dir_).at("netvane/classes/Netvane.Linkvane"), kMarker + legacy);
  std::ofstream(dir_ / "netvane/classes/Netvane.Linkvane") << legacy;
  ASSERT_EQ(Netvane({"--prefix", dir_.string(), "-UnregServer"}), 0);
  EXPECT_TRUE(FileTree(dir_).empty());
}

// Without a switch netvane shows its main dialog; without a display to show it on, it
// says so and prints its usage instead, and registers nothing either way.
TEST_F(Registration, WithoutASwitchOrADisplayItPrintsTheUsage) {
  const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  for (const std::vector<std::string>& tail : std::vector<std::vector<std::string>>{
           {}, {"/RegServer", "extra"}, {"-RegServer", "-x"}, {"RegServer"}}) {
    std::vector<std::string> args{"--prefix", dir_.string()};
    args.insert(args.end(), tail.begin(), tail.end());
    std::string output;
    EXPECT_EQ(Netvane(args, &output, noDisplay), 0) << args.back();
    EXPECT_THAT(output, ::testing::StartsWith("netvane: no display to show the main dialog on"));
    EXPECT_NE(output.find("netvane -RegServer"), std::string::npos) << output;
    EXPECT_TRUE(FileTree(dir_).empty()) << args.back();
  }
  // Asked for, the usage comes without a dialog, display or not.
  for (const char* help : {"-h", "--help"}) {
    std::string output;
    EXPECT_EQ(Netvane({help}, &output), 0) << help;
    EXPECT_THAT(output, ::testing::StartsWith("Netvane 1.0.0, a networking engine")) << help;
  }
  // A malformed option keeps its status.
  std::string output;
  EXPECT_EQ(Netvane({"--prefix"}, &output, noDisplay), 2);
  EXPECT_THAT(output, ::testing::HasSubstr("--prefix needs a folder"));
}

TEST_F(Registration, UnwritableFolderFails) {
  std::ofstream(dir_ / "file") << "x";  // a file where a folder must go
  std::string output;
  EXPECT_EQ(Netvane({"--prefix", (dir_ / "file").string(), "-RegServer"}, &output), 1);
  EXPECT_NE(output.find("registration failed"), std::string::npos) << output;
}

TEST(RegistrationFiles, QuoteAProgramPathWithBlanks) {
  const auto files = RegistrationFiles("/d", "/opt/my apps/it's/netvane");
  EXPECT_EQ(files[0].text,
            kMarker + std::string("[D-BUS Service]\nName=org.netvane.Linkvane\n"
                                  "Exec='/opt/my apps/it'\\''s/netvane' --embedding\n"));
}

TEST_F(Registration, InstallationWritesWhatRegistrationWrites) {
  const fs::path prefix = dir_ / "prefix";
  ASSERT_EQ(RunProgram({CMAKE_COMMAND, "--install", NETVANE_BINARY_DIR, "--prefix", prefix.string(),
                        "--component", "netvane_registration"}),
            0);
  std::map<std::string, std::string> want;
  for (const RegistrationFile& f : RegistrationFiles(prefix / "share", prefix / "bin/netvane"))
    want[fs::relative(f.path, prefix / "share").string()] = f.text;
  EXPECT_EQ(FileTree(prefix / "share"), want);
}

}  // namespace
}  // namespace netvane
