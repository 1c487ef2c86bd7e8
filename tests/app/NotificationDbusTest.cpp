// Connection-request notifications against the real dunst notification
// daemon on a private session bus (with an Xvfb of its own to draw on), a
// service of the test's own without body markup, a bus without any
// notification service, and the menu-bar item's tray host check
// with and without a StatusNotifierWatcher on the bus.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QSize>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>

#include "app/ConnectionsMenu.h"
#include "app/RequestNotifier.h"
#include "app/SessionBusFixture.h"
#include "app/StatusItem.h"
#include "app/TraySupport.h"
#include "window/MemoryDefaultsScope.h"
#include "window/QtTestApplication.h"

namespace mirava {
namespace {

// Checks RequestNotifier from both ends, its own record of ids and what the notification service
// shows or was sent, on a private bus that googletest sets up before the tests run and owns from
// here on. A notifier test sets the fixture's state, calls the notifier and turns the event loop
// with waitFor, because replies and signals arrive only there. The service is dunst, a stub that
// records its calls, or nobody at all. The last test uses the same bus for StatusItem and a tray
// watcher that comes and goes.
const auto* const busEnvironment = ::testing::AddGlobalTestEnvironment(new test::PrivateSessionBus);

using test::connect;
using test::Dunst;
using test::PrivateSessionBus;
using test::waitFor;

// Plays the application's side. The hooks read and write these members through `this`, so a test
// changes what the notifier sees by assigning to a member. Each notifier is a local of its test
// body and so is gone before the members its hooks use.
class NotifierTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies need not look at the bus
  // address themselves.
  void SetUp() override {
    test::qtTestApplication();
    if (PrivateSessionBus::address.empty()) GTEST_SKIP() << "no dbus-daemon";
  }

  // Nothing is copied when the hooks are made: a change of `oldest` or `windowVisible` after the
  // notifier was built still counts.
  RequestNotifier::Hooks hooks() {
    return {[this] { return oldest; }, [this] { return windowVisible; }, [this] { ++attention; },
            [this](const std::string& id) { opened.push_back(id); }};
  }
  // The fixed model and system version make up the first line of the expected body, "iPad Pro ·
  // iPadOS 17.2".
  static RequestNotifier::ConnectionRequest request(const std::string& id, const std::string& name) {
    return {id, name, ConnectionMode::lan, "iPad Pro", "iPadOS 17.2", true};
  }

  test::MemoryDefaultsScope scope;
  std::optional<std::string> oldest;
  bool windowVisible = false;
  // Stays 0 while a service takes the notifications and goes up by one for a request that could
  // not be shown.
  int attention = 0;
  std::vector<std::string> opened;
};

TEST_F(NotifierTest, PostedReplacedClickedAndRemovedThroughDunst) {
  Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());

  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann's <b>iPad</b> & co"));
  // The id is the notifier's record and the count is dunst's own, and they need not change at the
  // same moment, so each is waited for.
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("A").has_value(); }));
  ASSERT_TRUE(waitFor([&] { return dunst.displayed() == 1; }));

  // The oldest request changes: the first notification goes, the second comes.
  oldest = "B";
  notifier.removeConnectionNotification("A");
  notifier.notifyAboutConnection(request("B", "Bob"));
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("B").has_value(); }));
  EXPECT_FALSE(notifier.notificationID("A").has_value());
  // One means B alone; two would mean that A was not withdrawn.
  EXPECT_TRUE(waitFor([&] { return dunst.displayed() == 1; }));

  // The click comes back over the bus as a signal with a notification id, which the notifier has
  // to turn into the request's id "B".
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
  // A's notification is still up, so the click is genuine, but the oldest request is now C and A
  // must not be opened in its place.
  dunst.clickNewest();
  // A condition that never holds makes waitFor turn the event loop for 300 ms. That gives an
  // unwanted effect time to arrive before its absence is checked; the false result is expected.
  waitFor([] { return false; }, 300);
  EXPECT_TRUE(opened.empty());
}

TEST_F(NotifierTest, ARequestAnsweredWhilePostingLeavesNothingBehind) {
  Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());
  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann"));
  // Either state will do: the request is still on its way to the service, or its id is already
  // there. The removal below must end the same way in both.
  ASSERT_TRUE(waitFor([&] { return notifier.posting("A") || notifier.notificationID("A"); }, 10000));
  oldest.reset();
  // While the reply is outstanding there is no id to close, so the withdrawal can be completed
  // only once the reply brings one. That is why the next line waits for posting to end.
  notifier.removeConnectionNotification("A");
  ASSERT_TRUE(waitFor([&] { return !notifier.posting("A"); }));
  EXPECT_FALSE(notifier.notificationID("A").has_value());
  waitFor([] { return false; }, 300);
  // displayed() gives -1 when dunst does not answer, so 0 also shows that it is still running.
  EXPECT_EQ(dunst.displayed(), 0);
}

