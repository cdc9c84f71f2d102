// The running objects' introspection, read by another process, equals the installed
// interface XML: the binding and the XML cannot drift apart.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>

#include "bus/bus_object.h"
#include "interfaces/interfaces.h"
#include "tests/bus/bus_loop_thread.h"

// Exports objects built from the generated interface descriptions and has a Python script, started
// as a child process, compare each with the installed XML. Export binds the descriptions without
// handlers, ExportInterfaces puts the object on the bus from the loop thread, and Compare returns
// the script's exit status. One test expects 0 for the real descriptions; the other alters copies
// of one description and expects 3.
extern char** environ;

namespace netvane {
namespace {

namespace fs = std::filesystem;
using testing::BusLoopThread;

std::string Xml(const std::string& interfaceName) {
  return std::string(NETVANE_INTERFACES_DIR) + "/" + interfaceName + ".xml";
}

// Runs the comparer while this process's loop thread keeps serving; its exit status.
int Compare(const std::string& busName, const std::string& path,
            const std::vector<std::string>& interfaceNames) {
  // args owns the text that argv points into, so it has to be complete first: adding a string
  // later could move the others and leave dangling pointers.
  std::vector<std::string> args{"/usr/bin/python3", NETVANE_COMPARE_SCRIPT, busName, path};
  for (const auto& name : interfaceNames) args.push_back(Xml(name));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number directly instead of setting errno. The child gets this process's
  // environment, where the session bus address is normally found.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no real exit status (0 to 255) can be mistaken for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Introspection : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.Run([this](BusConnection&) { objects_.clear(); });
  }
  void Export(const std::vector<const BusInterfaceSpec*>& specs, const std::string& path) {
    std::vector<BusInterface> ifaces;
    // No handlers are needed, since only the introspection data is read.
    for (const auto* spec : specs) ifaces.push_back(BindInterface(*spec, {}));
    ExportInterfaces(std::move(ifaces), path);
  }
  void ExportInterfaces(std::vector<BusInterface> ifaces, const std::string& path) {
    // The lambda borrows ifaces and path by reference, so it must finish before this function
    // returns.
    server_.Run([&](BusConnection&) {
      auto object = std::make_unique<BusObject>(std::move(ifaces));
      object->Export(server_.Connection(), path);
      objects_.push_back(std::move(object));
    });
  }

  BusLoopThread server_;
  std::vector<std::unique_ptr<BusObject>> objects_;  // loop thread only
};

TEST_F(Introspection, RunningObjectsEqualTheInstalledXml) {
  using namespace interfaces;
  // Every XML file is one of the generated descriptions.
  size_t files = 0;
  // The comparison adds 1 for an XML file and 0 for anything else.
  for (const auto& entry : fs::directory_iterator(NETVANE_INTERFACES_DIR))
    files += entry.path().extension() == ".xml";
  EXPECT_EQ(files, All().size());

  // The objects as the engine process lays them out.
  Export({&ClassFactory1()}, kLinkvaneFactoryPath);
  Export({&Linkvane1(), &ConnectionPoint1(), &Object1(), &Peer1(), &Stream1()},
         "/org/netvane/Linkvane/1");
  Export({&ClassFactory1()}, kComSmtpFactoryPath);
  Export({&ComSMTP1(), &ConnectionPoint1(), &Object1(), &Peer1()}, "/org/netvane/ComSMTP/1");
  Export({&LinkvaneEvents1(), &ComSMTPEvents1()}, "/sink");
  const std::string name = server_.UniqueName();

  EXPECT_EQ(Compare(name, kLinkvaneFactoryPath, {kClassFactory1}), 0);
  EXPECT_EQ(Compare(name, "/org/netvane/Linkvane/1",
                    {kLinkvane1, kConnectionPoint1, kObject1, kPeer1, kStream1}),
            0);
  EXPECT_EQ(Compare(name, kComSmtpFactoryPath, {kClassFactory1}), 0);
  EXPECT_EQ(
      Compare(name, "/org/netvane/ComSMTP/1", {kComSmtp1, kConnectionPoint1, kObject1, kPeer1}), 0);
  EXPECT_EQ(Compare(name, "/sink", {kLinkvaneEvents1, kComSmtpEvents1}), 0);
  // A method dropped from both the XML and the description would still compare as equal; the fixed
  // count catches that.
  EXPECT_EQ(Linkvane1().methods.size(), 43u);
}

TEST_F(Introspection, ComparerNoticesADifference) {
  const std::string name = server_.UniqueName();
  // The fixed indexes need a description with at least 11 methods, the eleventh with two or more
  // arguments. The swap shows that method order counts too.
  const struct {
    const char* what;
    std::function<void(BusInterfaceSpec&)> change;
  } cases[] = {
      {"argument renamed", [](BusInterfaceSpec& s) { s.methods[10].args[0].name = "inId"; }},
      {"argument retyped", [](BusInterfaceSpec& s) { s.methods[10].args[1].signature = "ay"; }},
      {"methods swapped", [](BusInterfaceSpec& s) { std::swap(s.methods[0], s.methods[1]); }},
      {"method missing", [](BusInterfaceSpec& s) { s.methods.pop_back(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A copy, so each case starts from the unaltered description.
    BusInterfaceSpec spec = interfaces::Linkvane1();
    c.change(spec);
    // Earlier objects stay exported until TearDown, so each case gets a path of its own,
    // /changed/0 to /changed/3.
    const std::string path = "/changed/" + std::to_string(n++);
    ExportInterfaces({BindInterface(spec, {})}, path);
    // Exactly 3 is required, as a script that never started (-1) or died of a Python exception (1)
    // has noticed nothing.
    EXPECT_EQ(Compare(name, path, {interfaces::kLinkvane1}), 3) << c.what;  // 3: a difference
  }
}

}  // namespace
}  // namespace netvane
