// The Qt adapter: the bus connection served by Qt's event loop, events as signals.
#include "client/qt/qlinkvane.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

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

  // Runs the Qt loop until `done` holds or 10 s have passed.
  static bool RunQtUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer poll, limit;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (done()) loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    limit.start(10'000);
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
