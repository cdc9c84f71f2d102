// Variant <-> D-Bus conversions, checked through real calls on the session bus.
#include "bus/bus_value.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "bus/bus_object.h"
#include "tests/bus/bus_loop_thread.h"

namespace netvane {
namespace {

using testing::BusLoopThread;

// Sends values to a small object on the session bus and compares what comes back, so a value
// passes through the conversion both as an argument and as a result. The fixture exports the
// object on the loop thread's connection, while the test thread calls it over a second connection,
// client_. Most checks go through Call, whose signature says how the arguments are marshalled. The
// last test builds its messages with sd-bus itself, and the object reports the kind each one
// arrived as.
constexpr char kPath[] = "/org/netvane/test/Values";
constexpr char kInterface[] = "org.netvane.test.Values1";

BusArg In(const char* name, const char* sig) {
  return {name, sig, BusDirection::In};
}
BusArg Out(const char* name, const char* sig) {
  return {name, sig, BusDirection::Out};
}

// A hand-written table: values go back as they came (Echo), or as their kind.
BusInterface ValuesInterface() {
  BusInterface iface{kInterface, {}};
  iface.methods.push_back({{"Echo", {In("value", "v"), Out("value", "v")}},
                           [](BusCall& c) { c.Out()[0] = c.In()[0]; }});
  iface.methods.push_back({{"Kind", {In("value", "v"), Out("kind", "i")}}, [](BusCall& c) {
                             // The kind leaves as a plain int, so the client learns what the
                             // incoming conversion produced without the value being converted
                             // back.
                             c.Out()[0] = static_cast<int32_t>(c.In()[0].type());
                           }});
  // `path` comes in as `o` and goes out as `(so)`, which lets the caller see the bus name filled
  // in for a bare path.
  iface.methods.push_back(
      {{"Typed",
        {In("number", "i"), In("text", "s"), In("object", "(so)"), In("path", "o"),
         Out("number", "i"), Out("text", "s"), Out("object", "(so)"), Out("path", "(so)")}},
       [](BusCall& c) { c.SetOut(c.In()); }});
  // The explicit length 11 (3 + 1 + 6 + 1 bytes) keeps the NUL and what follows it; built from the
  // literal alone, the string would end after "nul".
  iface.methods.push_back({{"BadText", {Out("text", "s")}},
                           [](BusCall& c) { c.Out()[0] = std::string("nul\0inside\xff", 11); }});
  return iface;
}

class BusValues : public ::testing::Test {
 protected:
  void SetUp() override {
    serverName_ = server_.UniqueName();
    server_.Run([this](BusConnection&) {
      object_ = std::make_unique<BusObject>(std::vector<BusInterface>{ValuesInterface()});
      object_->Export(server_.Connection(), kPath);
    });
    // Opened after the export has been run, so the object is there before the first call.
    client_ = BusConnection::OpenSession();
  }
  // object_ has to go on the loop thread; left to the fixture's destructor, it would be destroyed
  // on the test thread.
  void TearDown() override {
    server_.Run([this](BusConnection&) { object_.reset(); });
  }

  BusReply Call(const char* member, const char* signature, const VariantList& args) {
    return client_->Call({serverName_, kPath, kInterface, member}, signature, args);
  }
  Variant Echo(const Variant& v) {
    const BusReply r = Call("Echo", "v", {v});
    EXPECT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
    // A failed or odd-sized reply yields a marker string that no test sends, so the caller's
    // comparison fails instead of indexing an empty list.
    return r.ok && r.values.size() == 1 ? r.values[0] : Variant("<no reply>");
  }

