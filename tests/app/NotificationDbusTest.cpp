// Connection-request notifications against the real dunst notification
// daemon on a private session bus (with an Xvfb of its own to draw on), a bus
// without any notification service, and the menu-bar item's tray host check
// with and without a StatusNotifierWatcher on the bus.

#include <gtest/gtest.h>

#include <QDBusVirtualObject>
#include <QMenu>
#include <QThread>

#include "app/ConnectionsMenu.h"
#include "app/RequestNotifier.h"
#include "app/SessionBusFixture.h"
#include "app/StatusItem.h"
#include "window/MemoryDefaultsScope.h"
#include "window/QtTestApplication.h"

namespace mirava {
namespace {

const auto* const busEnvironment = ::testing::AddGlobalTestEnvironment(new test::PrivateSessionBus);

using test::connect;
using test::Dunst;
using test::PrivateSessionBus;
using test::waitFor;

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtTestApplication();
    if (PrivateSessionBus::address.empty()) GTEST_SKIP() << "no dbus-daemon";
  }

  RequestNotifier::Hooks hooks() {
    return {[this] { return oldest; }, [this] { return windowVisible; }, [this] { ++attention; },
            [this](const std::string& id) { opened.push_back(id); }};
  }
  static RequestNotifier::ConnectionRequest request(const std::string& id, const std::string& name) {
    return {id, name, ConnectionMode::lan, "iPad Pro", "iPadOS 17.2", true};
  }

  test::MemoryDefaultsScope scope;
  std::optional<std::string> oldest;
  bool windowVisible = false;
  int attention = 0;
  std::vector<std::string> opened;
};

TEST_F(NotifierTest, PostedReplacedClickedAndRemovedThroughDunst) {
  Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());

  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann's <b>iPad</b> & co"));
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("A").has_value(); }));
  ASSERT_TRUE(waitFor([&] { return dunst.displayed() == 1; }));

  // The oldest request changes: the first notification goes, the second comes.
  oldest = "B";
  notifier.removeConnectionNotification("A");
  notifier.notifyAboutConnection(request("B", "Bob"));
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("B").has_value(); }));
  EXPECT_FALSE(notifier.notificationID("A").has_value());
  EXPECT_TRUE(waitFor([&] { return dunst.displayed() == 1; }));

  dunst.clickNewest();
  ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"B"});

  oldest.reset();
  notifier.removeConnectionNotification("B");
  EXPECT_TRUE(waitFor([&] { return dunst.displayed() == 0; }));
  EXPECT_EQ(attention, 0);
}

TEST_F(NotifierTest, AClickOnARequestThatIsNoLongerTheOldestDoesNothing) {
  Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());
  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann"));
  ASSERT_TRUE(waitFor([&] { return dunst.displayed() == 1; }));
  oldest = "C";  // timed out meanwhile; the refresh has not run yet
  dunst.clickNewest();
  waitFor([] { return false; }, 300);
  EXPECT_TRUE(opened.empty());
}

TEST_F(NotifierTest, ARequestAnsweredWhilePostingLeavesNothingBehind) {
  Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());
  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann"));
  ASSERT_TRUE(waitFor([&] { return notifier.posting("A") || notifier.notificationID("A"); }, 10000));
  oldest.reset();
  notifier.removeConnectionNotification("A");
  ASSERT_TRUE(waitFor([&] { return !notifier.posting("A"); }));
  EXPECT_FALSE(notifier.notificationID("A").has_value());
  waitFor([] { return false; }, 300);
  EXPECT_EQ(dunst.displayed(), 0);
}

TEST_F(NotifierTest, NothingIsPostedForAVisibleWindowOrAnAnsweredRequest) {
  Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());
  oldest = "A";
  windowVisible = true;
  notifier.notifyAboutConnection(request("A", "Ann"));
  oldest = "B";
  windowVisible = false;
  notifier.notifyAboutConnection(request("A", "Ann"));  // no longer the oldest when it runs
  waitFor([] { return false; }, 300);
  EXPECT_FALSE(notifier.notificationID("A").has_value());
  EXPECT_EQ(dunst.displayed(), 0);
}

TEST_F(NotifierTest, ClicksFromAnyoneButTheServiceOwnerAreIgnored) {
  Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  QDBusConnection ours = connect("notifier");
  RequestNotifier notifier(hooks(), ours);
  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann"));
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("A").has_value(); }));
  QDBusConnection stranger = connect("stranger");
  for (const auto& action : {QStringLiteral("default"), QStringLiteral("other")}) {
    QDBusMessage forged = QDBusMessage::createTargetedSignal(ours.baseService(), QString::fromLatin1(RequestNotifier::path),
                                                             QStringLiteral("org.freedesktop.Notifications"),
                                                             QStringLiteral("ActionInvoked"));
    forged << *notifier.notificationID("A") << action;
    stranger.send(forged);
  }
  waitFor([] { return false; }, 300);
  EXPECT_TRUE(opened.empty());
  QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
}

TEST_F(NotifierTest, WithoutAServiceNothingIsPostedAndNothingFails) {
  // No notification daemon runs on the private bus here.
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());
  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann"));
  ASSERT_TRUE(waitFor([&] { return attention == 1; }));
  EXPECT_FALSE(notifier.notificationID("A").has_value());
  notifier.removeConnectionNotification("A");

  RequestNotifier unconnected(hooks(), QDBusConnection(QStringLiteral("never connected")));
  unconnected.notifyAboutConnection(request("A", "Ann"));
  ASSERT_TRUE(waitFor([&] { return attention == 2; }));
  unconnected.removeConnectionNotification("A");
}

// A StatusNotifierWatcher that reports a registered host.
class WatcherStub final : public QDBusVirtualObject {
 public:
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("Get")) return false;
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
};

TEST(TrayHostDbusTest, TheItemExistsOnlyWithAStatusNotifierWatcher) {
  test::qtTestApplication();
  if (PrivateSessionBus::address.empty()) GTEST_SKIP() << "no dbus-daemon";
  test::MemoryDefaultsScope scope;
  ConnectionsMenu connections;
  StatusItem item(connections, {});
  item.build(true);
  EXPECT_EQ(item.trayIcon(), nullptr);
  EXPECT_NE(item.menu(), nullptr);

  QDBusConnection watcherBus = connect("watcher");
  // The stub answers on a thread of its own: the check blocks the main thread.
  QThread stubThread;
  stubThread.start();
  WatcherStub stub;
  stub.moveToThread(&stubThread);
  ASSERT_TRUE(watcherBus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &stub));
  ASSERT_TRUE(watcherBus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
  EXPECT_TRUE(trayHostAvailable());
  item.build(true);
  EXPECT_NE(item.trayIcon(), nullptr);

  watcherBus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
  watcherBus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
  QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
  stubThread.quit();
  stubThread.wait();
  EXPECT_TRUE(waitFor([] { return !trayHostAvailable(); }));
  item.build(true);
  EXPECT_EQ(item.trayIcon(), nullptr);
}

}  // namespace
}  // namespace mirava
