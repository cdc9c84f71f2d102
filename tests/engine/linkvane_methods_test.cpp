#include "engine/linkvane_methods.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/linkvane.h"
#include "engine/settings.h"
#include "engine_fakes.h"
#include "loop/main_loop.h"

extern char** environ;

namespace netvane {

// Readable failure messages: "Int32 3", "String 'text'", "Bytes [fb ff]".
static void PrintTo(const Variant& value, std::ostream* os) {
  switch (value.type()) {
    case Variant::Type::Int32:
      *os << "Int32 " << value.AsInt32();
      break;
    case Variant::Type::String:
      *os << "String '" << value.AsString() << "'";
      break;
    case Variant::Type::ByteArray: {
      *os << "Bytes [";
      for (uint8_t b : value.AsBytes()) *os << ' ' << std::hex << int{b} << std::dec;
      *os << " ]";
      break;
    }
    case Variant::Type::Object:
      *os << "Object (" << value.AsObject().busName << ", " << value.AsObject().path << ")";
      break;
    case Variant::Type::Empty:
      *os << "Empty";
      break;
    default:
      *os << "type " << static_cast<int>(value.type());
  }
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeFactory;
using testing::Journal;
using testing::RecordingDelivery;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The methods of org.netvane.Linkvane1 as the introspection XML declares them.
struct XmlMethod {
  std::string name;
  std::vector<std::string> inTypes;
  std::vector<std::string> outTypes;
};

std::vector<XmlMethod> InterfaceMethods() {
  const std::string xml = ReadFile(NETVANE_LINKVANE_XML);
  const std::regex method(R"re(<method name="([^"]+)")re");
  const std::regex arg(R"re(<arg name="[^"]+" type="([^"]+)" direction="(in|out)")re");
  std::vector<XmlMethod> methods;
  std::istringstream lines(xml);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, method)) methods.push_back({m[1], {}, {}});
    if (std::regex_search(line, m, arg) && !methods.empty()) {
      (m[2] == "in" ? methods.back().inTypes : methods.back().outTypes).push_back(m[1]);
    }
  }
  return methods;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

fs::path MakeTempDir(const char* name) {
  const char* base = std::getenv("NETVANE_TEST_TMP");
  std::string pattern = std::string(base ? base : "/tmp") + "/" + name + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

Variant Text(const char* text) {
  return Variant(std::string(text));
}
Variant Long(int32_t value) {
  return Variant(value);
}
Variant Data(std::string_view bytes) {
  return Variant(Bytes(bytes.begin(), bytes.end()));
}

// An engine with stand-in components and a recording delivery, in a folder of its
// own: the user's and the system's configuration and a fake xdg-open first on PATH,
// which logs its argument and exits 2 (not found) for a missing absolute path.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir("methods");
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "config/netvane");
    fs::create_directories(dir / "system/netvane");
    std::ofstream(dir / "bin/xdg-open") << R"sh(#!/bin/sh
printf '%s\n' "$1" >> "$FAKE_OPENER_LOG"
case "$1" in /*) [ -e "$1" ] || exit 2 ;; esac
exit 0
)sh";
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    env.Set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    env.Set("FAKE_OPENER_LOG", (dir / "opener.log").string());
    env.Set("XDG_CONFIG_HOME", (dir / "config").string());
    env.Set("XDG_CONFIG_DIRS", (dir / "system").string());
    // No system bus, even on a machine that has one: dial-up has nobody to ask.
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string());
    engine = std::make_unique<CLinkvane>(
        EngineSetup{&loop, &loop.TestClock(), &factory, &delivery, nullptr});
  }

  void TearDown() override {
    engine.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Calls `name` with out pre-sized from the interface, as the bus binding does.
  VariantList Call(std::string_view name, VariantList in = {}) {
    const EngineMethodEntry* entry = FindLinkvaneMethod(name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return {};
    VariantList out(OutCount(name));
    entry->call(*engine, in, out);
    return out;
  }

  static size_t OutCount(std::string_view name) {
    static const std::vector<XmlMethod> methods = InterfaceMethods();
    for (const XmlMethod& m : methods) {
      if (m.name == name) return m.outTypes.size();
    }
    return 0;
  }

  std::vector<std::string> OpenerLog() {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(dir / "opener.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    fs::remove(dir / "opener.log");
    return lines;
  }

  fs::path dir;
  ScopedEnv env;
  ManualMainLoop loop;
  Journal journal;
  FakeFactory factory{journal};
  RecordingDelivery delivery{journal, {"sink"}};
  std::unique_ptr<CLinkvane> engine;
};

TEST(LinkvaneMethodTable, FollowsTheInterfaceInOrderAndFindsByExactName) {
  const std::vector<XmlMethod> xml = InterfaceMethods();
  const std::span<const EngineMethodEntry> table = LinkvaneMethods();
  ASSERT_EQ(xml.size(), 43u);
  ASSERT_EQ(table.size(), 43u);
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, xml[i].name) << "position " << i + 1;
    EXPECT_NE(table[i].call, nullptr);
    EXPECT_EQ(FindLinkvaneMethod(xml[i].name), &table[i]);
  }
  EXPECT_EQ(FindLinkvaneMethod("serverstart"), nullptr);
  EXPECT_EQ(FindLinkvaneMethod("Direct_InstStatus"), nullptr);
  EXPECT_EQ(FindLinkvaneMethod(""), nullptr);
}

// Every method, given no in values, values of the wrong kind, or too short an out
// list, answers without throwing and fills every out value with the kind the
// interface declares.
TEST_F(MethodsTest, EveryMethodToleratesMissingAndWrongKindValues) {
  auto wrongKind = [](const std::string& type) {
    if (type == "i") return Text("12");
    if (type == "s") return Long(7);
    if (type == "v") return Variant(ObjectRef{":1.5", "/x", nullptr});
    return Data("object?");
  };
  auto checkOut = [](const XmlMethod& m, const VariantList& out, const char* how) {
    ASSERT_EQ(out.size(), m.outTypes.size()) << m.name << " " << how;
    for (size_t i = 0; i < out.size(); ++i) {
      const std::string& type = m.outTypes[i];
      const bool declaredKind = type == "i"      ? out[i].IsInt32()
                                : type == "s"    ? out[i].IsString()
                                : type == "(so)" ? out[i].IsObject()
                                                 : !out[i].IsEmpty();  // v: any value
      EXPECT_TRUE(declaredKind) << m.name << " out " << i << " (" << type << ") " << how;
    }
  };

  for (const XmlMethod& m : InterfaceMethods()) {
    const EngineMethodEntry* entry = FindLinkvaneMethod(m.name);
    ASSERT_NE(entry, nullptr) << m.name;

    VariantList out(m.outTypes.size());
    EXPECT_NO_THROW(entry->call(*engine, {}, out)) << m.name;
    checkOut(m, out, "without in values");

    VariantList wrong;
    for (const std::string& type : m.inTypes) wrong.push_back(wrongKind(type));
    out.assign(m.outTypes.size(), Variant());
    EXPECT_NO_THROW(entry->call(*engine, wrong, out)) << m.name;
    checkOut(m, out, "with wrong kinds");

    VariantList none;
    EXPECT_NO_THROW(entry->call(*engine, wrong, none)) << m.name;
    checkOut(m, none, "with a short out list");
  }
}

struct MethodCase {
  const char* method;
  VariantList in;
  VariantList out;
};

TEST_F(MethodsTest, ConversionsAndFailureValues) {
  const Variant noBytes = Variant(Bytes{});
  const MethodCase cases[] = {
      {"Version", {}, {Text("1.0.0")}},
      // "+/+/" in the standard alphabet, "!*!*" in the other; any other value is standard.
      {"Base64Encode", {Data("\xfb\xff\xbf"), Long(0)}, {Text("+/+/")}},
      {"Base64Encode", {Data("\xfb\xff\xbf"), Long(1)}, {Text("!*!*")}},
      {"Base64Encode", {Data("\xfb\xff\xbf"), Long(2)}, {Text("+/+/")}},
      {"Base64Encode", {Data("Ma"), Long(1)}, {Text("TWE=")}},
      {"Base64Encode", {noBytes, Long(0)}, {Text("")}},
      {"Base64Encode", {Long(42), Long(0)}, {Text("NULL")}},
      {"Base64Encode", {Text("text"), Long(1)}, {Text("NULL")}},
      {"Base64Decode", {Text("+/+/")}, {Data("\xfb\xff\xbf")}},
      {"Base64Decode", {Text("!*!*")}, {Data("\xfb\xff\xbf")}},
      {"Base64Decode", {Text("TWE=")}, {Data("Ma")}},
      {"Base64Decode", {Text("")}, {noBytes}},
      {"UrlEncode", {Text("a b&c=\xc3\xbc+")}, {Text("a+b%26c%3D%C3%BC%2B")}},
      {"UrlDecode", {Text("a+b%26c%3D%C3%BC%2B")}, {Text("a b&c=\xc3\xbc+")}},
      // A decoded byte that is no UTF-8 still crosses the bus: as the character of its value.
      {"UrlDecode", {Text("%FF")}, {Text("\xc3\xbf")}},
      {"HexEncode", {Data(std::string_view("\x00\xab\xff", 3))}, {Text("00abff")}},
      {"HexEncode", {Long(5)}, {Text("")}},
      {"CrackUrl",
       {Text("http://example.com")},
       {Text("http"), Text("example.com"), Text(""), Text(""), Text(""), Text(""), Long(80),
        Long(-1)}},
      {"CrackUrl",
       {Text("https://ann:secret@example.com:8443/a/b.html?x=1&y=2#top")},
       {Text("https"), Text("example.com"), Text("/a/b.html"), Text("?x=1&y=2#top"), Text("ann"),
        Text("secret"), Long(8443), Long(-1)}},
      {"CrackUrl",
       {Text("example.com/index.html")},
       {Text(""), Text(""), Text(""), Text(""), Text(""), Text(""), Long(0), Long(0)}},
      {"ReadHeader", {Long(0)}, {Text("")}},  // no multicast channel
      {"BusyCount", {}, {Long(0)}},
      // Components that cannot do this work yet answer their failure values.
      {"ServerStart", {Text("Servlet.cHttp"), Long(9090)}, {Long(0)}},
      {"ClientRequest",
       {Text("127.0.0.1"), Long(80), Data("GET / HTTP/1.0"), noBytes, Long(0), Long(0)},
       {Long(0)}},
      {"ReadData", {Long(0), Long(100)}, {noBytes, Long(0)}},
      {"ReadData", {Long(1), Long(100)}, {noBytes, Long(0)}},
      {"WriteData", {Long(1), Data("body")}, {Long(0)}},
      {"ServerWrite", {Long(1), Data("body")}, {Long(0)}},
      {"ServerRead", {Long(1), Long(100)}, {noBytes, Long(0)}},
      {"ServerReadHeader", {Long(1)}, {Text("")}},
      {"ServerSendFile", {Long(1), Text("/etc/hostname"), Long(0), Long(0), Long(4)}, {Long(0)}},
      {"GetValue", {Text("name")}, {Long(0)}},
      {"AcquireObject", {Text("Some.Class")}, {Text(""), Variant(ObjectRef{})}},
      {"ReleaseObject", {Text("unknown key")}, {Long(0)}},
      {"PoolCount", {Long(0)}, {Long(0)}},
      {"PoolCount", {Long(1)}, {Long(0)}},
      {"MultiCastStart", {Text("239.1.2.3"), Long(5000)}, {Long(0)}},
  };
  for (const MethodCase& c : cases) {
    EXPECT_EQ(Call(c.method, c.in), c.out) << c.method << " case " << (&c - cases);
  }

  // The methods with nothing to report leave the engine as it was.
  for (const char* method : {"SetSharedCookie", "MultiCastSend", "Reserved"}) {
    EXPECT_EQ(Call(method, {Text("x"), Data("y"), Long(60)}), VariantList{}) << method;
  }
  EXPECT_TRUE(engine->AcceptingWork());
  EXPECT_EQ(journal, Journal{});
}

TEST_F(MethodsTest, NewUniqueIdsAreFreshTwentyFourCharacterTexts) {
  const std::regex shape("[A-Za-z0-9!*]{22}==");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const VariantList out = Call("NewUniqueID");
    ASSERT_TRUE(out[0].IsString());
    const std::string& id = out[0].AsString();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(MethodsTest, Md5ThroughTheMethodsGivesTheRfc1321Digests) {
  const std::pair<std::string, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, hex] : suite) {
    Call("MD5Init");
    // In two pieces, with a value that is no byte array in between (it feeds nothing).
    const size_t half = input.size() / 2;
    Call("MD5Update", {Data(std::string_view(input).substr(0, half))});
    Call("MD5Update", {Text("ignored")});
    Call("MD5Update", {Data(std::string_view(input).substr(half))});
    const VariantList digest = Call("MD5Final");
    ASSERT_TRUE(digest[0].IsByteArray());
    EXPECT_EQ(digest[0].AsBytes().size(), 16u);
    EXPECT_EQ(Call("HexEncode", {digest[0]}), VariantList{Text(hex)}) << '"' << input << '"';
  }
}

TEST_F(MethodsTest, Md5FinalWithoutInitWorksOnTheZeroedState) {
  const VariantList zeroedEmpty{Text("b0e641c998cc3eae6fa2f8726d98cddd")};
  // A new engine's context starts zeroed, like one MD5Final has cleared.
  EXPECT_EQ(Call("HexEncode", {Call("MD5Final")[0]}), zeroedEmpty);
  Call("MD5Init");
  Call("MD5Update", {Data("abc")});
  EXPECT_EQ(Call("HexEncode", {Call("MD5Final")[0]}),
            VariantList{Text("900150983cd24fb0d6963f7d28e17f72")});
  EXPECT_EQ(Call("HexEncode", {Call("MD5Final")[0]}), zeroedEmpty);
}

TEST_F(MethodsTest, ShellOpenReportsOnlyAnOpenedTargetAsDone) {
  const fs::path existing = dir / "present.txt";
  std::ofstream(existing) << "x";
  const std::string missing = (dir / "missing.txt").string();

  EXPECT_EQ(Call("ShellOpen", {Text(missing.c_str())}), VariantList{Long(0)});
  EXPECT_EQ(Call("ShellOpen", {Variant(existing.string())}), VariantList{Long(-1)});
  EXPECT_EQ(Call("ShellOpen", {Text("https://example.com/a b?c=1")}), VariantList{Long(-1)});
  EXPECT_EQ(OpenerLog(),
            (std::vector<std::string>{missing, existing.string(), "https://example.com/a b?c=1"}));

  env.Set("PATH", (dir / "empty").string());  // no opener at all
  EXPECT_EQ(Call("ShellOpen", {Variant(existing.string())}), VariantList{Long(0)});
}

TEST_F(MethodsTest, ContactAuthorMailsTheConfiguredContact) {
  Call("ContactAuthor");
  EXPECT_EQ(OpenerLog(), std::vector<std::string>{"mailto:netvane@localhost?subject=Netvane"});

  // The system file gives the address, the user's file the subject; the subject is
  // encoded for the link, with spaces as %20.
  std::ofstream(dir / "system/netvane/netvane.conf")
      << "ContactAddress = help@example.org\nContactSubject=System subject\n";
  std::ofstream(dir / "config/netvane/netvane.conf")
      << "# netvane\n  ContactSubject =  Bug & fix + more?  \r\n";
  Call("ContactAuthor");
  EXPECT_EQ(OpenerLog(), std::vector<std::string>{
                             "mailto:help@example.org?subject=Bug%20%26%20fix%20%2B%20more%3F"});
}

TEST(SettingsTest, ReadsKeyValueLinesLaterOnesWinning) {
  CSettings settings;
  settings.Parse(
      "# comment=ignored\n"
      "\n"
      "  Plain = value with  spaces \r\n"
      "NoEquals\n"
      "=no key\n"
      "Empty=\n"
      "Twice=first\n"
      "Twice=second\n"
      "Equals=a=b");
  const std::pair<const char*, const char*> expected[] = {
      {"Plain", "value with  spaces"},
      {"Empty", ""},
      {"Twice", "second"},
      {"Equals", "a=b"},
      {"NoEquals", "fallback"},
      {"# comment", "fallback"},
      {"", "fallback"},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(settings.Value(key, "fallback"), value) << key;
  }
  EXPECT_FALSE(settings.ReadFile("/nonexistent/netvane.conf"));
}

TEST_F(MethodsTest, RaiseServerCallBackFiresAtOnceWithTheValuesUnchanged) {
  const VariantList values[] = {
      {Long(5), Long(-7), Data("ok")},
      {Long(0), Long(1), Text("status text")},
      {Long(1000), Long(2), Variant(ObjectRef{":1.4", "/obj", nullptr})},
      {Long(3), Long(4), Variant()},
  };
  for (const VariantList& in : values) {
    delivery.lastArgs.clear();
    Call("RaiseServerCallBack", in);
    EXPECT_EQ(delivery.lastArgs, in);
  }
  EXPECT_EQ(delivery.deliveries, 4);
  EXPECT_EQ(journal[0], "sink ServerCallBack(5,-7,[ok])");
}

TEST_F(MethodsTest, SetDirectCallBackKeepsAnObjectAndClearsOnNone) {
  const ObjectRef callback{":1.7", "/client/callback", nullptr};
  Call("SetDirectCallBack", {Variant(callback)});
  EXPECT_EQ(engine->DirectCallBackRef(), callback);
  Call("RaiseServerCallBack", {Long(1), Long(2), Long(3)});
  EXPECT_EQ(journal,
            (Journal{"sink ServerCallBack(1,2,3)", "direct Direct_ServerCallBack(1,2,3)"}));

  Call("SetDirectCallBack", {Variant(ObjectRef{"", "/", nullptr})});
  EXPECT_TRUE(engine->DirectCallBackRef().IsNone());

  Call("SetDirectCallBack", {Variant(callback)});
  Call("SetDirectCallBack", {Text("not an object")});
  EXPECT_TRUE(engine->DirectCallBackRef().IsNone());
}

TEST_F(MethodsTest, ServerStopReportsStoppedOnEveryTickOnceIdle) {
  factory.table->inUse = 1;
  factory.web->connections = 2;
  EXPECT_EQ(Call("BusyCount"), VariantList{Long(3)});

  Call("ServerStop");
  EXPECT_FALSE(engine->AcceptingWork());
  journal.clear();
  loop.AdvanceAndRun(2000ms);
  EXPECT_EQ(journal, (Journal{"table Pump", "web ActivatePending"}));  // still busy

  factory.table->inUse = 0;
  factory.web->connections = 0;
  EXPECT_EQ(Call("BusyCount"), VariantList{Long(0)});
  for (int tick = 0; tick < 2; ++tick) {
    journal.clear();
    loop.AdvanceAndRun(2000ms);
    EXPECT_EQ(journal, (Journal{"table Pump", "web ActivatePending", "sink InstStatus(0,6)"}));
  }
}

TEST(LinkvaneMethodsWithoutComponents, ServerStopNeverReportsWithoutAWebServer) {
  ManualMainLoop loop;
  Journal journal;
  RecordingDelivery delivery(journal, {"sink"});
  CLinkvane engine(EngineSetup{&loop, &loop.TestClock(), nullptr, &delivery, nullptr});
  VariantList out;
  FindLinkvaneMethod("ServerStop")->call(engine, {}, out);
  FindLinkvaneMethod("BusyCount")->call(engine, {}, out);
  EXPECT_EQ(out, VariantList{Long(0)});
  loop.AdvanceAndRun(6000ms);
  EXPECT_EQ(journal, Journal{});
}

TEST_F(MethodsTest, ReadHeaderAndMultiCastStopReachTheirComponents) {
  ASSERT_TRUE(engine->SetMulticastChannel(factory.MakeMulticast()));
  EXPECT_EQ(Call("ReadHeader", {Long(0)}),
            VariantList{Text("FromURL: 127.0.0.1\r\nFromPORT: 5000")});
  EXPECT_EQ(Call("ReadHeader", {Long(-3)}), Call("ReadHeader", {Long(0)}));
  EXPECT_EQ(Call("ReadHeader", {Long(1)}), VariantList{Text("HTTP/1.1 404 Not Found #0")});
  EXPECT_EQ(Call("ReadHeader", {Long(100)}), VariantList{Text("HTTP/1.1 404 Not Found #99")});
  EXPECT_EQ(Call("ReadHeader", {Long(101)}), VariantList{Text("")});
  factory.table->headBytesFail = true;
  EXPECT_EQ(Call("ReadHeader", {Long(1)}), VariantList{Text("")});

  journal.clear();
  Call("MultiCastStop");
  EXPECT_EQ(journal, (Journal{"multicast Leave", "multicast Dispose"}));
  EXPECT_EQ(engine->MulticastChannel(), nullptr);
  Call("MultiCastStop");
  EXPECT_EQ(Call("ReadHeader", {Long(0)}), VariantList{Text("")});
}

// The shared cookie store through the methods: only byte arrays are stored, a cookie
// nobody wrote (or an empty one) reads as one byte 0, two engines share by name.
TEST_F(MethodsTest, SharedCookiesAreStoredAsByteArraysAndSharedByName) {
  CLinkvane other(EngineSetup{&loop, &loop.TestClock(), nullptr, nullptr, nullptr});
  const Variant zero = Data(std::string(1, '\0'));
  EXPECT_EQ(Call("GetSharedCookie", {Text("CALLING_ALL_APPS"), Long(0)}), VariantList{zero});
  Call("SetSharedCookie", {Text("CALLING_ALL_APPS"), Data("shared bytes"), Long(0)});
  EXPECT_EQ(other.GetSharedCookie("CALLING_ALL_APPS", 0), Data("shared bytes"));
  Call("SetSharedCookie", {Text("CALLING_ALL_APPS"), Text("a string is no value"), Long(0)});
  Call("SetSharedCookie", {Text("CALLING_ALL_APPS"), Long(5), Long(0)});
  EXPECT_EQ(Call("GetSharedCookie", {Text("CALLING_ALL_APPS"), Long(0)}),
            VariantList{Data("shared bytes")});
  other.SetSharedCookie("CALLING_ALL_APPS", Data(""), 0);
  EXPECT_EQ(Call("GetSharedCookie", {Text("CALLING_ALL_APPS"), Long(0)}), VariantList{zero});
}

TEST_F(MethodsTest, MultiCastMethodsDriveOneChannelAtATime) {
  factory.makesChannels = true;
  EXPECT_EQ(Call("MultiCastStart", {Text("234.5.6.7"), Long(10987)}), VariantList{Long(3)});
  EXPECT_EQ(Call("MultiCastStart", {Text("234.5.6.7"), Long(10987)}), VariantList{Long(0)});
  Call("MultiCastSend", {Data("hello")});
  EXPECT_EQ(Call("ReadData", {Long(0), Long(64)}), (VariantList{Data("group"), Long(5)}));
  EXPECT_EQ(Call("ReadData", {Long(0), Long(0)}), (VariantList{Data(""), Long(0)}));
  Call("MultiCastStop");
  EXPECT_EQ(journal,
            (Journal{"multicast Open 234.5.6.7:10987", "multicast SendMessage 5",
                     "multicast TakeReceived 64", "multicast Leave", "multicast Dispose"}));

  // A start that fails keeps its channel: further starts report 0 until the stop.
  journal.clear();
  factory.channelsOpen = false;
  EXPECT_EQ(Call("MultiCastStart", {Text("234.5.6.7"), Long(10987)}), VariantList{Long(0)});
  EXPECT_EQ(Call("MultiCastStart", {Text("234.5.6.7"), Long(10987)}), VariantList{Long(0)});
  Call("MultiCastStop");
  factory.channelsOpen = true;
  EXPECT_EQ(Call("MultiCastStart", {Text("234.5.6.7"), Long(10987)}), VariantList{Long(3)});
  EXPECT_EQ(journal, (Journal{"multicast Open 234.5.6.7:10987", "multicast Leave",
                              "multicast Dispose", "multicast Open 234.5.6.7:10987"}));
}

TEST_F(MethodsTest, DialUpWithoutASystemBusReportsFalse) {
  EXPECT_EQ(Call("IsConnected"), VariantList{Long(0)});
  EXPECT_EQ(Call("DialUp"), VariantList{Long(0)});
  EXPECT_EQ(Call("HangUp"), VariantList{Long(0)});
}

// ---- dial-up against a stand-in NetworkManager on a private bus

pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

class DialUpTest : public MethodsTest {
 protected:
  // Starts a bus daemon and the stand-in on it, and makes that bus the system bus.
  void StartNetworkManager(bool failActivation) {
    const std::string address = "unix:path=" + (dir / "system_bus").string();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    daemon_ = Spawn({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                     "--nofork", "--address=" + address, "--print-address"},
                    pipeFds[1]);
    close(pipeFds[1]);
    ASSERT_GT(daemon_, 0);
    std::string printed;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') printed += c;
    close(pipeFds[0]);
    ASSERT_FALSE(printed.empty()) << "the bus daemon did not start";

    std::vector<std::string> argv{"/usr/bin/python3", NETVANE_FAKE_NETWORK_MANAGER, printed,
                                  (dir / "nm.log").string()};
    if (failActivation) argv.push_back("fail");
    nm_ = Spawn(argv, -1);
    ASSERT_GT(nm_, 0);
    for (int i = 0; i < 200 && NmLog().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(NmLog(), std::vector<std::string>{"ready"});
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", printed);
  }

  void TearDown() override {
    Stop(nm_);
    Stop(daemon_);
    MethodsTest::TearDown();
  }

  std::vector<std::string> NmLog() {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(dir / "nm.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  pid_t daemon_ = -1;
  pid_t nm_ = -1;
};

TEST_F(DialUpTest, DialsTheModemConnectionWaitsForItAndHangsUpOnlyModems) {
  StartNetworkManager(false);
  // Online through a wired line and a Bluetooth network: neither is a modem.
  EXPECT_EQ(Call("IsConnected"), VariantList{Long(0)});

  EXPECT_EQ(Call("DialUp"), VariantList{Long(-1)});
  EXPECT_EQ(Call("IsConnected"), VariantList{Long(-1)});
  EXPECT_EQ(Call("DialUp"), VariantList{Long(-1)});  // already connected: not dialled again

  EXPECT_EQ(Call("HangUp"), VariantList{Long(-1)});
  EXPECT_EQ(Call("IsConnected"), VariantList{Long(0)});
  EXPECT_EQ(Call("HangUp"), VariantList{Long(-1)});  // nothing left to hang up
  EXPECT_EQ(NmLog(),
            (std::vector<std::string>{"ready", "Activate mobile / /", "Deactivate mobile"}));
}

TEST_F(DialUpTest, FailedActivationReportsNotConnected) {
  StartNetworkManager(true);
  EXPECT_EQ(Call("DialUp"), VariantList{Long(0)});
  EXPECT_EQ(Call("IsConnected"), VariantList{Long(0)});
  EXPECT_EQ(NmLog(), (std::vector<std::string>{"ready", "Activate mobile / /"}));
}

}  // namespace
}  // namespace netvane
