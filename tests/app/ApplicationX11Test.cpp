// The real program on a dummy Xorg server of the test's own: its window comes
// up at 920 x 720 titled "Mirava" (a screenshot of the screen is written to
// the build folder); a remembered iPad (the native test peer) is admitted at
// once and receives decodable pictures of its virtual display; and closing the
// window or SIGTERM ends the program cleanly, leaving no monitor of its own
// behind; its usage report lists the real screens and none of its own
// virtual displays. The program reaches nothing
// beyond this machine: no system bus (so no advertising) and a web-service
// origin on loopback. Each test runs in a network namespace of its own, so
// another program listening on the native port elsewhere on the machine
// catches none of its peers.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QSettings>

#include "support/PrivateNetwork.h"
#include "support/SilentBus.h"
#include "app/RequestNotifier.h"
#include "app/StatusItem.h"
#include "app/TraySupport.h"
#include "model/DeviceRegistry.h"
#include "model/Wire.h"
#include "model/ZoomViewport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/x11/MonitorLayout.h"
#include "platform/x11/VirtualOutput.h"
#include "screens/VirtualDisplay.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/webservice/LocalWebService.h"
#include "support/peer/NativePeer.h"
#include "support/xorg/XServerFixture.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

extern char** environ;

namespace mirava {
namespace {

using Clock = std::chrono::steady_clock;

const std::string rememberedID = "5B7A1E2C-0D3F-4A61-9C8B-2E4F6A8D0C1B";

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::optional<int> waitExit(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Windows (pop-ups, the toolkit's own) come and go between a look at the
// window tree and a look at one of them: while this lives, the errors of
// such looks are ignored.
class IgnoredXErrors {
 public:
  explicit IgnoredXErrors(Display* xlib) : xlib_(xlib), previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoredXErrors() {
    XSync(xlib_, False);
    XSetErrorHandler(previous_);
  }
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  Display* xlib_;
  XErrorHandler previous_;
};

class ApplicationX11Test : public test::XServerFixture {
 protected:
  void SetUp() override {
    network_ = std::make_unique<test::PrivateNetwork>();
    XServerFixture::SetUp();
    if (HasFatalFailure()) return;
    xlib_ = XOpenDisplay(display().c_str());
    ASSERT_NE(xlib_, nullptr);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (xlib_) XCloseDisplay(xlib_);
    test::stop(bus_);
    XServerFixture::TearDown();
    network_.reset();
  }

  // A session bus of the test's own for the program, stopped at the end of
  // the test; its address (empty: none could be started).
  std::string privateSessionBus() {
    test::ensureCoreApplication("app_x11_tests");  // for QtDBus
    std::string address;
    bus_ = test::startSessionBus(busDir_, "<allow receive_sender=\"*\"/>", address);
    return address;
  }

  // Remembers the iPad in the program's stored registry before it starts; its credential.
  std::string rememberBeforeLaunch(const std::string& id) {
    std::filesystem::create_directories(home_.file("config/mirava"));
    FileDefaults store(home_.file("config/mirava/defaults.json"));
    auto registry = DeviceRegistry::standard(store, {});
    auto record = registry->remember(id, "Test iPad", "iPad13,4", std::nullopt, std::nullopt);
    return record ? record->credential : "";
  }

  void launch(const std::string& serviceOrigin = "http://127.0.0.1:9", const std::string& sessionBus = "",
              const std::vector<std::string>& moreEnv = {}) {
    pid_ = start(home_.file("output.txt"), serviceOrigin, sessionBus, moreEnv);
    ASSERT_GT(pid_, 0);
  }

  // Starts the program with its output in `output`; its pid.
  // `overrides` ("NAME=value") replace or add environment entries.
  pid_t start(const std::string& output, const std::string& serviceOrigin = "http://127.0.0.1:9",
              const std::string& sessionBus = "", const std::vector<std::string>& overrides = {}) {
    std::string binary = std::string(std::getenv("MIRAVA_BINARY_DIR")) + "/src/app/mirava";
    EXPECT_TRUE(std::filesystem::exists(binary)) << binary;
    std::vector<std::string> env{
        "DISPLAY=" + display(),
        "QT_QPA_PLATFORM=xcb",
        "HOME=" + home_.path(),
        "XDG_CONFIG_HOME=" + home_.file("config"),
        "XDG_DATA_HOME=" + home_.file("data"),
        "XDG_RUNTIME_DIR=" + home_.path(),
        "PATH=/usr/bin:/bin",
        "LANG=C.UTF-8",
        // No system bus, and no session bus unless the test has one: nothing is advertised or notified.
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home_.file("no-system-bus"),
        "DBUS_SESSION_BUS_ADDRESS=" + (sessionBus.empty() ? "unix:path=" + home_.file("no-session-bus") : sessionBus),
        // Update checks and reports go to loopback: a closed port unless the test serves them.
        "MIRAVA_SERVICE_ORIGIN=" + serviceOrigin,
    };
    for (const std::string& entry : overrides) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(entry);
    }
    ::chmod(home_.path().c_str(), 0700);
    return spawn({binary}, env, output);
  }

  // The program's top-level window, once it is viewable.
  std::optional<Window> mainWindow() {
    IgnoredXErrors ignored(xlib_);
    Window root = DefaultRootWindow(xlib_), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(xlib_, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(xlib_, children[i], &name) && name && std::string(name) == "Mirava" &&
          XGetWindowAttributes(xlib_, children[i], &attributes) && attributes.map_state == IsViewable) {
        found = children[i];
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }

  Window awaitWindow() {
    std::optional<Window> window;
    bool up = waitFor([&] { return (window = mainWindow()).has_value(); }, std::chrono::seconds(30));
    EXPECT_TRUE(up) << readFile(home_.file("output.txt"));
    return window.value_or(0);
  }

  void close(Window window) {
    Atom protocols = XInternAtom(xlib_, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(xlib_, "WM_DELETE_WINDOW", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(deleteWindow);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(xlib_, window, False, NoEventMask, &event);
    XFlush(xlib_);
  }

  // Lets the first renders land, then photographs the whole screen into the build folder.
  void screenshot(const std::string& name) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto folder = std::string(std::getenv("MIRAVA_BINARY_DIR")) + "/screenshots";
    std::filesystem::create_directories(folder);
    auto shot = folder + "/" + name;
    std::filesystem::remove(shot);
    pid_t import = spawn({"/usr/bin/import", "-display", display(), "-window", "root", shot},
                         {"PATH=/usr/bin:/bin", "HOME=" + home_.path()}, home_.file("import.txt"));
    ASSERT_GT(import, 0);
    EXPECT_EQ(waitExit(import, std::chrono::seconds(30)), std::optional<int>(0)) << readFile(home_.file("import.txt"));
    EXPECT_TRUE(std::filesystem::exists(shot));
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  }

  void expectCleanEnd(std::optional<int> code) {
    pid_ = -1;
    EXPECT_EQ(code, std::optional<int>(0)) << readFile(home_.file("output.txt"));
    auto connection = x11::Connection::open(display());
    ASSERT_TRUE(connection);
    EXPECT_TRUE(x11::MonitorLayout::withPrefix(*connection, kVirtualDisplayNamePrefix).empty());
  }

  // Starts the program with one iPad remembered and lets the iPad (`peer`)
  // stream its display: the program's window and that display.
  std::pair<Window, std::optional<x11::Monitor>> launchStreamingTo(test::NativePeer& peer) {
    auto credential = rememberBeforeLaunch(rememberedID);
    EXPECT_FALSE(credential.empty());
    launch();
    Window window = awaitWindow();
    if (window == 0) return {0, std::nullopt};
    return {window, admitAndAwaitPictures(peer, rememberedID, credential)};
  }

  // Whether a key-frame request of the peer brings a new key frame.
  bool keyframeFollowsRequest(test::NativePeer& peer) {
    const std::size_t keyframes = peer.keyframesReceived();
    if (!peer.send(WireType::requestKey)) return false;
    return waitFor([&] { return peer.keyframesReceived() > keyframes; }, std::chrono::seconds(60));
  }

  // The remembered iPad describes itself, says hello with its credential and
  // confirms; its virtual display, once the first picture of it has arrived.
  std::optional<x11::Monitor> admitAndAwaitPictures(test::NativePeer& peer, const std::string& id,
                                                    const std::string& credential) {
    EXPECT_TRUE(waitFor([&] { return peer.connect(nativePort); }, std::chrono::seconds(20)));
    const nlohmann::json description = {{"id", id},
                                        {"displayName", "Test iPad"},
                                        {"model", "iPad13,4"},
                                        {"automaticReconnect", false},
                                        {"display", {{"width", 2048}, {"height", 1536}, {"scale", 2}}},
                                        {"os", {{"version", "17.4.1"}}}};
    EXPECT_TRUE(peer.send(WireType::device, description.dump()));
    EXPECT_TRUE(peer.send(WireType::hello, credential));
    if (!peer.waitForCount(WireType::ready, 1, std::chrono::seconds(20))) {
      ADD_FAILURE() << "not admitted: " << readFile(home_.file("output.txt"));
      return std::nullopt;
    }
    EXPECT_TRUE(peer.send(WireType::ready));
    std::optional<x11::Monitor> found;
    bool placed = waitFor([&] { return (found = virtualDisplay()).has_value(); }, std::chrono::seconds(30));
    EXPECT_TRUE(placed) << readFile(home_.file("output.txt"));
    // A bound that no load reaches: at load 20 the first picture took over 5 s.
    EXPECT_TRUE(peer.waitForPictures(1, std::chrono::seconds(60))) << readFile(home_.file("output.txt"));
    // A display is made, then put in its place before it streams: read where it
    // stands once its first picture is out, not where it first appeared.
    return placed ? virtualDisplay() : found;
  }

  // Lets the running copy finish its own saves: once the iPad shows its
  // pictures, its report has reached the last stage and the settings change
  // no more on their own; what changes after that, another launch changed.
  void awaitSettledSettings(test::NativePeer& peer) {
    ASSERT_TRUE(peer.send(WireType::videoStatus, "playing"));
    EXPECT_TRUE(waitFor(
        [&] {
          auto settings = nlohmann::json::parse(readFile(home_.file("config/mirava/defaults.json")), nullptr, false);
          return settings.is_object() && settings.value("macReportStage", 0) == 4;
        },
        std::chrono::seconds(30)))
        << readFile(home_.file("config/mirava/defaults.json")) << "\n" << readFile(home_.file("output.txt"));
  }

  // The program's virtual display, when one is placed.
  std::optional<x11::Monitor> virtualDisplay() {
    auto connection = x11::Connection::open(display());
    if (!connection) return std::nullopt;
    for (const auto& monitor : x11::MonitorLayout::monitors(*connection))
      if (monitor.name.rfind(kVirtualDisplayNamePrefix, 0) == 0) return monitor;
    return std::nullopt;
  }

  std::unique_ptr<test::PrivateNetwork> network_;
  test::TempDir busDir_;
  pid_t bus_ = -1;
  test::TempDir home_;
  Display* xlib_ = nullptr;
  pid_t pid_ = -1;
};

TEST_F(ApplicationX11Test, WindowComesUpAndClosingItQuits) {
  launch();
  Window window = awaitWindow();
  ASSERT_NE(window, 0u);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(xlib_, window, &attributes));
  // The 920 x 720 content, with the menu bar above it.
  EXPECT_EQ(attributes.width, 920);
  EXPECT_GE(attributes.height, 720);
  EXPECT_LT(attributes.height, 720 + 60);

  screenshot("app.png");

  close(window);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
}

// A listener on loopback at the native port, outside the test's namespace,
// as another program on the machine may hold; -1 when the port is taken there already.
int holdNativePortOutside(test::PrivateNetwork& network) {
  return network.outside([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(nativePort);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

TEST_F(ApplicationX11Test, RememberedIPadIsAdmittedAndReceivesItsDisplay) {
  // Another program holds the native port on this machine (unless one does already).
  const int other = holdNativePortOutside(*network_);
  struct Release {
    int fd;
    ~Release() {
      if (fd >= 0) ::close(fd);
    }
  } release{other};
  test::NativePeer admitted;
  auto [window, virtualDisplay] = launchStreamingTo(admitted);
  // Held no longer than the peer needed to find the program.
  if (release.fd >= 0) ::close(std::exchange(release.fd, -1));
  ASSERT_TRUE(virtualDisplay);
  const auto& rect = virtualDisplay->rect;
  // Pictures of its own display: the first of the new stream, and one more for a key-frame request.
  EXPECT_TRUE(keyframeFollowsRequest(admitted)) << readFile(home_.file("output.txt"));
  EXPECT_TRUE(admitted.waitForPictures(2, std::chrono::seconds(60))) << readFile(home_.file("output.txt"));
  EXPECT_EQ(admitted.decodeFailures(), 0u);
  auto picture = admitted.latestPicture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, rect.width);
  EXPECT_EQ(picture->height, rect.height);
  ASSERT_TRUE(admitted.send(WireType::videoStatus, "playing"));
  screenshot("app-connected.png");

  // Closing the window ends the program and takes the display with it.
  close(window);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
  admitted.waitForClose(std::chrono::seconds(10));
}

// Shows a monitor `name` of the given size right of everything on a spare
// output of the dummy driver; `ours`: the output keeps this program's mark,
// as one that drives a virtual display does.
void showOnSpareOutput(x11::Connection& c, const std::string& name, x11::Rect rect, bool ours) {
  auto backing = x11::VirtualOutput::prepare(c, "test-" + name, rect.width, rect.height);
  ASSERT_TRUE(backing) << name;
  if (!ours) XRRDeleteOutputProperty(c.display(), backing->output, XInternAtom(c.display(), "MIRAVA_VIRTUAL_OUTPUT", False));
  ASSERT_EQ(x11::MonitorLayout::add(c, name, rect, 300, 200, backing), x11::LayoutResult::done) << name;
}

nlohmann::json reportScreens(const test::LocalWebService::Request& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("mac")) return nullptr;
  return body["mac"]["hardware"]["screens"];
}

TEST_F(ApplicationX11Test, TheReportListsTheRealScreensAndNoneOfOurs) {
  // A second real screen, and a monitor on an output of ours under another name.
  {
    auto connection = x11::Connection::open(display());
    ASSERT_TRUE(connection);
    showOnSpareOutput(*connection, "EXTRA", {1440, 0, 1024, 768}, false);
    showOnSpareOutput(*connection, "Leftover", {2464, 0, 800, 600}, true);
  }
  const std::string id = "6C8B2F3D-1E40-4B72-8D9C-3F5A7B9E1D2C";
  auto credential = rememberBeforeLaunch(id);
  test::LocalWebService service;
  service.setDefaultReply({200, "{}"});
  launch(service.origin());
  ASSERT_NE(awaitWindow(), 0u);

  auto reports = [&] {
    std::vector<test::LocalWebService::Request> found;
    for (const auto& request : service.requests())
      if (request.target == "/api/mac/report") found.push_back(request);
    return found;
  };
  ASSERT_TRUE(waitFor([&] { return !reports().empty(); }, std::chrono::seconds(30)))
      << readFile(home_.file("output.txt"));
  const nlohmann::json real = nlohmann::json::parse(
      R"([{"width":1440,"height":900,"scale":1.0},{"width":1024,"height":768,"scale":1.0}])");
  EXPECT_EQ(reportScreens(reports().front()), real) << reports().front().body;

  // With an iPad's own display up, the next report still lists only the real screens.
  test::NativePeer admitted;
  ASSERT_TRUE(admitAndAwaitPictures(admitted, id, credential));
  const std::size_t before = reports().size();
  ASSERT_TRUE(admitted.send(WireType::videoStatus, "playing"));
  ASSERT_TRUE(waitFor([&] { return reports().size() > before; }, std::chrono::seconds(30)))
      << readFile(home_.file("output.txt"));
  EXPECT_EQ(reportScreens(reports().back()), real) << reports().back().body;

  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
}

// A desktop whose panel (a StatusNotifierWatcher with a host) starts after
// the program: the item registers with it, with our own picture, dark on the
// default light palette, and under its symbolic icon name only where an icon
// theme holds that name (a host that cannot find a name draws a generic icon).
TEST_F(ApplicationX11Test, TheMenuBarItemAppearsOnAPanelThatStartsLater) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "icon installed" : "run from the build tree");
    test::TempDir share;
    if (installed) {
      std::filesystem::create_directories(share.file("icons/hicolor/scalable/apps"));
      std::filesystem::copy_file(std::string(std::getenv("MIRAVA_SOURCE_DIR")) + "/resources/mirava-symbolic.svg",
                                 share.file("icons/hicolor/scalable/apps/mirava-symbolic.svg"));
    }
    const std::string address = privateSessionBus();
    ASSERT_FALSE(address.empty());
    launch("http://127.0.0.1:9", address, {"XDG_DATA_DIRS=" + share.path()});
    ASSERT_NE(awaitWindow(), 0u);

    QDBusConnection panel = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("panel"));
    {
      test::WatcherOnBus watcher(panel, QStringLiteral("panel"));
      ASSERT_TRUE(watcher.registered());
      ASSERT_TRUE(waitFor([&] { return !watcher.stub.items().isEmpty(); }, std::chrono::seconds(15)))
          << readFile(home_.file("output.txt"));
      const QString item = watcher.stub.items().front();
      QDBusConnection host = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("host"));
      EXPECT_EQ(test::itemProperty(host, item, "IconName").toString().toStdString(),
                installed ? StatusItem::iconName : "");
      QImage picture = test::largestPixmap(test::itemProperty(host, item, "IconPixmap"));
      ASSERT_FALSE(picture.isNull());
      EXPECT_LT(test::glyphLightness(picture), 80);
      EXPECT_EQ(test::itemProperty(host, item, "Title").toString().toStdString(), "Mirava");
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("host"));