  BusLoopThread server_;
  std::string serverName_;
  std::unique_ptr<BusObject> object_;  // loop thread only
  std::shared_ptr<BusConnection> client_;
};

TEST_F(BusValues, EveryKindSurvivesARoundTripInsideAVariant) {
  // The smallest int32 is written as a subtraction because 2147483648 does not fit an int. The
  // UTF-8 text is split before its "e", which would otherwise be read as one more digit of the
  // \x9F escape.
  const std::vector<Variant> cases = {
      Variant(),
      Variant(int32_t{0}),
      Variant(int32_t{-2147483647 - 1}),
      Variant(3.25),
      Variant(true),
      Variant(false),
      Variant(""),
      Variant("gr\xC3\xBC\xC3\x9F"
              "e \xE6\x97\xA5"),
      Variant(Bytes{}),
      Variant(Bytes{0, 1, 0x7f, 0x80, 0xff}),
      Variant(ObjectRef{}),
      Variant(ObjectRef{":1.5", "/org/netvane/Linkvane/3", nullptr}),
      Variant(std::vector<Variant>{}),
      Variant(std::vector<Variant>{Variant(int32_t{1}), Variant("a"), Variant(Bytes{9}), Variant(),
                                   Variant(std::vector<Variant>{Variant(2.5)})}),
  };
  for (const Variant& v : cases) {
    EXPECT_EQ(Echo(v), v) << "kind " << static_cast<int>(v.type());
  }
}

TEST_F(BusValues, StringsAlwaysTravelAsValidUtf8) {
  // A NUL byte becomes U+FFFD; a byte outside UTF-8 becomes its Latin-1 character.
  EXPECT_EQ(Echo(std::string("a\0b", 3)), Variant("a\xEF\xBF\xBD"
                                                  "b"));
  // 0xff stands for U+00FF, which takes two bytes in UTF-8, C3 BF; 0xfe likewise gives C3 BE.
  EXPECT_EQ(Echo(std::string("\xff\xfe")), Variant("\xC3\xBF\xC3\xBE"));
  EXPECT_EQ(Echo(std::string("caf\xC3\xA9")), Variant("caf\xC3\xA9"));  // valid: unchanged

  // The same holds for a string the object itself answers with.
  const BusReply r = Call("BadText", "", {});
  ASSERT_TRUE(r.ok) << r.errorName;
  // The handler's 11 bytes arrive as 14: the NUL grows to three bytes and 0xff to two.
  EXPECT_EQ(r.values.at(0), Variant("nul\xEF\xBF\xBDinside\xC3\xBF"));
}

TEST_F(BusValues, TopLevelArgumentsAndObjectReferences) {
  const std::string me = client_->UniqueName();
  ObjectRef mine{"", "/my/sink", nullptr};  // an empty bus name means the caller
  ObjectRef path{"", "/my/path", nullptr};  // sent as a plain `o`
  // Both references have the same C++ type; the signature alone makes one travel as `(so)` and the
  // other as `o`.
  const BusReply r = Call("Typed", "is(so)o",
                          {Variant(int32_t{-7}), Variant("text"), Variant(mine), Variant(path)});
  ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
  ASSERT_EQ(r.values.size(), 4u);
  EXPECT_EQ(r.values[0], Variant(int32_t{-7}));
  EXPECT_EQ(r.values[1], Variant("text"));
  EXPECT_EQ(r.values[2].AsObject().busName, me);
  EXPECT_EQ(r.values[2].AsObject().path, "/my/sink");
  EXPECT_EQ(r.values[3].AsObject().busName, me);
  EXPECT_EQ(r.values[3].AsObject().path, "/my/path");

  // ("", "/") is no object and stays so.
  const BusReply none = Call("Typed", "is(so)o", {int32_t{0}, "", ObjectRef{}, ObjectRef{}});
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.values[2].AsObject().IsNone());
}

TEST_F(BusValues, ForeignTypesInAVariantArriveAsSomethingToRefuse) {
  struct Case {
    const char* what;
    std::function<int(sd_bus_message*)> append;
    Variant::Type kind;
  };
  // After the outer `v`, sd-bus takes the signature of the contents and then the values; an array
  // starts with its count, so "ay", 1, 5 is one byte of value 5. The unsigned and 64-bit integers,
  // the dictionary and the struct are expected as Empty, while a variant inside a variant is
  // expected as its innermost value.
  const std::vector<Case> cases = {
      {"u", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "u", 7u); },
       Variant::Type::Empty},
      {"x", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "x", int64_t{7}); },
       Variant::Type::Empty},
      {"a{sv}", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "a{sv}", 0); },
       Variant::Type::Empty},
      {"(ii)", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "(ii)", 1, 2); },
       Variant::Type::Empty},
      {"as", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "as", 2, "x", "y"); },
       Variant::Type::Array},
      {"ay", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "ay", 1, 5); },
       Variant::Type::ByteArray},
      {"v(v(i))", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "v", "i", 5); },
       Variant::Type::Int32},
  };
  for (const Case& c : cases) {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(client_->Raw(), &m, serverName_.c_str(), kPath,
                                             kInterface, "Kind"),
              0);
    ASSERT_GE(c.append(m), 0) << c.what;
    sd_bus_message* reply = nullptr;
    // Starts out null so that the failure message can test e.name even when no error was filled
    // in.
    sd_bus_error e = SD_BUS_ERROR_NULL;
    // Blocks for at most 5,000,000 microseconds, that is 5 seconds; an error reply also counts as
    // a negative result.
    ASSERT_GE(sd_bus_call(client_->Raw(), m, 5'000'000, &e, &reply), 0)
        << c.what << ": " << (e.name ? e.name : "");
    int32_t kind = -1;
    ASSERT_GE(sd_bus_message_read(reply, "i", &kind), 0);
    EXPECT_EQ(kind, static_cast<int32_t>(c.kind)) << c.what;
    // Error, reply and message belong to this pass of the loop and are released before the next
    // one.
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
  }
}

}  // namespace
}  // namespace netvane
