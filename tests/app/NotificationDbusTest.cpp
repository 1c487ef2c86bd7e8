// Connection-request notifications against the real dunst notification
// daemon on a private session bus (with an Xvfb of its own to draw on), a bus
// without any notification service, and the menu-bar item's tray host check
// with and without a StatusNotifierWatcher on the bus.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDBusVariant>
#include <QMenu>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/ConnectionsMenu.h"
#include "app/RequestNotifier.h"
#include "app/StatusItem.h"
#include "support/TempDir.h"
#include "window/MemoryDefaultsScope.h"
#include "window/QtTestApplication.h"

extern char** environ;

namespace mirava {
namespace {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, argv;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!std::getenv("MIRAVA_TEST_DEBUG")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

bool waitFor(const std::function<bool()>& done, int milliseconds = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One private session bus for the whole program, in place before Qt first
// reaches for the session bus.
class PrivateSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string socket = dir_.file("bus");
    std::ofstream(dir_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    pid_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + dir_.file("bus.conf")}, {});
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0 || !std::filesystem::exists(socket)) return;
    address = "unix:path=" + socket;
    env_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  }
  void TearDown() override {
    stop(pid_);
    env_.reset();
  }

  static inline std::string address;

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  std::unique_ptr<test::ScopedEnv> env_;
};

const auto* const busEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

QDBusConnection connect(const char* name) {
  return QDBusConnection::connectToBus(QString::fromStdString(PrivateSessionBus::address), QString::fromLatin1(name));
}

// dunst on its own Xvfb, owning org.freedesktop.Notifications on the private bus.
class Dunst {
 public:
  Dunst() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // The write end stays open across the exec: pipe() does not mark it close-on-exec.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {});
    ::close(fds[1]);
    char number[16] = {};
    ssize_t got = xvfb_ > 0 ? ::read(fds[0], number, sizeof number - 1) : -1;
    ::close(fds[0]);
    if (got <= 0) return;
    display_ = ":" + std::to_string(std::strtol(number, nullptr, 10));
    std::ofstream(dir_.file("dunstrc")) << "[global]\n";
    dunst_ = spawn({"dunst", "-config", dir_.file("dunstrc")}, {"DISPLAY=" + display_});
    QDBusConnection bus = QDBusConnection::sessionBus();
    ready_ = waitFor([&] {
      return bus.interface() && bus.interface()->isServiceRegistered(QString::fromLatin1(RequestNotifier::service)).value();
    });
  }
  ~Dunst() {
    stop(dunst_);
    stop(xvfb_);
  }
  bool ready() const { return ready_; }

  // `dunstctl count displayed`, asked over the bus.
  int displayed() const {
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(RequestNotifier::service),
                                                      QString::fromLatin1(RequestNotifier::path),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.dunstproject.cmd0") << QStringLiteral("displayedLength");
    QDBusMessage reply = QDBusConnection::sessionBus().call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
    return reply.arguments().front().value<QDBusVariant>().variant().toInt();
  }
  // `dunstctl action 0`: the default action of the newest notification.
  void clickNewest() const {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(RequestNotifier::service),
                                                       QString::fromLatin1(RequestNotifier::path),
                                                       QStringLiteral("org.dunstproject.cmd0"),
                                                       QStringLiteral("NotificationAction"));
    call << 0u;
    QDBusConnection::sessionBus().call(call);
  }

 private:
  test::TempDir dir_;
  pid_t xvfb_ = -1;
  pid_t dunst_ = -1;
  std::string display_;
  bool ready_ = false;
};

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