    kill(pid_, SIGTERM);
    expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
    test::stop(bus_);
  }
}

// A D-Bus service on the program's session bus that takes calls and never answers.
class Unanswering final : public QDBusVirtualObject {
 public:
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
  QString introspect(const QString&) const override { return {}; }
};

// The real gnome-keyring daemon owning the Secret Service on `address`, stopped
// (SIGSTOP) once it owns its name; continued and ended with the object.
class StoppedKeyring {
 public:
  StoppedKeyring(const std::string& address, QDBusConnection bus) {
    std::filesystem::create_directories(dir_.file("data"));
    std::filesystem::create_directories(dir_.file("run"));
    std::filesystem::permissions(dir_.file("run"), std::filesystem::perms::owner_all);
    int password[2];
    if (::pipe2(password, O_CLOEXEC) != 0) return;
    pid_ = test::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       {"XDG_DATA_HOME=" + dir_.file("data"), "XDG_RUNTIME_DIR=" + dir_.file("run"),
                        "DBUS_SESSION_BUS_ADDRESS=" + address},
                       password[0]);
    ::close(password[0]);
    [[maybe_unused]] ssize_t written = ::write(password[1], "test", 4);
    ::close(password[1]);
    if (pid_ < 0) return;
    const bool owns = waitFor(
        [&] { return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); },
        std::chrono::seconds(30));
    stopped_ = owns && ::kill(pid_, SIGSTOP) == 0;
  }
  ~StoppedKeyring() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    test::stop(pid_);
  }
  bool stopped() const { return stopped_; }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

