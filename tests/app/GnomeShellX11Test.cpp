// The real program in GNOME Shell 43's own X11 session (gnome-shell --x11
// on the dummy Xorg, gsd-xsettings, dconf and the settings portal), its
// window read from the screen as the compositor shows it, never from the
// program: at every start the page comes up in place of a black one, and
// every switch of the desktop's style between light and dark reaches the
// screen. (The compositor missed a paint of the window's that landed while
// it was redrawing the window's frame, and showed the page black, or in the
// style before, until the window next painted.)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/PrivateNetwork.h"
#include "support/TempDir.h"
#include "support/xorg/WindowManager.h"
#include "support/xorg/XServerFixture.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirava {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the screen shows of a window's page (below its menu bar), by the
// lightness of a grid of its pixels: the page's light or dark ground, all
// black, or neither (the desktop still showing through, a frame half drawn).
enum class Page { light, dark, black, other };

const char* name(Page page) {
  switch (page) {
    case Page::light: return "light";
    case Page::dark: return "dark";
    case Page::black: return "black";
    case Page::other: return "neither light nor dark";
  }
  return "";
}

class GnomeShellX11Test : public test::XServerFixture {
 protected:
  void SetUp() override {
    if (const std::string gone = test::WindowManager::goneFromThisRelease(test::WindowManager::Kind::gnomeShell);
        !gone.empty())
      GTEST_SKIP() << gone;
    for (const char* program : {"/usr/bin/gnome-shell", "/usr/libexec/gsd-xsettings", "/usr/libexec/dconf-service",
                                "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk"})
      if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not installed";
    network_ = std::make_unique<test::PrivateNetwork>();
    XServerFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    desktop_ = test::WindowManager::start(display(), &why, test::WindowManager::Kind::gnomeShell);
    ASSERT_TRUE(desktop_) << why;
    xlib_ = XOpenDisplay(display().c_str());
    ASSERT_NE(xlib_, nullptr);
    ASSERT_TRUE(setStyle("default"));
  }
  void TearDown() override {
    end();
    if (xlib_) XCloseDisplay(xlib_);
    desktop_.reset();
    XServerFixture::TearDown();
    network_.reset();
  }

  // The desktop's style, as GNOME's settings set it.
  bool setStyle(const char* scheme) {
    pid_t set = test::spawn({"gsettings", "set", "org.gnome.desktop.interface", "color-scheme", scheme},
                            desktop_->environment());
    int status = 0;
    return set > 0 && ::waitpid(set, &status, 0) == set && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Starts the program with a home of its own, on the desktop's bus.
  void launch(const std::string& home) {
    std::filesystem::create_directories(home + "/run");
    ::chmod(home.c_str(), 0700);
    ::chmod((home + "/run").c_str(), 0700);
    output_ = home + "/output.txt";
    const std::string binary = std::string(std::getenv("MIRAVA_BINARY_DIR")) + "/src/app/mirava";
    pid_ = test::spawn({binary},
                       {"DISPLAY=" + display(), "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11",
                        "XDG_CURRENT_DESKTOP=GNOME", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                        "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache",
                        "XDG_RUNTIME_DIR=" + home + "/run", "LANG=C.UTF-8",
                        "DBUS_SESSION_BUS_ADDRESS=" + desktop_->busAddress(),
                        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home + "/no-system-bus",
                        "MIRAVA_SERVICE_ORIGIN=http://127.0.0.1:9"},
                       -1, output_);
    ASSERT_GT(pid_, 0);
  }

  // Ends the program (SIGTERM) and waits until it is gone.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!waitFor([&] { return test::hasEnded(pid_); }, std::chrono::seconds(30))) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The program's window once the desktop manages it and it is viewable.
  std::optional<Window> managedWindow() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Window> found;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (XGetWindowProperty(xlib_, DefaultRootWindow(xlib_), XInternAtom(xlib_, "_NET_CLIENT_LIST", False), 0, 1024,
                           False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
      auto* windows = reinterpret_cast<unsigned long*>(data);
      for (unsigned long i = 0; i < count && !found; ++i) {
        char* title = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(xlib_, windows[i], &title) && title && std::string(title) == "Mirava" &&
            XGetWindowAttributes(xlib_, windows[i], &attributes) && attributes.map_state == IsViewable)
          found = windows[i];
        if (title) XFree(title);
      }
    }
    if (data) XFree(data);
    XSync(xlib_, False);
    XSetErrorHandler(nullptr);
    return found;
  }

