// The servlet driver's calls, late-bound servlets' results, and servlet classes found
// through class files.
#include "server/servlet_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/class_registry.h"

namespace netvane {
namespace {

// Answers every call with its result and changes by-reference values; a result of
// "missing" has no such method, one of "throws" throws.
class ResultServlet final : public Dispatch {
 public:
  explicit ResultServlet(Variant result) : result_(std::move(result)) {}
  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    // Both control words are tested before any argument is touched, so a failing call leaves the
    // by-reference values as they were.
    if (result_ == Variant("missing")) return false;
    if (result_ == Variant("throws")) throw std::runtime_error("servlet error");
    // The driver puts the engine at index 4, between the connection number and the last two
    // by-reference values. The caller's reserved and keepAlive therefore arrive as args[5] and
    // args[6], while the head stays at args[1].
    if (name == "ServerSwitch") {
      args[1] = Variant(int32_t{7});  // the head becomes something that is no byte array
      args[5] = Variant(int32_t{11});
      args[6] = Variant(int32_t{5});
      sawEngine = args[4].IsObject() && args[4].AsObject().local != nullptr;
    }
    // ServerInit has no content length, so the engine sits one place earlier, at index 3, and the
    // flags at 4.
    if (name == "ServerInit") args[4] = Variant(int32_t{1});
    *result = result_;
    return true;
  }
  Variant result_;
  bool sawEngine = false;
};

// Each row goes through ServerJIT, whose return value is the servlet's result converted to an int.
// An empty result counts as 0, true becomes -1, and text converts when it is a number. 1e12 is
// beyond the int32 maximum of 2147483647, so it fails like the values that are no number.
TEST(ServletDriverTest, ResultsConvertOrFail) {
  struct Case {
    const char* name;
    Variant result;
    int expected;
  } cases[] = {{"empty", Variant(), 0},
               {"int", Variant(int32_t{42}), 42},
               {"true", Variant(true), -1},
               {"double", Variant(2.0), 2},
               {"text", Variant("17"), 17},
               {"not a number", Variant("x1"), ServletCallFailed},
               {"bytes", Variant(Bytes{1}), ServletCallFailed},
               {"huge", Variant(1e12), ServletCallFailed}};
  for (const Case& c : cases) {
    // The factory refers to the loop's c, so it may run only within this iteration. The next round
    // registers over it, and the nullptr after the loop replaces the last one.
    RegisterInProcessClass("Test.Result",
                           [&] { return std::make_shared<ResultServlet>(c.result); });
    CServletDriver driver;
    ASSERT_TRUE(driver.CreateServlet("Test.Result", nullptr));
    EXPECT_EQ(driver.ServerJIT(1, 0), c.expected) << c.name;
  }
  RegisterInProcessClass("Test.Result", nullptr);
}

TEST(ServletDriverTest, FailedLookUpsThrowsAndMissingServletsGiveCallFailed) {
  for (const char* kind : {"missing", "throws"}) {
    RegisterInProcessClass("Test.Result",
                           [kind] { return std::make_shared<ResultServlet>(Variant(kind)); });
    CServletDriver driver;
    ASSERT_TRUE(driver.CreateServlet("Test.Result", nullptr));
    EXPECT_EQ(driver.ServerJIT(1, 0), ServletCallFailed) << kind;
  }
  // A driver whose lookups have failed holds no servlet; calling it must still return
  // ServletCallFailed.
  CServletDriver none;
  EXPECT_FALSE(none.CreateServlet("Test.NotRegistered", nullptr));
  EXPECT_FALSE(none.CreateServlet("../escape", nullptr));
  EXPECT_EQ(none.ServerJIT(1, 0), ServletCallFailed);
  RegisterInProcessClass("Test.Result", nullptr);
}

TEST(ServletDriverTest, ByReferenceArgumentsComeBackChanged) {
  // The factory hands out this one object, so the test can read sawEngine after the driver has
  // made its calls.
  auto servlet = std::make_shared<ResultServlet>(Variant(int32_t{1}));
  RegisterInProcessClass("Test.Result", [servlet] { return servlet; });
  // ServerSwitch only checks that a non-null engine arrives, so this one can refuse every call.
  struct NullEngine : Dispatch {
    bool Invoke(std::string_view, VariantList&, Variant*) override { return false; }
  };
  CServletDriver driver;
  ASSERT_TRUE(driver.CreateServlet("Test.Result", std::make_shared<NullEngine>()));
  Variant peer(Bytes{'p'});
  Variant head(Bytes{'h'});
  int32_t flags = 0;
  EXPECT_EQ(driver.ServerInit(peer, head, 3, flags), 1);
  EXPECT_EQ(flags, 1);
  int32_t reserved = 0;
  int32_t keepAlive = 0;
  EXPECT_EQ(driver.ServerSwitch(peer, head, 0, 3, reserved, keepAlive), 1);
  // The head went in as bytes and comes back as an integer: the driver returns whatever type the
  // servlet left there.
  EXPECT_EQ(head, Variant(int32_t{7}));
  EXPECT_EQ(reserved, 11);
  EXPECT_EQ(keepAlive, 5);
  EXPECT_TRUE(servlet->sawEngine);
  RegisterInProcessClass("Test.Result", nullptr);
}

TEST(ClassRegistryTest, ParsesClassFilesAndLoadsPluginServlets) {
  // Only the first equals sign splits a line, so "A=b=c" gives the value "b=c". Spaces around it
  // are trimmed, and a line without one yields no entry.
  const auto values =
      ParseClassFile("# comment\nkind = plugin\n\nlibrary=/x/y.so\nbroken line\nA=b=c\n");
  EXPECT_EQ(values.at("kind"), "plugin");
  EXPECT_EQ(values.at("library"), "/x/y.so");
  EXPECT_EQ(values.at("A"), "b=c");
  EXPECT_EQ(values.count("broken line"), 0u);

  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("netvane_registry_" + std::to_string(::getpid()));
  std::filesystem::create_directories(data / "netvane" / "classes");
  const char* old = std::getenv("XDG_DATA_HOME");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards old only
  // tells whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  {
    // The unnamed stream closes at the end of its statement, so the file is complete before any
    // lookup reads it.
    std::ofstream(data / "netvane" / "classes" / "Test.Plugin")
        << "kind=plugin\nlibrary=" << NETVANE_CHTTP_PLUGIN << "\nentry=NetvaneCreateServlet\n";
    std::ofstream(data / "netvane" / "classes" / "Test.BadSymbol")
        << "kind=plugin\nlibrary=" << NETVANE_CHTTP_PLUGIN << "\nentry=NoSuchSymbol\n";
    std::ofstream(data / "netvane" / "classes" / "Test.Bus")
        << "kind=dbus\nbus_name=org.example.X\npath=/x\n";
  }
  ClassEntry entry;
  ASSERT_TRUE(FindClass("Test.Bus", entry));
  EXPECT_EQ(entry.kind, "dbus");
  EXPECT_EQ(entry.Value("bus_name"), "org.example.X");
  // A class can be found and its values read although no object can be made of it.
  EXPECT_EQ(CreateObject("Test.Bus"), nullptr);
  EXPECT_EQ(CreateObject("Test.BadSymbol"), nullptr);
  std::shared_ptr<Dispatch> servlet = CreateObject("Test.Plugin");
  ASSERT_NE(servlet, nullptr);
  VariantList args{Variant(int32_t{1}), Variant(int32_t{1})};
  Variant result;
  EXPECT_TRUE(servlet->Invoke("ServerJIT", args, &result));
  EXPECT_FALSE(servlet->Invoke("NoSuchMethod", args, &result));
  // One text argument does not fit ServerJIT, which is called with two integers above; the
  // mismatch is reported as false.
  VariantList wrong{Variant("x")};
  EXPECT_FALSE(servlet->Invoke("ServerJIT", wrong, &result));

