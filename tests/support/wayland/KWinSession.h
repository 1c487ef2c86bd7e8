#pragma once
// A headless KDE Plasma Wayland session for one test: a private session
// dbus-daemon, pipewire, wireplumber and `kwin_wayland --virtual` with the
// given outputs (software compositing), all in a fresh XDG_RUNTIME_DIR and
// fresh XDG data, config and cache folders, with Plasma's applications menu.
// KWin offers its screen casts only to an executable that an installed
// desktop entry names; unless told not to, the session installs such an
// entry for this test's own executable.
// start() returns once KWin's socket answers a client; destroying the object
// stops every process and removes the folders. Test thread only.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/wayland/SessionShell.h"

namespace mirava::test {

class KWinSession final : public CompositorSession {
 public:
  struct Options {
    int outputs = 1;
    int width = 1440;
    int height = 900;
    // Install the program's desktop entry (resources/) naming this test's executable.
    bool grantThisExecutable = true;
    // More folders whose applications/ KWin reads (XDG_DATA_DIRS, before /usr/share).
    std::vector<std::string> dataDirs = {};
  };

  // Empty when a program is missing or does not come up; `why` then says which.
  static std::unique_ptr<KWinSession> start(const Options& options, std::string* why = nullptr);

  std::vector<std::string> environment() const override;

  // Installs the entry that names this test's executable (what
  // Options::grantThisExecutable does at start), for a KWin already running.
  void grantThisExecutable() const;

  pid_t kwinPid() const { return compositor_; }
  const std::string& dataHome() const { return data_; }

 private:
  KWinSession() : CompositorSession("mirava-kwin") {}

  std::string data_;
  std::string dataDirs_ = "/usr/local/share:/usr/share";
};

}  // namespace mirava::test