enum class Hung { keyring, notifications, trayWatcher };

std::ostream& operator<<(std::ostream& out, Hung hung) {
  switch (hung) {
    case Hung::keyring: return out << "keyring";
    case Hung::notifications: return out << "notifications";
    case Hung::trayWatcher: return out << "trayWatcher";
  }
  return out;
}

class HungServiceX11Test : public ApplicationX11Test, public ::testing::WithParamInterface<Hung> {};

// The program starts, listens and shows its window while a service it may
// ask stays silent. A report is due (a service origin is set), so the token
// is wanted from the stopped keyring. D-Bus gives up on a silent service
// after 25 s: a start held that long does not make the 20 s here.
TEST_P(HungServiceX11Test, TheStartWaitsForNoSilentService) {
  const std::string address = privateSessionBus();
  ASSERT_FALSE(address.empty());
  QDBusConnection tester = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("tester"));
  ASSERT_TRUE(tester.isConnected());

  std::unique_ptr<StoppedKeyring> keyring;
  std::unique_ptr<test::StubOnBus<Unanswering>> silent;
  switch (GetParam()) {
    case Hung::keyring:
      keyring = std::make_unique<StoppedKeyring>(address, tester);
      if (!keyring->stopped()) GTEST_SKIP() << "gnome-keyring-daemon did not come up";
      break;
    case Hung::notifications:
      silent = std::make_unique<test::StubOnBus<Unanswering>>(
          QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("silent")),
          QStringLiteral("silent"), QString::fromLatin1(RequestNotifier::service), QString::fromLatin1(RequestNotifier::path),
          true);
      break;
    case Hung::trayWatcher:
      silent = std::make_unique<test::StubOnBus<Unanswering>>(
          QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("silent")),
          QStringLiteral("silent"), QString::fromLatin1(test::StatusNotifierWatcherStub::name),
          QString::fromLatin1(test::StatusNotifierWatcherStub::path), true);
      break;
  }
  if (silent) {
    ASSERT_TRUE(silent->registered());
  }

  test::LocalWebService service;
  service.setDefaultReply({200, "{}"});
  launch(service.origin(), address);
  std::optional<Window> window;
  EXPECT_TRUE(waitFor([&] { return (window = mainWindow()).has_value(); }, std::chrono::seconds(20)))
      << readFile(home_.file("output.txt"));
  test::NativePeer peer;
  EXPECT_TRUE(waitFor([&] { return peer.connect(nativePort); }, std::chrono::seconds(20)));
  if (keyring) {
    EXPECT_TRUE(keyring->stopped());
  }

  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
  silent.reset();
  QDBusConnection::disconnectFromBus(QStringLiteral("tester"));
}

INSTANTIATE_TEST_SUITE_P(Services, HungServiceX11Test,
                         ::testing::Values(Hung::keyring, Hung::notifications, Hung::trayWatcher));

