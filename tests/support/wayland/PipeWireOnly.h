#pragma once
// A session bus, pipewire and wireplumber in a runtime folder of their own,
// set in this process's environment while the object lives: enough for a
// capture to read a video node of the test's own. Test thread only.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/wayland/SessionShell.h"

namespace mirava::test {

class PipeWireOnly {
 public:
  bool start(std::string* why) {
    ::chmod(runtime_.path().c_str(), 0700);
    if (!services_.start(dir_, runtime_.path(), [this] { return environment(); }, why)) return false;
    scope_ = std::make_unique<EnvironmentScope>(environment());
    return true;
  }
  std::vector<std::string> environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + services_.busAddress(), "XDG_RUNTIME_DIR=" + runtime_.path(),
            "PIPEWIRE_REMOTE="};
  }

 private:
  TempDir dir_;
  TempDir runtime_;
  SessionServices services_;
  std::unique_ptr<EnvironmentScope> scope_;
};

}  // namespace mirava::test
