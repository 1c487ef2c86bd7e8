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
  return {"DBUS_SESSION_BUS_ADDRESS=" + bus_, "XDG_RUNTIME_DIR=" + runtime_->path(), "WAYLAND_DISPLAY=" + wayland_,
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
  // mutter and its clients receive signals and replies from each other.
  s->busPid_ = startSessionBus(*s->dir_, "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/>", s->bus_);
  if (s->busPid_ <= 0 || s->bus_.empty()) {
    if (why) *why = "dbus-daemon did not start";
    return nullptr;
  }
  const auto env = s->environment();
  s->pipewire_ = spawn({"pipewire"}, env);
  if (s->pipewire_ <= 0 || !s->waitFor("test -S " + s->runtime_->path() + "/pipewire-0 && echo up", why, "pipewire"))
    return nullptr;
  s->wireplumber_ = spawn({"wireplumber"}, env);
  // The session manager has registered itself once PipeWire lists it.
  if (s->wireplumber_ <= 0 || !s->waitFor("pw-cli ls Client | grep -q -i wireplumber && echo up", why, "wireplumber"))
    return nullptr;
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
  // SIGCONT first: a test may have left one of them stopped.
  for (pid_t pid : {mutter_, wireplumber_, pipewire_, busPid_})
    if (pid > 0) ::kill(pid, SIGCONT);
  stop(mutter_);
  stop(wireplumber_);
  stop(pipewire_);
  stop(busPid_);
}


}  // namespace mirava::test
