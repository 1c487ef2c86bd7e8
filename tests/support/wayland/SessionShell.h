#pragma once
// What the headless desktop sessions' fixtures share: running a shell line as
// a client of a session, waiting for a server to answer one, and a session's
// environment set in this process. Test thread only.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace mirava::test {

// Runs `command` (a shell line) with `environment` (NAME=value) and gives its
// standard output; empty when it failed.
std::string captureWith(const std::vector<std::string>& environment, const std::string& command);

// Runs `command` until it prints something, `server` (when > 0) ends, or a
// generous bound passes, calling `eachRound` (when set) between tries; on
// failure `why` says that `what` did not come up, and how it ended if it did.
bool waitForOutput(const std::vector<std::string>& environment, const std::string& command, pid_t server,
                   std::string* why, const char* what, const std::function<void()>& eachRound = {});

// A desktop session's own servers: a private session dbus-daemon, pipewire
// and its session manager wireplumber, in a runtime folder of the session's.
// Destroying it stops them (woken first, where a test stopped one).
class SessionServices {
 public:
  SessionServices() = default;
  ~SessionServices();
  SessionServices(const SessionServices&) = delete;
  SessionServices& operator=(const SessionServices&) = delete;

  // Starts the bus, then pipewire and wireplumber with `environment()`
  // (which may name the bus's address by now); false, with `why`, when one
  // did not come up.
  bool start(const TempDir& dir, const std::string& runtimeDir,
             const std::function<std::vector<std::string>()>& environment, std::string* why);
  const std::string& busAddress() const { return bus_; }
  pid_t busPid() const { return busPid_; }
  pid_t pipewirePid() const { return pipewire_; }
  pid_t wireplumberPid() const { return wireplumber_; }

 private:
  std::string bus_;
  pid_t busPid_ = -1;
  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
};

// NAME=value entries set in this process for the life of the object (an empty
// value unsets the name).
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const std::vector<std::string>& environment);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// What a headless compositor's session holds: a fresh folder, a fresh
// runtime folder (0700), the session's servers and the compositor on Wayland
// display `wayland`. Destroying it stops the compositor (woken first, where a
// test stopped it), then the servers, then removes the folders.
class CompositorSession {
 public:
  virtual ~CompositorSession();
  CompositorSession(const CompositorSession&) = delete;
  CompositorSession& operator=(const CompositorSession&) = delete;

  // NAME=value for a client of this session.
  virtual std::vector<std::string> environment() const = 0;
  // Runs `command` (a shell line) as a client of the session and gives its
  // standard output; empty when it failed.
  std::string capture(const std::string& command) const;

  const std::string& busAddress() const { return services_.busAddress(); }
  const std::string& runtimeDir() const { return runtime_->path(); }
  const std::string& waylandDisplay() const { return wayland_; }
  pid_t pipewirePid() const { return services_.pipewirePid(); }
  pid_t wireplumberPid() const { return services_.wireplumberPid(); }
  pid_t busPid() const { return services_.busPid(); }
  // For a failure's message: whether the compositor still runs or how it
  // ended, and the end of what it said.
  std::string compositorReport() const;

  // Sets this session's environment in this process (for in-process clients:
  // D-Bus, PipeWire, Qt) for the life of the object.
  class Scope : public EnvironmentScope {
   public:
    explicit Scope(const CompositorSession& session) : EnvironmentScope(session.environment()) {}
  };

 protected:
  explicit CompositorSession(std::string wayland);
  // Starts the servers, then the compositor (`args`, with `extra` added to the
  // session's environment), and waits until `ready` (a shell line) prints
  // something, calling `eachRound` between tries; false when one did not
  // come up, `why` then says which.
  bool launch(const std::vector<std::string>& args, const std::vector<std::string>& extra, const std::string& ready,
              const char* what, std::string* why, const std::function<void()>& eachRound = {});
  // Waits until `command` prints something; on failure `why` also holds the
  // end of the compositor's log.
  bool waitFor(const std::string& command, std::string* why, const char* what,
               const std::function<void()>& eachRound = {}) const;
  // Where the compositor's standard output and error go.
  std::string logFile() const;

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TempDir> runtime_;
  const std::string wayland_;
  SessionServices services_;
  pid_t compositor_ = -1;
};

}  // namespace mirava::test