// The lightness (0-255) of the window's pixel at (x, y); -1 when it cannot be read.
int pixelLightness(Display* xlib, Window window, int x, int y) {
  XImage* image = XGetImage(xlib, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return -1;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  return (std::max({r, g, b}) + std::min({r, g, b})) / 2;
}

// Waits until the window's own background (near its bottom left corner) is
// dark or light.
bool turns(Display* xlib, Window window, bool dark, std::chrono::seconds limit = std::chrono::seconds(60)) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(xlib, window, &attributes)) return false;
  return waitFor(
      [&] {
        const int lightness = pixelLightness(xlib, window, 8, attributes.height - 8);
        return lightness >= 0 && (dark ? lightness < 100 : lightness > 155);
      },
      limit);
}


// The lightness (0-255) most of a window's pixels have: its background; -1
// when it cannot be read.
int commonLightness(Display* xlib, Window window) {
  IgnoredXErrors ignored(xlib);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(xlib, window, &attributes) || attributes.map_state != IsViewable) return -1;
  XImage* image = XGetImage(xlib, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return -1;
  std::array<int, 256> count{};
  for (int y = 0; y < attributes.height; ++y)
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
      ++count[(std::max({r, g, b}) + std::min({r, g, b})) / 2];
    }
  XDestroyImage(image);
  return static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
}

// The pop-up windows (override-redirect top-levels) now shown.
std::set<Window> popUps(Display* xlib) {
  IgnoredXErrors ignored(xlib);
  Window root = DefaultRootWindow(xlib), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::set<Window> found;
  if (!XQueryTree(xlib, root, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(xlib, children[i], &attributes) && attributes.map_state == IsViewable &&
        attributes.override_redirect)
      found.insert(children[i]);
  }
  if (children) XFree(children);
  return found;
}

// Opens the window's first menu with a real click on its menu bar, checks
// that the pop-up's background is dark or light, and closes it with Escape.
bool menuTurns(Display* xlib, Window window, bool dark) {
  const std::set<Window> before = popUps(xlib);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(xlib, window, DefaultRootWindow(xlib), 20, 10, &x, &y, &child);
  XTestFakeMotionEvent(xlib, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(xlib, 1, True, CurrentTime);
  XTestFakeButtonEvent(xlib, 1, False, CurrentTime);
  XFlush(xlib);
  std::optional<Window> menu;
  if (!waitFor(
          [&] {
            for (Window each : popUps(xlib))
              if (!before.contains(each)) menu = each;
            return menu.has_value();
          },
          std::chrono::seconds(10)))
    return false;
  const bool turned = waitFor(
      [&] {
        const int lightness = commonLightness(xlib, *menu);
        return lightness >= 0 && (dark ? lightness < 100 : lightness > 155);
      },
      std::chrono::seconds(10));
  const KeyCode escape = XKeysymToKeycode(xlib, XK_Escape);
  XTestFakeKeyEvent(xlib, escape, True, CurrentTime);
  XTestFakeKeyEvent(xlib, escape, False, CurrentTime);
  XFlush(xlib);
  return waitFor([&] { return !popUps(xlib).contains(*menu); }, std::chrono::seconds(10)) && turned;
}

// Waits until the glyph of the menu-bar item's picture, as the panel reads
// it, is light (on a dark desktop) or dark.
bool itemTurns(test::WatcherOnBus& panel, QDBusConnection& host, bool dark) {
  return waitFor(
      [&] {
        const QStringList items = panel.stub.items();
        if (items.isEmpty()) return false;
        const int glyph = test::glyphLightness(test::largestPixmap(test::itemProperty(host, items.front(), "IconPixmap")));
        return glyph >= 0 && (dark ? glyph > 180 : glyph < 80);
      },
      std::chrono::seconds(20));
}

// The settings portal of a desktop that prefers dark: its Read answers 1.
class DarkPortal final : public QDBusVirtualObject {
 public:
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("Read")) return false;
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u))))));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
};

// A session bus stopped (SIGSTOP) before the program starts holds nothing:
// the window comes up, the program listens and says that the bus does not
// answer; once the bus is continued, the program takes it up, and the
// desktop's portal, asked then, turns the window dark.
TEST_F(ApplicationX11Test, AStoppedSessionBusHoldsNothingAndIsTakenUpOnceItAnswers) {
  const std::string address = privateSessionBus();
  ASSERT_FALSE(address.empty());
  test::StubOnBus<DarkPortal> portal(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("portal")),
                                     QStringLiteral("portal"), QStringLiteral("org.freedesktop.portal.Desktop"),
                                     QStringLiteral("/org/freedesktop/portal/desktop"), true);
  ASSERT_TRUE(portal.registered());
  ASSERT_EQ(kill(bus_, SIGSTOP), 0);
  struct Continued {
    pid_t bus;
    ~Continued() { kill(bus, SIGCONT); }
  } continued{bus_};

  const auto started = Clock::now();
  launch("http://127.0.0.1:9", address);
  // Bounds only a hang crosses: QtDBus waits for a stopped bus without end.
  Window window = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        window = mainWindow().value_or(0);
        return window != 0;
      },
      std::chrono::seconds(60)))
      << readFile(home_.file("output.txt"));
  const double up = std::chrono::duration<double>(Clock::now() - started).count();
  RecordProperty("windowUpSeconds", std::to_string(up));
  std::printf("the window was up %.2f s after the launch\n", up);
  EXPECT_TRUE(waitFor([&] { return readFile(home_.file("output.txt")).find("session bus at " + address + " does not answer") != std::string::npos; },
                      std::chrono::seconds(30)))
      << readFile(home_.file("output.txt"));
  test::NativePeer peer;
  EXPECT_TRUE(waitFor([&] { return peer.connect(nativePort); }, std::chrono::seconds(30)));
  // Drawn light (the toolkit's default) while the portal cannot be asked.
  ASSERT_TRUE(turns(xlib_, window, false)) << readFile(home_.file("output.txt"));

  ASSERT_EQ(kill(bus_, SIGCONT), 0);
  EXPECT_TRUE(waitFor([&] { return readFile(home_.file("output.txt")).find("answers now and is taken up") != std::string::npos; },
                      std::chrono::seconds(60)))
      << readFile(home_.file("output.txt"));
  EXPECT_TRUE(turns(xlib_, window, true)) << readFile(home_.file("output.txt"));

  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
}

// A session bus that takes the connection and never speaks, or whose queue
// of waiting connections is full, holds nothing either.
class SilentSessionBusX11Test : public ApplicationX11Test, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentSessionBusX11Test, TheWindowComesUpAndTheTraceSaysTheBusDoesNotAnswer) {
  test::SilentBus bus(GetParam());
  ASSERT_TRUE(bus.ready());
  const auto started = Clock::now();
  launch("http://127.0.0.1:9", bus.address());
  ASSERT_TRUE(waitFor([&] { return mainWindow().has_value(); }, std::chrono::seconds(60)))
      << readFile(home_.file("output.txt"));
  std::printf("the window was up %.2f s after the launch\n", std::chrono::duration<double>(Clock::now() - started).count());
  test::NativePeer peer;
  EXPECT_TRUE(waitFor([&] { return peer.connect(nativePort); }, std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([&] { return readFile(home_.file("output.txt")).find("session bus at " + bus.address() + " does not answer") != std::string::npos; },
                      std::chrono::seconds(30)))
      << readFile(home_.file("output.txt"));
  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Buses, SilentSessionBusX11Test, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AcceptsAndNeverSpeaks" : "QueueFull";
                         });

