#pragma once
// A headless GNOME Wayland session for one test, with no X server: a private
// session dbus-daemon, pipewire, wireplumber and `mutter --headless --wayland
// --no-x11` with the given monitors, all in a fresh XDG_RUNTIME_DIR. start()
// returns once mutter's DisplayConfig answers on the bus; destroying the
// object stops every process and removes the directory. Test thread only.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/wayland/SessionShell.h"

namespace mirava::test {

class MutterSession {
 public:
  struct Options {
    // "WxH" each: the session's own ("real") monitors, Meta-0, Meta-1, ...
    std::vector<std::string> monitors = {"1440x900"};
  };

  // Empty when a program is missing or does not come up; `why` then says which.
  static std::unique_ptr<MutterSession> start(const Options& options, std::string* why = nullptr);
  static std::unique_ptr<MutterSession> start(std::string* why = nullptr) { return start(Options{}, why); }
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // NAME=value for a client of this session: the bus, the runtime directory,
  // the Wayland display, the session type, Qt's Wayland platform.
  std::vector<std::string> environment() const;
  const std::string& busAddress() const { return services_.busAddress(); }
  const std::string& runtimeDir() const { return runtime_->path(); }
  const std::string& waylandDisplay() const { return wayland_; }

  // Runs `command` (a shell line) as a client of the session and gives its
  // standard output; empty when it failed.
  std::string capture(const std::string& command) const;
  // The session's monitors as `gdbus` prints mutter's GetCurrentState.
  std::string currentState() const { return capture(stateCommand()); }

  pid_t mutterPid() const { return mutter_; }
  pid_t pipewirePid() const { return services_.pipewirePid(); }
  pid_t wireplumberPid() const { return services_.wireplumberPid(); }
  pid_t busPid() const { return services_.busPid(); }

  // Sets this session's environment in this process (for in-process clients:
  // D-Bus, PipeWire, Qt) for the life of the returned object.
  class Scope : public EnvironmentScope {
   public:
    explicit Scope(const MutterSession& session) : EnvironmentScope(session.environment()) {}
  };

 private:
  MutterSession() = default;
  static std::string stateCommand();
  bool waitFor(const std::string& command, std::string* why, const char* what) const;

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TempDir> runtime_;
  std::string wayland_ = "mirava-wayland";
  SessionServices services_;
  pid_t mutter_ = -1;
};

}  // namespace mirava::test