// There are two separate reasons to stay silent: first A is the oldest but the window is visible,
// then the window is hidden but B is the oldest.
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
  // The notifier gets a connection of its own so that the forged signal can be addressed to its
  // unique bus name.
  QDBusConnection ours = connect("notifier");
  RequestNotifier notifier(hooks(), ours);
  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann"));
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("A").has_value(); }));
  // Another connection has another unique name, and that is all that sets its signals apart from
  // those of dunst.
  QDBusConnection stranger = connect("stranger");
  for (const auto& action : {QStringLiteral("default"), QStringLiteral("other")}) {
    // A targeted signal is delivered to its addressee without a match rule, so it reaches the
    // notifier's connection whatever the notifier subscribed to.
    QDBusMessage forged = QDBusMessage::createTargetedSignal(ours.baseService(), QString::fromLatin1(RequestNotifier::path),
                                                             QStringLiteral("org.freedesktop.Notifications"),
                                                             QStringLiteral("ActionInvoked"));
    // The id is that of the live notification, and "default" is the key a real click brings, so
    // neither can be the reason for ignoring the signal.
    forged << *notifier.notificationID("A") << action;
    stranger.send(forged);
  }
  waitFor([] { return false; }, 300);
  EXPECT_TRUE(opened.empty());
  // Qt keeps a named connection until it is disconnected by name; the local handle going out of
  // scope does not close it.
  QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
}

TEST_F(NotifierTest, WithoutAServiceNothingIsPostedAndNothingFails) {
  // No notification daemon runs on the private bus here.
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());
  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann"));
  // With no service to take the notification, the attention hook is the way left to tell the user.
  ASSERT_TRUE(waitFor([&] { return attention == 1; }));
  EXPECT_FALSE(notifier.notificationID("A").has_value());
  // This request never got an id, so the removal has nothing to close and must simply return.
  notifier.removeConnectionNotification("A");

  // A name that was never connected gives a disconnected QDBusConnection. Both notifiers share the
  // fixture's counter, so the same fallback takes it from 1 to 2.
  RequestNotifier unconnected(hooks(), QDBusConnection(QStringLiteral("never connected")));
  unconnected.notifyAboutConnection(request("A", "Ann"));
  ASSERT_TRUE(waitFor([&] { return attention == 2; }));
  unconnected.removeConnectionNotification("A");
}

// A notification service of the test's own: it tells its capabilities and
// keeps the body of every notification it is given.
class NotificationStub final : public QDBusVirtualObject {
 public:
  explicit NotificationStub(QStringList capabilities) : capabilities_(std::move(capabilities)) {}
  // Calls are told apart by member name alone. Each branch sends a reply, since a caller would
  // otherwise wait for its timeout, and returning true tells Qt that the message was dealt with.
  // The positions are those of Notify's arguments: 2 is the icon, 4 the body and 6 the hints.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QLatin1String("GetCapabilities")) {
      ++capabilityQuestions;
      connection.send(message.createReply(QVariant(capabilities_)));
    } else if (message.member() == QLatin1String("Notify")) {
      bodies.push_back(message.arguments().value(4).toString().toStdString());
      appIcon = message.arguments().value(2).toString().toStdString();
      // The map arrives still packed as a QDBusArgument and is unpacked here. A structure inside
      // it, such as the picture, stays packed for imageDataSize.
      hints = qdbus_cast<QVariantMap>(message.arguments().value(6));
      // The id is the number of bodies so far, this one included: 1 for the first notification, 2
      // for the second, and never 0, which is not a valid id.
      connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(bodies.size()))));
    } else if (message.member() == QLatin1String("CloseNotification")) {
      closed.push_back(message.arguments().value(0).toUInt());
      connection.send(message.createReply());
    } else {
      connection.send(message.createReply());
    }
    return true;
  }
  QString introspect(const QString&) const override { return {}; }

  // Shows whether the notifier remembers the answer or asks again for each notification.
  int capabilityQuestions = 0;
  std::vector<std::string> bodies;
  std::string appIcon;  // of the last notification
  QVariantMap hints;    // of the last notification
  std::vector<unsigned> closed;

 private:
  QStringList capabilities_;
};

