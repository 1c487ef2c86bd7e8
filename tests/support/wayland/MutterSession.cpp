#include "support/wayland/MutterSession.h"

#include <regex>

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

bool MutterSession::overviewShown() const {
  return capture("gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m "
                 "org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive") == "(<true>,)\n";
}

bool MutterSession::leaveOverview() const {
  if (!overviewShown()) return true;
  capture(
      "python3 -c \"from gi.repository import Gio, GLib\n"
      "bus = Gio.bus_get_sync(Gio.BusType.SESSION)\n"
      "rd = 'org.gnome.Mutter.RemoteDesktop'\n"
      "s = bus.call_sync(rd, '/org/gnome/Mutter/RemoteDesktop', rd, 'CreateSession', None, None, 0, -1, "
      "None).unpack()[0]\n"
      "bus.call_sync(rd, s, rd + '.Session', 'Start', None, None, 0, -1, None)\n"
      "for down in (True, False): bus.call_sync(rd, s, rd + '.Session', 'NotifyKeyboardKeysym', "
      "GLib.Variant('(ub)', (0xff1b, down)), None, 0, -1, None)\n"
      "bus.call_sync(rd, s, rd + '.Session', 'Stop', None, None, 0, -1, None)\n\"");
  return !overviewShown();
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

namespace {

std::string exeOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// The children of every thread of `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

// The shell of GNOME 43 starts ibus-daemon itself where no user session
// manager runs it, through a script function it runs between fork and exec.
// On a busy machine that child can block for good on a lock another of the
// shell's threads held at the fork, and the shell waits on it before it
// answers on the bus. A child still running the shell's own program two
// seconds after it was first seen is such a one; killed, the shell goes on as
// though ibus-daemon had started and ended.
class StuckChildren {
 public:
  explicit StuckChildren(pid_t shell) : shell_(shell), program_(exeOf(shell)) {}
  void release() {
    const auto now = std::chrono::steady_clock::now();
    for (pid_t child : childrenOf(shell_)) {
      if (program_.empty() || exeOf(child) != program_) continue;
      const auto seen = firstSeen_.try_emplace(child, now).first->second;
      if (now - seen > std::chrono::seconds(2) && ::kill(child, SIGKILL) == 0)
        std::fprintf(stderr, "killed child %d of the shell, stuck before it could start its program\n", child);
    }
  }

 private:
  pid_t shell_;
  std::string program_;
  std::map<pid_t, std::chrono::steady_clock::time_point> firstSeen_;
};

}  // namespace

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
  std::unique_ptr<StuckChildren> stuck;
  const auto eachRound = [&] {
    if (!options.shell) return;
    if (!stuck) stuck = std::make_unique<StuckChildren>(s->compositor_);
    stuck->release();
  };
  if (!s->launch(args, {"LIBGL_ALWAYS_SOFTWARE=1"},
                 stateCommand() + " | grep -q Meta-0 && gdbus introspect --session -d org.gnome.Mutter.ScreenCast "
                                  "-o /org/gnome/Mutter/ScreenCast | grep -q CreateSession && echo up",
                 "mutter", why, eachRound))
    return nullptr;
  return s;
}

}  // namespace mirava::test