// The same for the system bus (logind's sleep signal, Avahi): stopped before
// the program starts, it holds neither the window nor the listening port.
TEST_F(ApplicationX11Test, AStoppedSystemBusHoldsNothing) {
  test::ensureCoreApplication("app_x11_tests");
  test::TempDir systemDir;
  std::string address;
  pid_t system = test::startSessionBus(systemDir, "<allow receive_sender=\"*\"/>", address);
  ASSERT_GT(system, 0);
  ASSERT_FALSE(address.empty());
  ASSERT_EQ(kill(system, SIGSTOP), 0);
  struct Stopped {
    pid_t& bus;
    ~Stopped() {
      kill(bus, SIGCONT);
      test::stop(bus);
    }
  } stopped{system};

  const auto started = Clock::now();
  launch("http://127.0.0.1:9", "", {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
  ASSERT_TRUE(waitFor([&] { return mainWindow().has_value(); }, std::chrono::seconds(60)))
      << readFile(home_.file("output.txt"));
  std::printf("the window was up %.2f s after the launch\n", std::chrono::duration<double>(Clock::now() - started).count());
  test::NativePeer peer;
  EXPECT_TRUE(waitFor([&] { return peer.connect(nativePort); }, std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([&] { return readFile(home_.file("output.txt")).find("system bus at " + address + " does not answer") != std::string::npos; },
                      std::chrono::seconds(30)))
      << readFile(home_.file("output.txt"));
  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
}

// A desktop whose settings manager (the real xsettingsd) names a dark theme,
// with a panel hosting tray items: the window is dark from the start and the
// item's glyph light, and both turn when the theme is switched while the
// program runs, and back.
TEST_F(ApplicationX11Test, TheWindowAndTheItemFollowTheDesktopThemeBetweenLightAndDark) {
  const std::string config = home_.file("xsettingsd.conf");
  std::ofstream(config) << "Net/ThemeName \"Adwaita-dark\"\n";
  pid_t manager = test::spawn({"xsettingsd", "-c", config}, {"DISPLAY=" + display()});
  struct Guard {
    pid_t& pid;
    ~Guard() { test::stop(pid); }
  } guard{manager};
  ASSERT_GT(manager, 0);
  const Atom selection = XInternAtom(xlib_, ("_XSETTINGS_S" + std::to_string(DefaultScreen(xlib_))).c_str(), False);
  ASSERT_TRUE(waitFor([&] { return XGetSelectionOwner(xlib_, selection) != None; }, std::chrono::seconds(20)))
      << "xsettingsd did not take its selection";
  const std::string address = privateSessionBus();
  ASSERT_FALSE(address.empty());
  test::WatcherOnBus panel(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("panel")),
                           QStringLiteral("panel"));
  ASSERT_TRUE(panel.registered());
  QDBusConnection host = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("host"));

  launch("http://127.0.0.1:9", address);
  Window window = awaitWindow();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(turns(xlib_, window, true)) << readFile(home_.file("output.txt"));
  EXPECT_TRUE(itemTurns(panel, host, true));
  for (const auto& [theme, dark] : {std::pair{"Adwaita", false}, std::pair{"Adwaita-dark", true}}) {
    std::ofstream(config) << "Net/ThemeName \"" << theme << "\"\n";
    ::kill(manager, SIGHUP);  // xsettingsd reads its file again
    EXPECT_TRUE(turns(xlib_, window, dark)) << theme << "\n" << readFile(home_.file("output.txt"));
    EXPECT_TRUE(itemTurns(panel, host, dark)) << theme;
    EXPECT_TRUE(menuTurns(xlib_, window, dark)) << theme;
  }

  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
  QDBusConnection::disconnectFromBus(QStringLiteral("host"));
}

// A GNOME-like session: the real settings portal (xdg-desktop-portal with
// its GTK backend) tells GNOME's color-scheme preference, kept by dconf; the
// window is dark while it prefers dark, light without a preference, at start
// and on every switch.
TEST_F(ApplicationX11Test, TheWindowFollowsThePortalsColorScheme) {
  for (const char* program :
       {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk", "/usr/libexec/dconf-service"})
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not installed";
  const std::string address = privateSessionBus();
  ASSERT_FALSE(address.empty());
  std::filesystem::create_directories(home_.file("desktop/run"));
  std::filesystem::permissions(home_.file("desktop/run"), std::filesystem::perms::owner_all);
  const std::vector<std::string> desktop{"DBUS_SESSION_BUS_ADDRESS=" + address, "DISPLAY=" + display(),
                                         "XDG_CURRENT_DESKTOP=GNOME", "GSETTINGS_BACKEND=dconf",
                                         "XDG_CONFIG_HOME=" + home_.file("desktop"),
                                         "XDG_RUNTIME_DIR=" + home_.file("desktop/run")};
  auto scheme = [&](const char* value) {
    pid_t set = test::spawn({"gsettings", "set", "org.gnome.desktop.interface", "color-scheme", value}, desktop);
    return set > 0 && waitExit(set, std::chrono::seconds(30)) == std::optional<int>(0);
  };
  QDBusConnection tester = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("tester"));
  auto owned = [&](std::initializer_list<const char*> names) {
    return waitFor(
        [&] {
          for (const char* name : names)
            if (!tester.interface()->isServiceRegistered(QString::fromLatin1(name)).value()) return false;
          return true;
        },
        std::chrono::seconds(30));
  };
  // dconf tells its readers of a change over the bus.
  pid_t settings = test::spawn({"/usr/libexec/dconf-service"}, desktop);
  pid_t backend = -1, portal = -1;
  struct Guard {
    pid_t& settings;
    pid_t& backend;
    pid_t& portal;
    ~Guard() {
      test::stop(portal);
      test::stop(backend);
      test::stop(settings);
    }
  } guard{settings, backend, portal};
  ASSERT_TRUE(owned({"ca.desrt.dconf"})) << "dconf did not come up";
  ASSERT_TRUE(scheme("prefer-dark"));
  backend = test::spawn({"/usr/libexec/xdg-desktop-portal-gtk"}, desktop);
  portal = test::spawn({"/usr/libexec/xdg-desktop-portal"}, desktop);
  ASSERT_TRUE(owned({"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.gtk"}))
      << "the portal did not come up";
  // What the portal itself says, for a failure's message.
  auto portalSays = [&] {
    QDBusMessage read = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                       QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    QDBusMessage reply = tester.call(read, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::string("no answer");
    QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
    if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return "the portal says " + value.toString().toStdString();
  };

  test::WatcherOnBus panel(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("panel")),
                           QStringLiteral("panel"));
  ASSERT_TRUE(panel.registered());
  QDBusConnection host = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("host"));

  launch("http://127.0.0.1:9", address);
  Window window = awaitWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(turns(xlib_, window, true)) << readFile(home_.file("output.txt"));
  EXPECT_TRUE(itemTurns(panel, host, true));
  // Each switch must be followed before the next: a window that missed one
  // would pass the next one back for free.
  for (const auto& [value, dark] :
       {std::pair{"default", false}, std::pair{"prefer-dark", true}, std::pair{"prefer-light", false}}) {
    // The portal's GTK backend starts watching dconf only after its first
    // read, so a change made just after it may pass unannounced (the portal
    // then answers a Read with the new value but sends no SettingChanged).
    // Where the window did not turn, the change is made again, through the
    // other value: the window must follow a change the portal announces.
    bool turned = false;
    for (int attempt = 0; attempt < 3 && !turned; ++attempt) {
      if (attempt > 0) {
        ASSERT_TRUE(scheme(dark ? "default" : "prefer-dark"));
      }
      ASSERT_TRUE(scheme(value));
      turned = turns(xlib_, window, dark, std::chrono::seconds(20));
    }
    ASSERT_TRUE(turned) << value << ", " << portalSays() << "\n" << readFile(home_.file("output.txt"));
    EXPECT_TRUE(itemTurns(panel, host, dark)) << value;
    EXPECT_TRUE(menuTurns(xlib_, window, dark)) << value;
  }
  EXPECT_EQ(readFile(home_.file("output.txt")).find("settings portal failed"), std::string::npos)
      << readFile(home_.file("output.txt"));

  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
  QDBusConnection::disconnectFromBus(QStringLiteral("tester"));
  QDBusConnection::disconnectFromBus(QStringLiteral("host"));
}

// Plasma's settings portal (xdg-desktop-portal with its KDE backend) on the
// test's bus, in the desktop's environment; stopped when this goes.
class KdeSettingsPortal {
 public:
  static constexpr const char* backend = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
  static constexpr const char* frontend = "/usr/libexec/xdg-desktop-portal";
  static bool installed() { return std::filesystem::exists(backend) && std::filesystem::exists(frontend); }

  KdeSettingsPortal(const std::string& address, const std::vector<std::string>& environment)
      : address_(address), backend_(test::spawn({backend}, environment)), frontend_(test::spawn({frontend}, environment)) {}
  ~KdeSettingsPortal() {
    test::stop(frontend_);
    test::stop(backend_);
    QDBusConnection::disconnectFromBus(QStringLiteral("portal-tester"));
  }
  KdeSettingsPortal(const KdeSettingsPortal&) = delete;
  KdeSettingsPortal& operator=(const KdeSettingsPortal&) = delete;

  // Waits until both own their names on the bus.
  bool up() {
    QDBusConnection tester = QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("portal-tester"));
    return waitFor(
        [&] {
          for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.kde"})
            if (!tester.interface()->isServiceRegistered(QString::fromLatin1(name)).value()) return false;
          return true;
        },
        std::chrono::seconds(30));
  }

 private:
  std::string address_;
  pid_t backend_ = -1;
  pid_t frontend_ = -1;
};

