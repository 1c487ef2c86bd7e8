#include "support/wayland/MutterSession.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/ChildProcess.h"

namespace mirava::test {

namespace {

// Generous: the machine may be loaded by a parallel test run.
constexpr auto kStartLimit = std::chrono::seconds(60);

// One shell word, whatever `text` holds.
std::string quoted(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

std::string MutterSession::stateCommand() {
  return "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
         "-m org.gnome.Mutter.DisplayConfig.GetCurrentState";
}

std::vector<std::string> MutterSession::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + bus_, "XDG_RUNTIME_DIR=" + runtime_->path(), "WAYLAND_DISPLAY=" + wayland_,
          "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME", "QT_QPA_PLATFORM=wayland", "DISPLAY="};
}

std::string MutterSession::capture(const std::string& command) const {
  std::string line;
  for (const auto& entry : environment()) line += entry.substr(0, entry.find('=') + 1) + quoted(entry.substr(entry.find('=') + 1)) + " ";
  line = "env " + line + "sh -c " + quoted(command) + " 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
  const int status = ::pclose(pipe);
  return status == 0 ? out : std::string{};
}

bool MutterSession::waitFor(const std::string& command, std::string* why, const char* what) const {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!capture(command).empty()) return true;
    if (mutter_ > 0 && ::waitpid(mutter_, nullptr, WNOHANG) == mutter_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (why) *why = std::string(what) + " did not come up";
  return false;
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

MutterSession::Scope::Scope(const MutterSession& session) {
  for (const auto& entry : session.environment()) {
    const auto eq = entry.find('=');
    const std::string value = entry.substr(eq + 1);
    vars_.push_back(std::make_unique<ScopedEnv>(entry.substr(0, eq), value.empty() ? nullptr : value.c_str()));
  }
}

}  // namespace mirava::test
