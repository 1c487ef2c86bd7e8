#include "support/xorg/WindowManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/ChildProcess.h"

namespace mirava::test {

namespace {

// A property of 32-bit items of `type` (windows unless said).
std::vector<unsigned long> windowList(Display* d, Window w, const char* name, Atom type = XA_WINDOW) {
  std::vector<unsigned long> values;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom property = XInternAtom(d, name, False);
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      actual == type && format == 32 && data) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data) XFree(data);
  return values;
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

bool managerRuns(Display* d) {
  auto check = windowList(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK");
  if (check.empty()) return false;
  auto self = windowList(d, check.front(), "_NET_SUPPORTING_WM_CHECK");
  return !self.empty() && self.front() == check.front();
}


// Whether some client owns the selection `name` (a settings manager's).
bool selectionOwned(Display* d, const char* name) {
  return XGetSelectionOwner(d, XInternAtom(d, name, False)) != None;
}

// What `command` (a shell line of the tests' own) prints on standard output.
std::string outputOf(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// What a gdbus call on the desktop's session bus answers ("(true,)"); empty
// when it failed.
std::string onBus(const std::string& address, const std::string& call) {
  return firstLine(outputOf("DBUS_SESSION_BUS_ADDRESS='" + address + "' gdbus call --session " + call + " 2>/dev/null"));
}

bool nameOwned(const std::string& address, const std::string& name) {
  return onBus(address, "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                        "org.freedesktop.DBus.NameHasOwner " + name) == "(true,)";
}

// Waits a generous while (the machine may be loaded) for `done`.
bool waitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The release's own name ("Debian GNU/Linux forky/sid"), from os-release.
std::string releaseName() {
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string name = line.substr(12);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    return name;
  }
  return "this release";
}

}  // namespace

std::string WindowManager::goneFromThisRelease(Kind kind) {
  if (kind != Kind::mutter && kind != Kind::gnomeShell) return {};
  // mutter without its X11 backend does not know the option; a mutter that
  // cannot be run at all is no such answer, and its start fails as it should.
  const std::string help = outputOf("mutter --help 2>/dev/null");
  if (help.empty() || help.find("--x11") != std::string::npos) return {};
  const std::string version = firstLine(outputOf("mutter --version 2>/dev/null"));
  return releaseName() + " has no GNOME on X11: " + (version.empty() ? "its mutter" : version) +
         " has no X11 backend (`mutter --help` lists no --x11)";
}

std::unique_ptr<WindowManager> WindowManager::start(const std::string& displayName, std::string* why, Kind kind) {
  auto fail = [why](const std::string& text) -> std::unique_ptr<WindowManager> {
    if (why) *why = text;
    return nullptr;
  };
  auto home = std::make_unique<TempDir>();
  const std::string runtime = home->file("run");
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  // Its own home and settings folders: no user configuration, no session. Its
  // Qt parts draw on the display (the tests' own Qt runs offscreen).
  std::vector<std::string> environment{"DISPLAY=" + displayName, "QT_QPA_PLATFORM=xcb", "HOME=" + home->path(),
                                       "XDG_CONFIG_HOME=" + home->file("config"),
                                       "XDG_CACHE_HOME=" + home->file("cache"), "XDG_RUNTIME_DIR=" + runtime};
  std::unique_ptr<WindowManager> manager(new WindowManager(std::move(home)));
  auto run = [&](std::vector<std::string> args) {
    const pid_t pid = spawn(args, environment);
    manager->pids_.push_back(pid);
    return pid > 0;
  };
  if (kind != Kind::openbox) {
    std::string address;
    // Replies and signals must reach mutter, or its start waits for them.
    manager->bus_ = startSessionBus(*manager->home_, "<allow eavesdrop=\"true\"/>", address);
    if (address.empty()) return fail("no session bus for the desktop");
    manager->bus_address_ = address;
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  }
  bool started = false;
  switch (kind) {
    case Kind::openbox:
    case Kind::lxqt:
      started = run({"openbox", "--sm-disable"});
      break;
    case Kind::xfce:
      // The settings store first: xfwm4 and xfsettingsd read it at start.
      started = run({XFCONFD_PATH}) && run({"xfwm4", "--replace", "--compositor=off", "--sm-client-disable"});
      break;
    case Kind::mutter:
      environment.push_back("GSETTINGS_BACKEND=memory");
      started = run({"mutter", "--x11", "--replace"});
      break;
    case Kind::gnomeShell: {
      // The shell asks logind and others on the system bus; a private one stands in.
      manager->systemDir_ = std::make_unique<TempDir>();
      std::string system;
      manager->systemBus_ = startSessionBus(*manager->systemDir_, "<allow receive_sender=\"*\"/>", system);
      if (system.empty()) return fail("no stand-in for the system bus");
      // Its settings in dconf, whose service tells every reader of a change.
      environment.insert(environment.end(), {"DBUS_SYSTEM_BUS_ADDRESS=" + system, "XDG_CURRENT_DESKTOP=GNOME",
                                             "XDG_SESSION_TYPE=x11", "GSETTINGS_BACKEND=dconf",
                                             "LIBGL_ALWAYS_SOFTWARE=1"});
      if (!run({"/usr/libexec/dconf-service"}) ||
          !waitUntil([&] { return nameOwned(manager->bus_address_, "ca.desrt.dconf"); }))
        return fail("dconf-service did not come up");
      started = run({"gnome-shell", "--x11", "--replace"});
      break;
    }
    case Kind::kwin:
      environment.insert(environment.end(), {"KWIN_COMPOSE=N", "QT_QUICK_BACKEND=software"});
      started = run({"kwin_x11", "--replace"});
      break;
  }
  if (!started) return fail("the window manager could not be started");
  auto probe = ClientWindows::connect(displayName);
  if (!probe) return fail("no X server on " + displayName);
  Display* d = probe->display_;
  auto previous = XSetErrorHandler(ignoreErrors);
  // The check window comes up before the manager manages windows: it is ready
  // once it manages one of ours. A window mapped in between is never
  // managed, so it is mapped again until it is.
  unsigned long window = 0;
  bool ready = false;
  // Only a manager that hangs takes this long; on a loaded machine one can take 30 s and more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    if (managerRuns(d)) {
      if (window == 0) window = probe->open(0, 0, 10, 10);
      for (int i = 0; i < 20 && !ready; ++i) {
        ready = probe->managed(window);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ready) {
        XUnmapWindow(d, window);
        XMapWindow(d, window);
        XSync(d, False);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (window) XDestroyWindow(d, window);
  XSync(d, False);
  XSetErrorHandler(previous);
  if (!ready) return fail("the window manager did not manage windows");
  manager->environment_ = environment;
  if (kind == Kind::gnomeShell) {
    // The session's settings daemon for X clients, and the settings portal.
    if (!run({"/usr/libexec/gsd-xsettings"}) || !waitUntil([&] { return selectionOwned(d, "_XSETTINGS_S0"); }))
      return fail("gsd-xsettings did not take the settings selection");
    if (!run({"/usr/libexec/xdg-desktop-portal-gtk"}) || !run({"/usr/libexec/xdg-desktop-portal"}) ||
        !waitUntil([&] { return nameOwned(manager->bus_address_, "org.freedesktop.portal.Desktop"); }))
      return fail("the settings portal did not come up");
    // The shell starts in its overview, where windows show as small pictures.
    const std::string overview = "--dest org.gnome.Shell --object-path /org/gnome/Shell --method "
                                 "org.freedesktop.DBus.Properties.";
    if (!waitUntil([&] {
          onBus(manager->bus_address_, overview + "Set org.gnome.Shell OverviewActive '<false>'");
          return onBus(manager->bus_address_, overview + "Get org.gnome.Shell OverviewActive") == "(<false>,)";
        }))
      return fail("GNOME Shell did not leave its overview");
  }
  // The desktop's other parts come once the manager runs, as a session starts them.
  if (kind == Kind::lxqt && !run({"lxqt-panel"})) return fail("lxqt-panel could not be started");
  if (kind == Kind::xfce) {
    if (!run({"xfsettingsd", "--replace", "--sm-client-disable"}))
      return fail("xfsettingsd could not be started");
    // It serves its settings once it has read them, its displays' among them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!selectionOwned(d, "_XSETTINGS_S0") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!selectionOwned(d, "_XSETTINGS_S0")) return fail("xfsettingsd did not take the settings selection");
    // Its display part starts after that: once it has read its display
    // settings it names their active profile, and only from then on does it
    // answer outputs that come (an output that came before is one it knows).
    const std::string profile = "DBUS_SESSION_BUS_ADDRESS='" + manager->bus_address_ +
                                "' xfconf-query -c displays -p /ActiveProfile 2>/dev/null";
    while (outputOf(profile).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (outputOf(profile).empty()) return fail("xfsettingsd's display part did not read its settings");
  }
  if (kind == Kind::lxqt) {
    // The panel is up once the manager lists it (a dock window).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!probe->panelShown() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!probe->panelShown()) return fail("lxqt-panel did not show its panel");
  }
  return manager;
}

WindowManager::~WindowManager() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(*it);
  stop(bus_);
  stop(systemBus_);
}

std::unique_ptr<ClientWindows> ClientWindows::connect(const std::string& displayName) {
  Display* d = XOpenDisplay(displayName.c_str());
  if (!d) return nullptr;
  return std::unique_ptr<ClientWindows>(new ClientWindows(d));
}

ClientWindows::~ClientWindows() { XCloseDisplay(display_); }

unsigned long ClientWindows::open(int x, int y, int width, int height, int border) {
  Display* d = display_;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), static_cast<unsigned>(border),
                                 BlackPixel(d, DefaultScreen(d)), WhitePixel(d, DefaultScreen(d)));
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(d, w, &hints);
  XStoreName(d, w, "plain window");
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

std::optional<std::pair<int, int>> ClientWindows::place(unsigned long window) {
  int x = 0, y = 0;
  Window child = None;
  if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) return std::nullopt;
  return std::make_pair(x, y);
}

bool ClientWindows::panelShown() {
  const unsigned long dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
  for (unsigned long w : windowList(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
    auto types = windowList(display_, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (std::find(types.begin(), types.end(), dock) != types.end()) return true;
  }
  return false;
}

bool ClientWindows::managed(unsigned long window) {
  for (unsigned long w : windowList(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
    if (w == window) return true;
  }
  return false;
}

}  // namespace mirava::test