// The desktop as XDG_CURRENT_DESKTOP names it; "... with portal": Plasma's
// settings portal runs too; "LXQt first run": the user's LXQt settings are
// made only while the program runs; "Plasma session": a session as Plasma
// starts it (KDE_SESSION_VERSION set, so the toolkit takes a palette of its
// own from kdeglobals), switched with Plasma's own plasma-apply-colorscheme,
// which writes every colour group into kdeglobals, Qt's palette into
// Trolltech.conf, and tells the session bus; it starts on the standard
// (light) scheme.
class DesktopSettingsX11Test : public ApplicationX11Test, public ::testing::WithParamInterface<std::string> {};

// Desktops whose toolkit does not reach this program keep light and dark in
// their own settings file: KDE Plasma in kdeglobals (its colour scheme's
// window background; written here by KConfig's own kwriteconfig5, and with
// Plasma's settings portal running too), LXQt in lxqt.conf (its palette's
// window colour, written through QSettings as its appearance settings do).
// The window is dark from the start on a dark scheme, and the window, its
// menus and the item follow every switch, there and back twice.
TEST_P(DesktopSettingsX11Test, TheWindowFollowsTheDesktopsOwnSettings) {
  const bool plasma = GetParam().starts_with("Plasma session"), kde = plasma || GetParam().starts_with("KDE"),
             withPortal = GetParam().ends_with("with portal"),
             firstRun = GetParam() == "LXQt first run" || plasma;
  if (kde && !plasma && !std::filesystem::exists("/usr/bin/kwriteconfig5")) GTEST_SKIP() << "kwriteconfig5 is not installed";
  if (plasma && !std::filesystem::exists("/usr/bin/plasma-apply-colorscheme"))
    GTEST_SKIP() << "plasma-apply-colorscheme is not installed";
  if (withPortal && !KdeSettingsPortal::installed()) GTEST_SKIP() << "xdg-desktop-portal-kde is not installed";
  const std::string config = home_.file("config");
  std::filesystem::create_directories(config);
  const std::string address = privateSessionBus();
  ASSERT_FALSE(address.empty());
  std::vector<std::string> desktop{"DBUS_SESSION_BUS_ADDRESS=" + address, "DISPLAY=" + display(),
                                   std::string("XDG_CURRENT_DESKTOP=") + (kde ? "KDE" : "LXQt"),
                                   "XDG_CONFIG_HOME=" + config, "HOME=" + home_.path(),
                                   "XDG_RUNTIME_DIR=" + home_.path(), "QT_QPA_PLATFORM=xcb"};
  std::vector<std::string> launchEnvironment{desktop[2]};
  if (plasma)
    for (const char* each : {"KDE_SESSION_VERSION=5", "KDE_FULL_SESSION=true"}) {
      desktop.push_back(each);
      launchEnvironment.push_back(each);
    }
  auto scheme = [&](bool dark) {
    if (!kde) {
      QSettings lxqt(QString::fromStdString(config + "/lxqt/lxqt.conf"), QSettings::IniFormat);
      lxqt.setValue(QStringLiteral("Palette/window_color"), dark ? QStringLiteral("#2d2d2d") : QStringLiteral("#efefef"));
      lxqt.sync();
      return lxqt.status() == QSettings::NoError;
    }
    if (plasma) {
      pid_t set = test::spawn({"plasma-apply-colorscheme", dark ? "BreezeDark" : "BreezeLight"}, desktop);
      return set > 0 && waitExit(set, std::chrono::seconds(60)) == std::optional<int>(0);
    }
    pid_t set = test::spawn({"kwriteconfig5", "--file", "kdeglobals", "--group", "Colors:Window", "--key",
                             "BackgroundNormal", dark ? "35,38,41" : "239,240,241"},
                            desktop);
    return set > 0 && waitExit(set, std::chrono::seconds(30)) == std::optional<int>(0);
  };
  if (!firstRun) {
    ASSERT_TRUE(scheme(true));
  }
  std::optional<KdeSettingsPortal> portal;
  if (withPortal) {
    portal.emplace(address, desktop);
    ASSERT_TRUE(portal->up()) << "the portal did not come up";
  }

  test::WatcherOnBus panel(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("panel")),
                           QStringLiteral("panel"));
  ASSERT_TRUE(panel.registered());
  QDBusConnection host = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("host"));

  // The program tells what it shows whenever that or the desktop's wish
  // changes: once it has taken a switch, it must show that look already, so
  // a program that does not follow fails there, not by a time-out.
  std::size_t told = 0;  // its lines looked at so far
  auto taken = [&](bool dark) {
    const std::string asked = std::string(" (the desktop asks for ") + (dark ? "dark" : "light") + ")";
    std::string said;
    waitFor(
        [&] {
          std::istringstream output(readFile(home_.file("output.txt")));
          std::vector<std::string> lines;
          for (std::string line; std::getline(output, line);)
            if (line.starts_with("Mirava appearance: ")) lines.push_back(line);
          for (; told < lines.size() && said.empty(); ++told)
            if (lines[told].ends_with(asked)) said = lines[told];
          return !said.empty();
        },
        std::chrono::seconds(60));
    return said;
  };
  auto shown = [](bool dark) {
    const std::string look = dark ? "dark" : "light";
    return "Mirava appearance: " + look + " (the desktop asks for " + look + ")";
  };

  launch("http://127.0.0.1:9", address, launchEnvironment);
  Window window = awaitWindow();
  ASSERT_NE(window, 0u);
  ASSERT_EQ(taken(!firstRun), shown(!firstRun)) << readFile(home_.file("output.txt"));
  ASSERT_TRUE(turns(xlib_, window, !firstRun)) << readFile(home_.file("output.txt"));
  EXPECT_TRUE(itemTurns(panel, host, !firstRun));
  EXPECT_TRUE(menuTurns(xlib_, window, !firstRun));
  // Each switch must be followed before the next: a window that missed one
  // would pass the next one back for free.
  std::string shot = GetParam();
  std::replace(shot.begin(), shot.end(), ' ', '-');
  int step = 0;
  for (bool dark : {firstRun, !firstRun, firstRun, !firstRun}) {
    const char* look = dark ? "dark" : "light";
    ASSERT_TRUE(scheme(dark)) << look;
    ASSERT_EQ(taken(dark), shown(dark)) << look << "\n" << readFile(home_.file("output.txt"));
    ASSERT_TRUE(turns(xlib_, window, dark, std::chrono::seconds(30))) << look << "\n" << readFile(home_.file("output.txt"));
    EXPECT_TRUE(itemTurns(panel, host, dark)) << look;
    EXPECT_TRUE(menuTurns(xlib_, window, dark)) << look;
    screenshot("appearance-" + shot + "-" + std::to_string(++step) + "-" + look + ".png");
  }

  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
  QDBusConnection::disconnectFromBus(QStringLiteral("host"));
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopSettingsX11Test,
                         ::testing::Values("KDE", "KDE with portal", "LXQt", "LXQt first run", "Plasma session",
                                           "Plasma session with portal"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, ' ');
                           return name;
                         });

