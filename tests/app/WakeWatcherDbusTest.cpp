// The wake watcher against a logind of the test's own on a private bus: the
// machine waking (PrepareForSleep false) and the program's own session
// becoming active again both reach onWake, once per return; the session is
// found by process, else by $XDG_SESSION_ID; signals from anyone but
// logind's owner are ignored.

#include "app/WakeWatcher.h"

#include <gtest/gtest.h>

#include <QDBusObjectPath>
#include <QDBusVirtualObject>

#include "app/SessionBusFixture.h"
#include "window/QtTestApplication.h"

namespace mirava {
namespace {

using test::connect;
using test::PrivateSessionBus;
using test::waitFor;

constexpr const char* sessionPath = "/org/freedesktop/login1/session/_37";

// The manager's session lookups and the session's Active property.
class LogindStub final : public QDBusVirtualObject {
 public:
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (member == QLatin1String("GetSessionByPID") && byProcess) {
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(sessionPath)))));
    } else if (member == QLatin1String("GetSession") && message.arguments().value(0).toString() == "7") {
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(sessionPath)))));
    } else if (member == QLatin1String("Get") && message.path() == QLatin1String(sessionPath)) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(active))));
    } else {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"), member));
    }
    return true;
  }
  QString introspect(const QString&) const override { return {}; }

  bool byProcess = true;
  bool active = true;
};

class WakeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtTestApplication();
    if (PrivateSessionBus::address.empty()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(logind.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &stub, QDBusConnection::SubPath));
    ASSERT_TRUE(logind.registerService(QString::fromLatin1(WakeWatcher::service)));
    watcher.onWake = [this] { ++wakes; };
  }
  void TearDown() override {
    logind.unregisterService(QString::fromLatin1(WakeWatcher::service));
    logind.unregisterObject(QStringLiteral("/org/freedesktop/login1"), QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
    QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
  }

  static void send(QDBusConnection& from, QDBusMessage signal) { ASSERT_TRUE(from.send(signal)); }
  static QDBusMessage activeChanged(std::optional<bool> active) {
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(sessionPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    QVariantMap changed;
    QStringList invalidated;
    if (active) {
      changed.insert(QStringLiteral("Active"), *active);
    } else {
      invalidated << QStringLiteral("Active");
    }
    signal << QStringLiteral("org.freedesktop.login1.Session") << changed << invalidated;
    return signal;
  }
  static QDBusMessage prepareForSleep(bool sleeping) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    return signal;
  }
  // Lets every signal sent so far arrive.
  void settle() { waitFor([] { return false; }, 200); }

  LogindStub stub;
  QDBusConnection logind = connect("logind");
  WakeWatcher watcher{connect("system")};
  int wakes = 0;
};

TEST_F(WakeWatcherTest, ReturningToTheSessionAndWakingReachOnWakeOncePerReturn) {
  ASSERT_TRUE(watcher.start());
  ASSERT_TRUE(waitFor([&] { return !watcher.sessionPath().isEmpty(); }));
  EXPECT_EQ(watcher.sessionPath().toStdString(), sessionPath);
  settle();
  EXPECT_EQ(wakes, 0);  // reading where the session stands is no return

  send(logind, activeChanged(false));  // the user switched to another session
  settle();
  EXPECT_EQ(wakes, 0);
  send(logind, activeChanged(true));
  ASSERT_TRUE(waitFor([&] { return wakes == 1; }));
  send(logind, activeChanged(true));  // still active: no second return
  settle();
  EXPECT_EQ(wakes, 1);

  // Only invalidated: the watcher reads the value.
  send(logind, activeChanged(false));
  settle();
  send(logind, activeChanged(std::nullopt));  // the stub answers true
  ASSERT_TRUE(waitFor([&] { return wakes == 2; }));

  send(logind, prepareForSleep(true));
  settle();
  EXPECT_EQ(wakes, 2);
  send(logind, prepareForSleep(false));
  ASSERT_TRUE(waitFor([&] { return wakes == 3; }));

  // The same signals from a stranger on the bus do nothing.
  QDBusConnection stranger = connect("stranger");
  send(stranger, activeChanged(false));
  send(stranger, activeChanged(true));
  send(stranger, prepareForSleep(false));
  settle();
  EXPECT_EQ(wakes, 3);
}

TEST_F(WakeWatcherTest, AProcessOutsideAnySessionFollowsTheOneItsEnvironmentNames) {
  stub.byProcess = false;
  test::ScopedEnv session("XDG_SESSION_ID", "7");
  ASSERT_TRUE(watcher.start());
  ASSERT_TRUE(waitFor([&] { return !watcher.sessionPath().isEmpty(); }));
  EXPECT_EQ(watcher.sessionPath().toStdString(), sessionPath);
  settle();
  send(logind, activeChanged(false));
  send(logind, activeChanged(true));
  EXPECT_TRUE(waitFor([&] { return wakes == 1; }));
}

TEST_F(WakeWatcherTest, WithoutASessionOnlyWakingCounts) {
  stub.byProcess = false;
  test::ScopedEnv session("XDG_SESSION_ID", nullptr);
  ASSERT_TRUE(watcher.start());
  settle();
  EXPECT_TRUE(watcher.sessionPath().isEmpty());
  send(logind, prepareForSleep(false));
  EXPECT_TRUE(waitFor([&] { return wakes == 1; }));
}

}  // namespace
}  // namespace mirava
