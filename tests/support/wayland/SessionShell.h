#pragma once
// What the headless desktop sessions' fixtures share: running a shell line as
// a client of a session, waiting for a server to answer one, and a session's
// environment set in this process. Test thread only.

#include <sys/types.h>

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

// NAME=value entries set in this process for the life of the object (an empty
// value unsets the name).
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const std::vector<std::string>& environment);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace mirava::test