TEST_F(ApplicationX11Test, TerminationSignalQuitsCleanly) {
  launch();
  ASSERT_NE(awaitWindow(), 0u);
  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
}

// The test's X server stopped (SIGSTOP) while this lives, or until resume().
class StoppedXServer {
 public:
  explicit StoppedXServer(pid_t server) : server_(server) { stopped_ = ::kill(server_, SIGSTOP) == 0; }
  ~StoppedXServer() { resume(); }
  StoppedXServer(const StoppedXServer&) = delete;
  StoppedXServer& operator=(const StoppedXServer&) = delete;
  bool stopped() const { return stopped_; }
  // The moment the server went on.
  Clock::time_point resume() {
    if (stopped_) {
      ::kill(server_, SIGCONT);
      stopped_ = false;
      resumed_ = Clock::now();
    }
    return resumed_;
  }

 private:
  pid_t server_;
  bool stopped_ = false;
  Clock::time_point resumed_ = Clock::now();
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// SIGTERM while the X server is stopped ends the program all the same, though
// its display cannot be removed then: the next start removes it. The goal is
// 2 s; the wait is bounded far beyond it, and the time is printed.
TEST_F(ApplicationX11Test, ATerminationSignalEndsTheProgramWhileTheXServerIsStopped) {
  test::NativePeer admitted;
  auto [window, placed] = launchStreamingTo(admitted);
  ASSERT_TRUE(placed);
  std::optional<int> code;
  double seconds = 0;
  {
    StoppedXServer stopped(server().pid());
    ASSERT_TRUE(stopped.stopped());
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    const bool ended = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
    seconds = secondsSince(signalled);
    if (ended) {
      pid_ = -1;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  std::printf("the program ended %.2f s after SIGTERM with the X server stopped\n", seconds);
  RecordProperty("secondsToEnd", std::to_string(seconds));
  ASSERT_EQ(code, std::optional<int>(0)) << "still running " << seconds << " s after SIGTERM\n"
                                         << readFile(home_.file("output.txt"));
  EXPECT_NE(readFile(home_.file("output.txt")).find("the X server does not answer"), std::string::npos);

  // The display left behind goes at the next start.
  ASSERT_TRUE(virtualDisplay());
  launch();
  ASSERT_NE(awaitWindow(), 0u);
  EXPECT_TRUE(waitFor([&] { return !virtualDisplay(); }, std::chrono::seconds(30))) << readFile(home_.file("output.txt"));
  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
}

// Two iPads stream; a third, remembered, says hello, and the X server stops
// for 7 s right after, while its display is being made: the display is made
// once the server answers again. The goal is 5 s after the server goes on;
// the wait is bounded far beyond it, and the time is printed.
TEST_F(ApplicationX11Test, ANewcomersDisplayMadeWhileTheXServerStallsComesOnceItAnswers) {
  const std::vector<std::string> ids{rememberedID, "6C8B2F3D-1E40-4B72-8D9C-3F5A7B9E1D2C",
                                     "7D9C3A4E-2F51-4C83-9EAD-4A6B8CAF2E3D"};
  std::vector<std::string> credentials;
  for (const std::string& id : ids) credentials.push_back(rememberBeforeLaunch(id));
  launch();
  ASSERT_NE(awaitWindow(), 0u);
  test::NativePeer first, second, newcomer;
  ASSERT_TRUE(admitAndAwaitPictures(first, ids[0], credentials[0]));
  ASSERT_TRUE(admitAndAwaitPictures(second, ids[1], credentials[1]));

  ASSERT_TRUE(waitFor([&] { return newcomer.connect(nativePort); }, std::chrono::seconds(20)));
  const nlohmann::json description = {{"id", ids[2]},
                                      {"displayName", "Test iPad"},
                                      {"model", "iPad13,4"},
                                      {"automaticReconnect", false},
                                      {"display", {{"width", 2048}, {"height", 1536}, {"scale", 2}}},
                                      {"os", {{"version", "17.4.1"}}}};
  ASSERT_TRUE(newcomer.send(WireType::device, description.dump()));
  ASSERT_TRUE(newcomer.send(WireType::hello, credentials[2]));
  // The iPad answers its admission as soon as it comes, stall or not.
  std::thread answering([&] {
    if (newcomer.waitForCount(WireType::ready, 1, std::chrono::seconds(60))) newcomer.send(WireType::ready);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Clock::time_point resumed;
  {
    StoppedXServer stopped(server().pid());
    EXPECT_TRUE(stopped.stopped());
    std::this_thread::sleep_for(std::chrono::seconds(7));
    resumed = stopped.resume();
  }
  const bool pictured = newcomer.waitForPictures(1, std::chrono::seconds(60));
  const double seconds = secondsSince(resumed);
  answering.join();
  std::printf("the newcomer's first picture came %.2f s after the X server went on\n", seconds);
  RecordProperty("secondsToPicture", std::to_string(seconds));
  EXPECT_TRUE(pictured) << readFile(home_.file("output.txt"));
}

// An admitted iPad that sends viewports, video states and key-frame requests
// as fast as TCP takes them must not bury the main thread: while it floods, a
// new iPad is answered, and SIGTERM ends the program with its display removed.
// The goal for that exit is 2 s; the wait for it is bounded well beyond.
TEST_F(ApplicationX11Test, FloodFromAnAdmittedIPadLeavesTheProgramAnsweringAndQuitting) {
  test::NativePeer admitted;
  auto [window, placed] = launchStreamingTo(admitted);
  ASSERT_TRUE(placed) << readFile(home_.file("output.txt"));
  const Bytes wide = ZoomViewport::make(0, 0, 10000, 10000)->encoded();
  const Bytes small = ZoomViewport::make(1, 1, 2, 2)->encoded();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> rounds{0};
  // Floods until the program closes the connection (or the test ends).
  std::thread flood([&] {
    bool sending = true;
    while (sending && !stop) {
      sending = admitted.send(WireType::zoomViewport, wide) && admitted.send(WireType::zoomViewport, small) &&
                admitted.send(WireType::videoStatus, "playing") && admitted.send(WireType::videoStatus, "waiting") &&
                admitted.send(WireType::requestKey);
      ++rounds;
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& flood;
    ~Join() {
      stop = true;
      flood.join();
    }
  } join{stop, flood};
  ASSERT_TRUE(waitFor([&] { return rounds > 10000; }, std::chrono::seconds(30))) << "the flood did not get going";

  test::NativePeer newcomer;
  ASSERT_TRUE(waitFor([&] { return newcomer.connect(nativePort); }, std::chrono::seconds(20)));
  ASSERT_TRUE(newcomer.send(WireType::device, nlohmann::json{{"id", rememberedID}, {"displayName", "Test iPad"}}.dump()));
  EXPECT_TRUE(newcomer.waitForCount(WireType::hostIdentity, 1, std::chrono::seconds(20)))
      << readFile(home_.file("output.txt"));
  newcomer.close();
  const std::size_t before = rounds;
  ASSERT_TRUE(waitFor([&] { return rounds > before; }, std::chrono::seconds(10))) << "the flood stopped";
  kill(pid_, SIGTERM);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(10)));
}

// Where `window` lies among the root's children, counted from the bottom.
std::optional<std::size_t> stackingIndex(Display* xlib, Window window) {
  Window root = DefaultRootWindow(xlib), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(xlib, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<std::size_t> index;
  for (unsigned int i = 0; i < count; ++i)
    if (children[i] == window) index = i;
  if (children) XFree(children);
  return index;
}

TEST_F(ApplicationX11Test, ASecondLaunchRaisesTheFirstWindowAndLeavesItsStreamAlone) {
  test::NativePeer admitted;
  auto [window, placed] = launchStreamingTo(admitted);
  ASSERT_TRUE(placed);
  awaitSettledSettings(admitted);
  const std::string settingsBefore = readFile(home_.file("config/mirava/defaults.json"));

  // Another window covers the program's.
  Window cover = XCreateSimpleWindow(xlib_, DefaultRootWindow(xlib_), 0, 0, 1200, 900, 0, 0, 0);
  XMapRaised(xlib_, cover);
  XSync(xlib_, False);
  ASSERT_GT(stackingIndex(xlib_, cover), stackingIndex(xlib_, window));

  pid_t second = start(home_.file("second.txt"));
  ASSERT_GT(second, 0);
  EXPECT_EQ(waitExit(second, std::chrono::seconds(30)), std::optional<int>(0)) << readFile(home_.file("second.txt"));
  EXPECT_EQ(readFile(home_.file("second.txt")),
            "Mirava is already running on this display; its window was brought to the front.\n");
  EXPECT_TRUE(waitFor([&] { return stackingIndex(xlib_, window) > stackingIndex(xlib_, cover); },
                      std::chrono::seconds(10)))
      << "the first program's window is not in front";
  EXPECT_NE(readFile(home_.file("output.txt")).find("another launch asked for the window"), std::string::npos);

  // The first program's display and stream go on as before.
  EXPECT_EQ(virtualDisplay(), placed) << readFile(home_.file("output.txt"));
  EXPECT_TRUE(keyframeFollowsRequest(admitted)) << readFile(home_.file("output.txt"));
  EXPECT_EQ(admitted.decodeFailures(), 0u);
  EXPECT_TRUE(readFile(home_.file("config/mirava/defaults.json")) == settingsBefore)
      << "the second launch changed the settings";

  XDestroyWindow(xlib_, cover);
  close(window);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
}

// Every name in the settings folder, with its content.
std::map<std::string, std::string> settingsFolder(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files[entry.path().filename()] = entry.is_regular_file() ? readFile(entry.path()) : "";
  return files;
}

TEST_F(ApplicationX11Test, ALaunchOnAnotherDisplayNamesTheRunningOneAndTouchesNothing) {
  test::NativePeer admitted;
  auto [window, placed] = launchStreamingTo(admitted);
  ASSERT_TRUE(placed);
  awaitSettledSettings(admitted);
  const auto settingsBefore = settingsFolder(home_.file("config/mirava"));

  // The same user on a display of its own.
  std::string why;
  auto other = test::XServer::start(test::XServer::Kind::xvfb, &why);
  ASSERT_TRUE(other) << why;
  pid_t second = start(home_.file("second.txt"), "http://127.0.0.1:9", "", {"DISPLAY=" + other->displayName()});
  ASSERT_GT(second, 0);
  EXPECT_EQ(waitExit(second, std::chrono::seconds(30)), std::optional<int>(0)) << readFile(home_.file("second.txt"));
  EXPECT_EQ(readFile(home_.file("second.txt")),
            "Mirava is already running for this user on display " + display() + "; only one copy runs at a time.\n");
  EXPECT_EQ(readFile(home_.file("output.txt")).find("another launch asked for the window"), std::string::npos)
      << "nothing is brought to the front for a launch on another display";

  // The running copy's display, stream and settings are as they were.
  EXPECT_EQ(virtualDisplay(), placed) << readFile(home_.file("output.txt"));
  EXPECT_TRUE(keyframeFollowsRequest(admitted)) << readFile(home_.file("output.txt"));
  EXPECT_TRUE(settingsFolder(home_.file("config/mirava")) == settingsBefore) << "the second launch touched the settings";
  close(window);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
}

// XDG_RUNTIME_DIR is set but unusable, and the settings folder cannot hold the
// lock either: the launch cannot tell whether another copy runs, so it says so
// and ends before touching the settings or the display.
TEST_F(ApplicationX11Test, WithoutAnyInstanceLockTheLaunchEndsAndTouchesNothing) {
  std::filesystem::create_directories(home_.file("config/mirava/instance.lock"));
  pid_ = start(home_.file("output.txt"), "http://127.0.0.1:9", "", {"XDG_RUNTIME_DIR=/proc"});
  ASSERT_GT(pid_, 0);
  auto code = waitExit(pid_, std::chrono::seconds(30));
  pid_ = -1;
  EXPECT_EQ(code, std::optional<int>(1)) << readFile(home_.file("output.txt"));
  EXPECT_EQ(readFile(home_.file("output.txt")),
            "Mirava cannot start: no instance lock could be made in /proc/mirava or " + home_.file("config/mirava") +
                ", so it cannot tell whether another copy is running.\n");
  EXPECT_EQ(settingsFolder(home_.file("config/mirava")), (std::map<std::string, std::string>{{"instance.lock", ""}}));
  EXPECT_FALSE(mainWindow());
}

TEST_F(ApplicationX11Test, ASettingsFileNestedAMillionLevelsDeepDoesNotStopTheStart) {
  std::filesystem::create_directories(home_.file("config/mirava"));
  const std::string deep = "{\"deep\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  std::ofstream(home_.file("config/mirava/defaults.json")) << deep;
  launch();
  Window window = awaitWindow();
  ASSERT_NE(window, 0u);
  close(window);
  expectCleanEnd(waitExit(pid_, std::chrono::seconds(30)));
  // The start writes the settings: the unreadable file went aside first, whole.
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(home_.file("config/mirava")))
    if (entry.path().filename().string().starts_with("defaults.json.unreadable-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u) << readFile(home_.file("output.txt"));
  EXPECT_TRUE(readFile(aside[0]) == deep);
  EXPECT_NE(readFile(home_.file("output.txt")).find(aside[0]), std::string::npos) << "the move is traced";
  EXPECT_TRUE(nlohmann::json::parse(readFile(home_.file("config/mirava/defaults.json"))).is_object());
}

}  // namespace
}  // namespace mirava
