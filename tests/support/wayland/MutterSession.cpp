#include "support/wayland/MutterSession.h"

#include <regex>

#include <signal.h>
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

bool MutterSession::applyMonitorsConfig(const std::string& logicalMonitors) const {
  std::smatch serial;
  const std::string state = currentState();
  if (!std::regex_search(state, serial, std::regex(R"(^\(uint32 (\d+))"))) return false;
  const std::string apply =
      "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
      "-m org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig " +
      serial[1].str() + " 1 \"" + logicalMonitors + "\" \"@a{sv} {}\" && echo ok";
  return !capture(apply).empty();
}

std::vector<std::string> MutterSession::environment() const {
  std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + services_.busAddress(),
                                  "XDG_RUNTIME_DIR=" + runtime_->path(),
                                  "WAYLAND_DISPLAY=" + wayland_,
                                  "XDG_SESSION_TYPE=wayland",
                                  "XDG_CURRENT_DESKTOP=GNOME",
                                  "QT_QPA_PLATFORM=wayland",
                                  "DISPLAY="};
  if (!systemBus_.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_);
  return env;
}

MutterSession::~MutterSession() {
  // The shell before the bus it was given.
  if (compositor_ > 0) ::kill(compositor_, SIGCONT);
  stop(compositor_);
  stop(systemBusPid_);
}

std::unique_ptr<MutterSession> MutterSession::start(const Options& options, std::string* why) {
  std::unique_ptr<MutterSession> s(new MutterSession());
  if (options.shell) {
    s->systemDir_ = std::make_unique<TempDir>();
    s->systemBusPid_ = startSessionBus(*s->systemDir_, "<allow receive_sender=\"*\"/>", s->systemBus_);
    if (s->systemBusPid_ <= 0 || s->systemBus_.empty()) {
      if (why) *why = "the shell's system bus did not start";
      return nullptr;
    }
  }
  std::vector<std::string> args = {options.shell ? "gnome-shell" : "mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=" + s->wayland_};
  for (const auto& monitor : options.monitors) args.push_back("--virtual-monitor=" + monitor);
  // Without a GPU the shell leaves out its animations, which a desktop with
  // one shows; the shell of GNOME 43 has no such switch.
  if (options.shell && !captureWith({}, "gnome-shell --help | grep -q -e --force-animations && echo yes").empty())
    args.push_back("--force-animations");
  // Software rendering; no GPU here. Both services answer once the
  // compositor has set up its monitors.
  if (!s->launch(args, {"LIBGL_ALWAYS_SOFTWARE=1"},
                 stateCommand() + " | grep -q Meta-0 && gdbus introspect --session -d org.gnome.Mutter.ScreenCast "
                                  "-o /org/gnome/Mutter/ScreenCast | grep -q CreateSession && echo up",
                 "mutter", why))
    return nullptr;
  return s;
}

}  // namespace mirava::test
