#include "support/wayland/MutterSession.h"

#include <regex>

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
  return {"DBUS_SESSION_BUS_ADDRESS=" + services_.busAddress(), "XDG_RUNTIME_DIR=" + runtime_->path(), "WAYLAND_DISPLAY=" + wayland_,
          "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME", "QT_QPA_PLATFORM=wayland", "DISPLAY="};
}

std::unique_ptr<MutterSession> MutterSession::start(const Options& options, std::string* why) {
  std::unique_ptr<MutterSession> s(new MutterSession());
  std::vector<std::string> args = {"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=" + s->wayland_};
  for (const auto& monitor : options.monitors) args.push_back("--virtual-monitor=" + monitor);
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
