#pragma once
// A headless GNOME Wayland session for one test, with no X server: a private
// session dbus-daemon, pipewire, wireplumber and `mutter --headless --wayland
// --no-x11` (or the whole GNOME Shell over it, with a private bus standing in
// for the system's, since the shell asks logind there) with the given
// monitors, all in a fresh XDG_RUNTIME_DIR. start() returns once mutter's
// DisplayConfig answers on the bus; destroying the object stops every process
// and removes the directory. Test thread only.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/wayland/SessionShell.h"

namespace mirava::test {

class MutterSession final : public CompositorSession {
 public:
  struct Options {
    // "WxH" each: the session's own ("real") monitors, Meta-0, Meta-1, ...
    std::vector<std::string> monitors = {"1440x900"};
    // gnome-shell instead of bare mutter.
    bool shell = false;
  };

  // Empty when a program is missing or does not come up; `why` then says which.
  static std::unique_ptr<MutterSession> start(const Options& options, std::string* why = nullptr);
  static std::unique_ptr<MutterSession> start(std::string* why = nullptr) { return start(Options{}, why); }

  // The bus, the runtime directory, the Wayland display, the session type,
  // Qt's Wayland platform.
  std::vector<std::string> environment() const override;
  // The session's monitors as `gdbus` prints mutter's GetCurrentState.
  std::string currentState() const { return capture(stateCommand()); }
  // Applies `logicalMonitors` (ApplyMonitorsConfig's third argument in gdbus
  // text form) as a temporary configuration on the current state, as GNOME's
  // Displays settings do; true when mutter took it.
  bool applyMonitorsConfig(const std::string& logicalMonitors) const;

  // Whether the shell shows its overview now (false for bare mutter).
  bool overviewShown() const;
  // Presses Escape once through mutter's remote desktop, as a key of the
  // keyboard; true once the overview is not shown.
  bool leaveOverview() const;

  pid_t mutterPid() const { return compositor_; }
  ~MutterSession() override;

 private:
  MutterSession() : CompositorSession("mirava-wayland") {}
  static std::string stateCommand();

  // The shell's stand-in for the system bus.
  std::unique_ptr<TempDir> systemDir_;
  std::string systemBus_;
  pid_t systemBusPid_ = -1;
};

}  // namespace mirava::test
