#include "support/xorg/WindowManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/ChildProcess.h"

namespace mirava::test {

namespace {

std::vector<unsigned long> windowList(Display* d, Window w, const char* name) {
  std::vector<unsigned long> values;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom property = XInternAtom(d, name, False);
  if (XGetWindowProperty(d, w, property, 0, 1024, False, XA_WINDOW, &actual, &format, &count, &after, &data) ==
          Success &&
      actual == XA_WINDOW && format == 32 && data) {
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

}  // namespace

std::unique_ptr<WindowManager> WindowManager::start(const std::string& displayName, std::string* why, Kind kind) {
  auto fail = [why](const std::string& text) -> std::unique_ptr<WindowManager> {
    if (why) *why = text;
    return nullptr;
  };
  auto home = std::make_unique<TempDir>();
  const std::string runtime = home->file("run");
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  // Its own home and settings folders: no user configuration, no session.
  std::vector<std::string> environment{"DISPLAY=" + displayName, "HOME=" + home->path(),
                                       "XDG_CONFIG_HOME=" + home->file("config"),
                                       "XDG_CACHE_HOME=" + home->file("cache"), "XDG_RUNTIME_DIR=" + runtime};
  std::unique_ptr<WindowManager> manager(new WindowManager(std::move(home)));
  if (kind == Kind::openbox) {
    manager->pid_ = spawn({"openbox", "--sm-disable"}, environment);
  } else {
    std::string address;
    // Replies and signals must reach mutter, or its start waits for them.
    manager->bus_ = startSessionBus(*manager->home_, "<allow eavesdrop=\"true\"/>", address);
    if (address.empty()) return fail("no session bus for mutter");
    manager->bus_address_ = address;
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    environment.push_back("GSETTINGS_BACKEND=memory");
    manager->pid_ = spawn({"mutter", "--x11", "--replace"}, environment);
  }
  if (manager->pid_ < 0) return fail("the window manager could not be started");
  auto probe = ClientWindows::connect(displayName);
  if (!probe) return fail("no X server on " + displayName);
  Display* d = probe->display_;
  auto previous = XSetErrorHandler(ignoreErrors);
  // The check window comes up before the manager manages windows: it is ready
  // once it manages one of ours. A window mapped in between is never
  // managed, so it is mapped again until it is.
  unsigned long window = 0;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // the machine may be loaded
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
  return manager;
}

WindowManager::~WindowManager() {
  stop(pid_);
  stop(bus_);
}

std::unique_ptr<ClientWindows> ClientWindows::connect(const std::string& displayName) {
  Display* d = XOpenDisplay(displayName.c_str());
  if (!d) return nullptr;
  return std::unique_ptr<ClientWindows>(new ClientWindows(d));
}

ClientWindows::~ClientWindows() { XCloseDisplay(display_); }

unsigned long ClientWindows::open(int x, int y, int width, int height) {
  Display* d = display_;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, WhitePixel(d, DefaultScreen(d)));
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

bool ClientWindows::managed(unsigned long window) {
  for (unsigned long w : windowList(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
    if (w == window) return true;
  }
  return false;
}

}  // namespace mirava::test
