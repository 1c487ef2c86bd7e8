#include "support/wayland/MutterSession.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/ChildProcess.h"

namespace mirava::test {

std::string MutterSession::stateCommand() {
  return "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
         "-m org.gnome.Mutter.DisplayConfig.GetCurrentState";
}

std::vector<std::string> MutterSession::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + services_.busAddress(), "XDG_RUNTIME_DIR=" + runtime_->path(), "WAYLAND_DISPLAY=" + wayland_,
          "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME", "QT_QPA_PLATFORM=wayland", "DISPLAY="};
}

std::string MutterSession::capture(const std::string& command) const { return captureWith(environment(), command); }

bool MutterSession::waitFor(const std::string& command, std::string* why, const char* what) const {
  return waitForOutput(environment(), command, mutter_, why, what);
}

std::unique_ptr<MutterSession> MutterSession::start(const Options& options, std::string* why) {
  std::unique_ptr<MutterSession> s(new MutterSession());
  s->dir_ = std::make_unique<TempDir>();
  s->runtime_ = std::make_unique<TempDir>();
  ::chmod(s->runtime_->path().c_str(), 0700);
  if (!s->services_.start(*s->dir_, s->runtime_->path(), [&s] { return s->environment(); }, why)) return nullptr;
  const auto env = s->environment();
  std::vector<std::string> args = {"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=" + s->wayland_};
  for (const auto& monitor : options.monitors) args.push_back("--virtual-monitor=" + monitor);
  // Software rendering; no GPU here.
  auto mutterEnv = env;
  mutterEnv.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  s->mutter_ = spawn(args, mutterEnv);
  if (s->mutter_ <= 0) {
    if (why) *why = "mutter did not start";
    return nullptr;
  }
  // Both services answer once the compositor has set up its monitors.
  if (!s->waitFor(stateCommand() + " | grep -q Meta-0 && gdbus introspect --session -d org.gnome.Mutter.ScreenCast "
                                   "-o /org/gnome/Mutter/ScreenCast | grep -q CreateSession && echo up",
                  why, "mutter"))
    return nullptr;
  return s;
}

MutterSession::~MutterSession() {
  // SIGCONT first: a test may have stopped it; the session's servers follow.
  if (mutter_ > 0) ::kill(mutter_, SIGCONT);
  stop(mutter_);
}

}  // namespace mirava::test