// The stub owning the service name on a connection of its own while it lives.
class StubService : public test::StubOnBus<NotificationStub> {
 public:
  // The connection is named by the same string that StubOnBus disconnects, and a test can fetch it
  // again by that name. With `false` the stub stays on the main thread, so it answers only while
  // the event loop turns.
  StubService(const char* connectionName, QStringList capabilities)
      : StubOnBus(connect(connectionName), QString::fromLatin1(connectionName), QString::fromLatin1(RequestNotifier::service),
                  QString::fromLatin1(RequestNotifier::path), false, std::move(capabilities)) {}
};

const std::string instruction = "Open Mirava to allow or decline the connection.";

// The width and height of an image-data hint, (iiibiiay); zero when it is none.
QSize imageDataSize(const QVariant& hint) {
  // A missing hint ends here too. The default QSize is -1 by -1, which isEmpty() counts as empty.
  if (!hint.canConvert<QDBusArgument>()) return {};
  // It must be const: that picks the reading form of beginStructure, while the other one starts
  // writing.
  const QDBusArgument image = hint.value<QDBusArgument>();
  int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
  bool alpha = false;
  QByteArray data;
  image.beginStructure();
  image >> width >> height >> stride >> alpha >> bits >> channels >> data;
  image.endStructure();
  // Four channels of 8 bits are expected, with `stride` bytes to a row: 48 rows of 192 bytes need
  // exactly 9216 bytes of data.
  if (bits != 8 || channels != 4 || data.size() != stride * height) return {};
  return {width, height};
}

// The notification says who sent it (the program's icon, by name and as a
// picture, and its desktop entry), and once its action has been taken it is
// withdrawn: some servers leave it up otherwise.
TEST_F(NotifierTest, ANotificationCarriesTheIconAndGoesOnceItsActionIsTaken) {
  StubService service("iconic", QStringList{"body", "actions"});
  ASSERT_TRUE(service.registered());
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());
  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Ann"));
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("A").has_value(); }));
  EXPECT_EQ(service.stub.appIcon, "mirava");
  EXPECT_EQ(service.stub.hints.value(QStringLiteral("desktop-entry")).toString().toStdString(), "mirava");
  EXPECT_FALSE(imageDataSize(service.stub.hints.value(QStringLiteral("image-data"))).isEmpty());

  // Copied before the click, because the notifier forgets the id once the action is taken.
  const unsigned id = *notifier.notificationID("A");
  // This is the stub's own connection, fetched by name, so the signal comes from the owner of the
  // service name and is accepted.
  QDBusConnection server = QDBusConnection(QStringLiteral("iconic"));
  QDBusMessage invoked = QDBusMessage::createSignal(QString::fromLatin1(RequestNotifier::path),
                                                    QStringLiteral("org.freedesktop.Notifications"),
                                                    QStringLiteral("ActionInvoked"));
  invoked << id << QStringLiteral("default");
  server.send(invoked);
  ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"A"});
  // The comparison is with the whole list, so a second close or another id would fail it.
  EXPECT_TRUE(waitFor([&] { return service.stub.closed == std::vector<unsigned>{id}; }));
  EXPECT_FALSE(notifier.notificationID("A").has_value());
}

TEST_F(NotifierTest, DunstReadsMarkupSoTheBodyIsEscaped) {
  Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());
  oldest = "A";
  notifier.notifyAboutConnection(request("A", "Tom's iPad"));
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("A").has_value(); }));
  EXPECT_EQ(notifier.bodyMarkup(), std::optional<bool>(true));
  notifier.removeConnectionNotification("A");
  // Dunst gives out bodies only through its history, which a notification enters when it is
  // closed, hence the removal first.
  ASSERT_TRUE(waitFor([&] { return !dunst.historyBodies().empty(); }));
  EXPECT_EQ(dunst.historyBodies().front(), "iPad Pro · iPadOS 17.2\n" + instruction);

  oldest = "B";
  // The special characters are now in the model, which goes into the body. The empty system
  // version also takes the " · " separator away.
  notifier.notifyAboutConnection({"B", "Tom's iPad", ConnectionMode::lan, "Tom's <iPad> & co", "", true});
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("B").has_value(); }));
  notifier.removeConnectionNotification("B");
  ASSERT_TRUE(waitFor([&] { return dunst.historyBodies().size() == 2; }));
  EXPECT_EQ(dunst.historyBodies().front(), "Tom&#39;s &lt;iPad&gt; &amp; co\n" + instruction);
}

