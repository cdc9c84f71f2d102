// The Qt adapter: the bus connection served by Qt's event loop, events as signals.
#include "client/qt/qlinkvane.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <optional>

#include "tests/client/test_server_process.h"

namespace netvane {
namespace {

using testing::TestServerProcess;

class QtClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "client_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  // Runs the Qt loop until `done` holds or `limitMs` have passed.
  static bool RunQtUntil(const std::function<bool()>& done, int limitMs = 10'000) {
    QEventLoop loop;
    QTimer poll, limit;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (done()) loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    limit.start(limitMs);
    if (!done()) loop.exec();
    return done();
  }
};

TEST_F(QtClient, EventsArriveAsSignalsFromTheQtLoop) {
  TestServerProcess server;
  ASSERT_TRUE(server.Ready());
  QLinkvane engine;
  engine.create(QString::fromStdString(server.BusName()));

  QStringList seen;
  QObject::connect(&engine, &QLinkvane::instStatus, [&](int id, int status) {
    seen << QString("InstStatus %1 %2").arg(id).arg(status);
  });
  QObject::connect(&engine, &QLinkvane::clientJIT, [&](int id, int mode) {
    const ReadDataResult r = engine.client().ReadData(id, 10);  // nested in the event
    seen << QString("ClientJIT %1 read %2").arg(mode).arg(r.retCount);
  });
  QObject::connect(&engine, &QLinkvane::clientResponse,
                   [&](int id, const QVariant& header, int size, int status) {
                     seen << QString("ClientResponse %1 %2 %3 %4")
                                 .arg(id)
                                 .arg(QString::fromLatin1(header.toByteArray()))
                                 .arg(size)
                                 .arg(status);
                   });
  EXPECT_EQ(engine.client().ClientRequest("h", 80, Bytes{'H', 'D'}, Bytes{}, 0, 0), 3);
  ASSERT_TRUE(RunQtUntil([&] { return seen.size() == 3; })) << seen.join("; ").toStdString();
  EXPECT_EQ(seen,
            (QStringList{"InstStatus 1 202", "ClientJIT 0 read 101", "ClientResponse 1 HD 5 200"}));
}

TEST_F(QtClient, CallsSentFromQtCodeAreFlushedAndAnswered) {
  TestServerProcess server;
  ASSERT_TRUE(server.Ready());
  QLinkvane engine;
  engine.create(QString::fromStdString(server.BusName()));
  const ObjectRef object = engine.client().Object();
  std::optional<VariantList> reply;
  // Sent without waiting: only the Qt loop's driver can deliver the call and its reply.
  ASSERT_TRUE(engine.client().Connection()->CallAsync(
      {object.busName, object.path, interfaces::kLinkvane1, "UrlEncode"}, "s", {"a b"},
      [&](bool ok, VariantList values) { reply = ok ? values : VariantList{}; }));
  ASSERT_TRUE(RunQtUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, (VariantList{"retText"}));
}

// The methods in Qt types: text goes out as UTF-8 strings, a QByteArray as a byte array,
// and the out values come back as Qt values (the stand-in answers each out value from its
// name and position: s -> the name, i -> 100 + position, v -> the name's bytes).
TEST_F(QtClient, MethodsTakeAndGiveQtValues) {
  TestServerProcess server;
  ASSERT_TRUE(server.Ready());
  QLinkvane engine;
  ASSERT_TRUE(engine.create(QString::fromStdString(server.BusName())));
  EXPECT_TRUE(engine.isValid());
  auto lastCall = [&] {
    const ObjectRef& object = engine.client().Object();
    const BusReply r = engine.client().Connection()->Call(
        {object.busName, object.path, "org.netvane.test.Probe1", "LastCall"}, "", {});
    return r.ok && r.values.size() == 2 ? r.values[1].AsArray() : VariantList{};
  };

  EXPECT_EQ(engine.urlEncode(QString::fromUtf8("Caf\xC3\xA9 \xE2\x82\xAC")), "retText");
  EXPECT_EQ(lastCall(), (VariantList{Variant("Caf\xC3\xA9 \xE2\x82\xAC")}));
  EXPECT_EQ(engine.writeData(7, QByteArray("\0\xFF", 2)), 100);
  EXPECT_EQ(lastCall(), (VariantList{Variant(int32_t{7}), Variant(Bytes{0, 255})}));

  const auto read = engine.readData(1, 10);
  EXPECT_EQ(read.data.toByteArray(), "retData");
  EXPECT_EQ(read.count, 101);
  const auto url = engine.crackUrl("http://h/");
  EXPECT_EQ(url.scheme, "retScheme");
  EXPECT_EQ(url.port, 106);
  EXPECT_EQ(url.result, 107);
  EXPECT_EQ(engine.md5Final().toByteArray(), "retDigest");
}

// An engine whose process ends: the window hears it once, and the methods answer nothing
// rather than throw.
TEST_F(QtClient, AnEngineThatGoesIsToldOnceAndItsMethodsAnswerNothing) {
  TestServerProcess server;
  ASSERT_TRUE(server.Ready());
  QLinkvane engine;
  ASSERT_TRUE(engine.create(QString::fromStdString(server.BusName())));
  int gone = 0;
  QObject::connect(&engine, &QLinkvane::disconnected, [&] { ++gone; });
  EXPECT_EQ(engine.version(), "retVersion");

  server.Kill();
  ASSERT_TRUE(RunQtUntil([&] { return gone > 0; }));
  EXPECT_FALSE(engine.isValid());
  EXPECT_EQ(engine.version(), "");
  EXPECT_EQ(engine.clientRequest("h", 80, QByteArray("GET"), QByteArray(), 0, 0), 0);
  EXPECT_FALSE(engine.getSharedCookie("c", 20).isValid());
  std::optional<int> status;
  QObject context;
  engine.serverStartAsync("Servlet.cHttp", 9090, &context, [&](int s) { status = s; });
  ASSERT_TRUE(RunQtUntil([&] { return status.has_value(); }));
  EXPECT_EQ(*status, 0);
  RunQtUntil([] { return false; }, 100);
  EXPECT_EQ(gone, 1);
}

TEST_F(QtClient, ACreationThatFailsSaysWhy) {
  QLinkvane engine;
  EXPECT_FALSE(engine.create("org.netvane.test.NobodyHere"));
  EXPECT_FALSE(engine.isValid());
  EXPECT_EQ(engine.errorName(), "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_FALSE(engine.errorString().isEmpty());
}

// DialUp and ServerStart answer through the loop: the call returns at once, the functor
// runs when the engine answers, and not at all once its context has gone.
TEST_F(QtClient, TheLongCallsAnswerWithoutWaiting) {
  TestServerProcess server;
  ASSERT_TRUE(server.Ready());
  QLinkvane engine;
  ASSERT_TRUE(engine.create(QString::fromStdString(server.BusName())));
  std::optional<int> started, dialled;
  QObject context;
  engine.serverStartAsync("Servlet.cHttp", 9090, &context, [&](int s) { started = s; });
  engine.dialUpAsync(&context, [&](int r) { dialled = r; });
  EXPECT_FALSE(started || dialled);
  ASSERT_TRUE(RunQtUntil([&] { return started && dialled; }));
  EXPECT_EQ(*started, 100);
  EXPECT_EQ(*dialled, 100);

  bool called = false;
  auto* closed = new QObject;
  engine.dialUpAsync(closed, [&](int) { called = true; });
  delete closed;
  EXPECT_EQ(engine.version(), "retVersion");  // the answer to DialUp has arrived by now
  RunQtUntil([] { return false; }, 100);
  EXPECT_FALSE(called);
  EXPECT_TRUE(engine.isValid());
}

TEST(QtValues, AutomationValuesRoundTripThroughQVariant) {
  const std::vector<Variant> cases = {
      Variant(),
      Variant(int32_t{-5}),
      Variant(2.5),
      Variant(true),
      Variant("gr\xC3\xBC\xC3\x9F"),
      Variant(Bytes{0, 255}),
      Variant(ObjectRef{":1.4", "/o", nullptr}),
      Variant(std::vector<Variant>{Variant(int32_t{1}), Variant(Bytes{2})}),
  };
  for (const Variant& v : cases)
    EXPECT_EQ(QLinkvane::fromQVariant(QLinkvane::toQVariant(v)), v) << static_cast<int>(v.type());
}

}  // namespace
}  // namespace netvane
