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
// generous bound passes; on failure `why` says that `what` did not come up.
bool waitForOutput(const std::vector<std::string>& environment, const std::string& command, pid_t server,
                   std::string* why, const char* what);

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

}  // namespace mirava::test