TEST_F(NotifierTest, AServiceWithoutBodyMarkupGetsPlainTextAndEachOwnerIsAskedOnce) {
  // Held by pointer so that the service can leave the bus in the middle of the test.
  auto plain = std::make_unique<StubService>("plain", QStringList{"body", "actions"});
  ASSERT_TRUE(plain->registered());
  RequestNotifier notifier(hooks(), QDBusConnection::sessionBus());
  const RequestNotifier::ConnectionRequest tom{"A", "Tom's iPad", ConnectionMode::lan, "Tom's <iPad> & co", "", true};
  oldest = "A";
  notifier.notifyAboutConnection(tom);
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("A").has_value(); }));
  EXPECT_EQ(plain->stub.bodies, std::vector<std::string>{"Tom's <iPad> & co\n" + instruction});
  notifier.removeConnectionNotification("A");
  oldest = "B";
  notifier.notifyAboutConnection({"B", "Bob", ConnectionMode::lan, "", "", true});
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("B").has_value(); }));
  // Two notifications but one question: the answer is kept as long as the owner stays.
  EXPECT_EQ(plain->stub.capabilityQuestions, 1);
  notifier.removeConnectionNotification("B");

  // A new owner of the name, this one with markup, is asked again.
  plain.reset();
  // The loss of the owner is heard through the event loop. Waiting until the old answer is
  // forgotten keeps it from being applied to the next service.
  ASSERT_TRUE(waitFor([&] { return !notifier.bodyMarkup().has_value(); }));
  StubService marked("marked", QStringList{"body", "body-markup"});
  ASSERT_TRUE(marked.registered());
  oldest = "C";
  notifier.notifyAboutConnection({"C", "Tom's iPad", ConnectionMode::lan, "Tom's <iPad> & co", "", true});
  ASSERT_TRUE(waitFor([&] { return notifier.notificationID("C").has_value(); }));
  // This stub has a counter of its own, so 1 means that the new owner itself was asked.
  EXPECT_EQ(marked.stub.capabilityQuestions, 1);
  EXPECT_EQ(marked.stub.bodies, std::vector<std::string>{"Tom&#39;s &lt;iPad&gt; &amp; co\n" + instruction});
  EXPECT_EQ(attention, 0);
}

// The watcher's arrival is noticed without a rebuild, and an item whose
// switch is turned on only then appears too. (That the item registers with
// the watcher, and what it shows, is seen with the real program on X: this
// test's platform has no StatusNotifierItem support.)
TEST(TrayHostDbusTest, AWatcherThatStartsLaterIsNoticedAndTheSwitchWorksThen) {
  test::qtTestApplication();
  if (PrivateSessionBus::address.empty()) GTEST_SKIP() << "no dbus-daemon";
  test::MemoryDefaultsScope scope;
  ConnectionsMenu connections;
  StatusItem shown(connections, {});
  shown.build(true);
  shown.useBus(QDBusConnection::sessionBus());
  StatusItem switched(connections, {});
  switched.build(false);
  switched.useBus(QDBusConnection::sessionBus());
  EXPECT_FALSE(trayHostAvailable());
  // Without a host there is no icon, yet the menu has already been built.
  EXPECT_EQ(shown.trayIcon(), nullptr);
  EXPECT_NE(shown.menu(), nullptr);

  auto watcher = std::make_unique<test::WatcherOnBus>(connect("watcher"), QStringLiteral("watcher"));
  ASSERT_TRUE(watcher->registered());
  // True as soon as the watcher is registered, whereas the icons below need the event loop to
  // bring the news.
  EXPECT_TRUE(trayHostAvailable());
  ASSERT_TRUE(waitFor([&] { return shown.trayIcon() != nullptr; }, 10000));
  EXPECT_TRUE(shown.trayIcon()->isVisible());
  ASSERT_TRUE(waitFor([&] { return switched.trayIcon() != nullptr; }, 10000));
  // An item that is switched off gets its icon as well, only hidden, so turning it on needs no
  // rebuild.
  EXPECT_FALSE(switched.trayIcon()->isVisible());
  switched.setVisible(true);
  EXPECT_TRUE(switched.trayIcon()->isVisible());

  // Without a host at the next build, there is no item.
  watcher.reset();
  EXPECT_TRUE(waitFor([] { return !trayHostAvailable(); }));
  shown.build(true);
  EXPECT_TRUE(waitFor([&] { return shown.trayIcon() == nullptr; }));
}

}  // namespace
}  // namespace mirava