  // The window's page as the screen shows it: the root window's pixels,
  // which are what the compositor put on the screen.
  Page onScreen(Window window) {
    XWindowAttributes attributes;
    int x = 0, y = 0;
    Window child = None;
    if (!XGetWindowAttributes(xlib_, window, &attributes) ||
        !XTranslateCoordinates(xlib_, window, DefaultRootWindow(xlib_), 0, 0, &x, &y, &child))
      return Page::other;
    const int menuBar = 40;
    XImage* image = XGetImage(xlib_, DefaultRootWindow(xlib_), x, y + menuBar, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height - menuBar), AllPlanes, ZPixmap);
    if (!image) return Page::other;
    long light = 0, dark = 0, black = 0, all = 0;
    for (int row = 0; row < image->height; row += 8)
      for (int column = 0; column < image->width; column += 8) {
        const unsigned long pixel = XGetPixel(image, column, row);
        const int lightness = static_cast<int>(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 3;
        ++all;
        if ((pixel & 0xffffff) == 0) ++black;
        else if (lightness > 155) ++light;
        else if (lightness >= 20 && lightness < 100) ++dark;
      }
    XDestroyImage(image);
    if (black == all) return Page::black;
    if (light * 2 > all) return Page::light;
    if (dark * 2 > all) return Page::dark;
    return Page::other;
  }

  // Waits until the screen shows the page in `wanted`; how long that took,
  // or nothing (and what it showed instead, in `seen`) past a bound that only
  // a page left unshown crosses.
  std::optional<double> awaitPage(Window window, Page wanted, Page& seen) {
    const auto start = Clock::now();
    if (!waitFor([&] { return (seen = onScreen(window)) == wanted; }, std::chrono::seconds(20))) return std::nullopt;
    return secondsSince(start);
  }

  std::unique_ptr<test::PrivateNetwork> network_;
  std::unique_ptr<test::WindowManager> desktop_;
  Display* xlib_ = nullptr;
  test::TempDir homes_;
  pid_t pid_ = -1;
  std::string output_;
};

// Each start shows the page within moments of the window's appearance (the
// times are printed), in twenty starts of twenty; then, with the program
// running, every switch of the style reaches the screen, there and back ten
// times.
TEST_F(GnomeShellX11Test, ThePageIsOnTheScreenAtEveryStartAndAfterEverySwitchOfStyle) {
  constexpr int starts = 20, switches = 20;
  std::ostringstream times;
  times << "page on the screen after the window came, s:";
  for (int start = 1; start <= starts; ++start) {
    launch(homes_.file("start-" + std::to_string(start)));
    std::optional<Window> window;
    ASSERT_TRUE(waitFor([&] { return (window = managedWindow()).has_value(); }, std::chrono::seconds(30)))
        << "start " << start << ": no window\n" << readFile(output_);
    Page seen = Page::other;
    const std::optional<double> shown = awaitPage(*window, Page::light, seen);
    EXPECT_TRUE(shown) << "start " << start << ": the screen showed the page " << name(seen) << " for 20 s\n"
                       << readFile(output_);
    times << ' ' << (shown ? std::to_string(*shown) : "never");
    if (start < starts) end();
  }
  std::printf("%s\n", times.str().c_str());

  std::optional<Window> window = managedWindow();
  ASSERT_TRUE(window);
  std::ostringstream switched;
  switched << "page in the new style on the screen after the switch, s:";
  for (int round = 1; round <= switches; ++round) {
    const bool dark = round % 2 == 1;
    ASSERT_TRUE(setStyle(dark ? "prefer-dark" : "default"));
    Page seen = Page::other;
    const std::optional<double> shown = awaitPage(*window, dark ? Page::dark : Page::light, seen);
    // A switch missed would pass the next one back for free: none goes on.
    ASSERT_TRUE(shown) << "switch " << round << " to " << (dark ? "dark" : "light") << ": the screen showed the page "
                       << name(seen) << " for 20 s\n" << readFile(output_);
    switched << ' ' << *shown;
  }
  std::printf("%s\n", switched.str().c_str());
}

}  // namespace
}  // namespace mirava