  // Kept between lookups, read again once the file changes or another folder's comes first.
  const std::filesystem::path later = data / "later";
  std::filesystem::create_directories(later / "netvane" / "classes");
  const char* oldDirs = std::getenv("XDG_DATA_DIRS");
  const std::string savedDirs = oldDirs != nullptr ? oldDirs : "";
  ::setenv("XDG_DATA_DIRS", later.c_str(), 1);
  std::ofstream(later / "netvane" / "classes" / "Test.Changing") << "kind=dbus\nv=1\n";
  ASSERT_TRUE(FindClass("Test.Changing", entry));
  EXPECT_EQ(entry.Value("v"), "1");
  // The new text is 15 bytes instead of 14, so the file's size differs even if both writes get the
  // same time stamp.
  std::ofstream(later / "netvane" / "classes" / "Test.Changing") << "kind=dbus\nv=22\n";
  ASSERT_TRUE(FindClass("Test.Changing", entry));
  EXPECT_EQ(entry.Value("v"), "22");
  // XDG_DATA_HOME comes before XDG_DATA_DIRS, so this file hides the one holding 22 until it is
  // removed.
  std::ofstream(data / "netvane" / "classes" / "Test.Changing") << "kind=dbus\nv=3\n";
  ASSERT_TRUE(FindClass("Test.Changing", entry));
  EXPECT_EQ(entry.Value("v"), "3");
  std::filesystem::remove(data / "netvane" / "classes" / "Test.Changing");
  ASSERT_TRUE(FindClass("Test.Changing", entry));
  EXPECT_EQ(entry.Value("v"), "22");
  std::filesystem::remove(later / "netvane" / "classes" / "Test.Changing");
  // With both files gone, an entry kept from an earlier lookup must not be returned.
  EXPECT_FALSE(FindClass("Test.Changing", entry));
  // A variable that was not set is removed again, since setting it to empty text would leave it
  // present.
  if (oldDirs != nullptr)
    ::setenv("XDG_DATA_DIRS", savedDirs.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_DIRS");

  if (old != nullptr)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace netvane
