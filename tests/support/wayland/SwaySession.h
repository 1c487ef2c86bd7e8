#pragma once
// A headless sway for one test: sway will not run as root, so it runs as an
// unprivileged user made for the tests (mirava-sway, added when missing),
// with its own home and runtime folder under /tmp that this process can
// reach (root connects to any socket), headless outputs and pixman
// rendering; its clients get a runtime folder of their own. Windows float (they never tile over a whole output). start()
// returns once sway's IPC answers; destroying the object stops sway (woken
// first, where a test stopped it) and removes the folders; sway ends with the
// thread that started it, however the test process ends. Test thread only.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/wayland/SessionShell.h"

namespace mirava::test {

class SwaySession {
 public:
  struct Options {
    // The size of the session's own output, HEADLESS-1, at (0, 0).
    int width = 1440;
    int height = 900;
    // Lines of the configuration after the session's own, as a user writes them ("output * scale 2").
    std::vector<std::string> config;
  };

  // `command` as the tests' unprivileged user runs it where this process is
  // root (wlroots compositors refuse root), that user owning each of
  // `folders`; as it stands otherwise. Empty when the user cannot be had.
  static std::optional<std::vector<std::string>> unprivileged(std::vector<std::string> command,
                                                              const std::vector<std::string>& folders);

  // Empty when sway is missing or does not come up; `why` then says which.
  static std::unique_ptr<SwaySession> start(const Options& options, std::string* why = nullptr);
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  // NAME=value for a client of this session (the program under test among them).
  std::vector<std::string> environment() const;
  // Runs `command` (a shell line) as a client of the session; its standard output, empty when it failed.
  std::string capture(const std::string& command) const { return captureWith(environment(), command); }
  // swaymsg's raw answer to `arguments` (a shell line); empty when it failed.
  std::string swaymsg(const std::string& arguments) const;
  // "1.7", "1.10": sway's version as it tells it.
  std::string version() const;
  bool canUnplug() const;

  pid_t swayPid() const { return sway_; }
  const std::string& ipcSocket() const { return ipc_; }
  const std::string& waylandDisplay() const { return wayland_; }

  class Scope : public EnvironmentScope {
   public:
    explicit Scope(const SwaySession& session) : EnvironmentScope(session.environment()) {}
  };

 private:
  SwaySession() = default;

  std::string root_;
  std::string ipc_;
  std::string wayland_;
  pid_t sway_ = -1;
};

}  // namespace mirava::test
