#pragma once
// A real desktop's window manager on a test's X server, with the parts of the
// desktop that act on display changes: openbox alone; LXQt (openbox and
// lxqt-panel); XFCE (xfwm4 and xfsettingsd with its settings store); mutter,
// as GNOME's display settings run in it; GNOME Shell on X11 (gnome-shell
// --x11 over a private stand-in for the system bus, its settings kept by
// dconf, gsd-xsettings, and the settings portal with its GTK backend, out of
// the overview it starts in); KWin (kwin_x11, as Plasma runs it).
// Each but openbox alone gets a private session bus of its own. start()
// returns once the manager manages windows (and xfsettingsd or gsd-xsettings
// serves its settings); destroying the object stops them all (and the bus).

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

struct _XDisplay;

namespace mirava::test {

class WindowManager {
 public:
  enum class Kind { openbox, lxqt, xfce, mutter, gnomeShell, kwin };
  // Empty when the manager is missing or does not take the screen; `why` says why.
  static std::unique_ptr<WindowManager> start(const std::string& displayName, std::string* why = nullptr,
                                              Kind kind = Kind::openbox);
  // Why this release has no such desktop on X, naming the release; empty
  // where it has one. Told by what the installed programs can do (GNOME's
  // mutter without an X11 backend), never by a version.
  static std::string goneFromThisRelease(Kind kind);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // The private session bus the desktop's parts use (mutter serves its display
  // settings there); empty for openbox alone.
  const std::string& busAddress() const { return bus_address_; }
  // The desktop's settings folder (XDG_CONFIG_HOME of its parts).
  std::string configHome() const { return home_->file("config"); }
  // The environment its parts run in (NAME=value), for a tool that changes
  // the desktop's settings as a user's would.
  const std::vector<std::string>& environment() const { return environment_; }

 private:
  explicit WindowManager(std::unique_ptr<TempDir> home) : home_(std::move(home)) {}
  // The manager first, then the other parts; stopped in reverse order.
  std::vector<pid_t> pids_;
  pid_t bus_ = -1;
  std::string bus_address_;
  std::unique_ptr<TempDir> home_;
  std::vector<std::string> environment_;
  // GNOME Shell's stand-in for the system bus.
  std::unique_ptr<TempDir> systemDir_;
  pid_t systemBus_ = -1;
};

// Ordinary top-level windows of a client of the test's own, asking for their
// place as a user-placed window does (USPosition).
class ClientWindows {
 public:
  static std::unique_ptr<ClientWindows> connect(const std::string& displayName);
  ~ClientWindows();
  ClientWindows(const ClientWindows&) = delete;
  ClientWindows& operator=(const ClientWindows&) = delete;

  // A window asking for (x, y) as its place, with a border of `border` pixels
  // as xterm has (a window manager takes it off while it frames the window).
  unsigned long open(int x, int y, int width, int height, int border = 0);
  // Where the window's own area (inside any frame) is, in root coordinates.
  std::optional<std::pair<int, int>> place(unsigned long window);
  // Whether a window manager lists the window among those it manages.
  bool managed(unsigned long window);
  // Whether the manager lists a panel (a dock window).
  bool panelShown();

 private:
  friend class WindowManager;
  explicit ClientWindows(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

}  // namespace mirava::test
