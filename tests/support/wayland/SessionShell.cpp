/*
 * Starts the servers of a headless desktop session, finds out through shell commands when they are
 * up, and stops them again. CompositorSession::launch() brings up the bus, pipewire and
 * wireplumber through SessionServices and only then the compositor. Waits go through
 * waitForOutput(), which repeats a command with captureWith() until it prints something. Teardown
 * runs the other way round, with the compositor first and the bus last.
 */
#include "support/wayland/SessionShell.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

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
  // Within single quotes only the quote itself is special, so each one closes the word, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

std::string captureWith(const std::vector<std::string>& environment, const std::string& command) {
  std::string line;
  // Only the value is quoted, so that env still sees NAME=. The split is at the first '=', so a
  // value may hold more of them, as a bus address does. An empty value sets the name to an empty
  // string here, whereas EnvironmentScope unsets it.
  for (const auto& entry : environment)
    line += entry.substr(0, entry.find('=') + 1) + quoted(entry.substr(entry.find('=') + 1)) + " ";
  // Quoted as a whole for the inner sh, so that pipes and && in the command run with the session's
  // environment and not in the outer shell.
  line = "env " + line + "sh -c " + quoted(command) + " 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
  // Output counts only with exit status 0; what a failing command printed is dropped.
  return ::pclose(pipe) == 0 ? out : std::string{};
}

bool waitForOutput(const std::vector<std::string>& environment, const std::string& command, pid_t server,
                   std::string* why, const char* what, const std::function<void()>& eachRound) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // The command is tried before the server is checked, so a server that answered counts as up even
  // if it ends right after. The deadline is looked at only between tries, so `command` has to end
  // by itself.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!captureWith(environment, command).empty()) return true;
    if (eachRound) eachRound();
    if (hasEnded(server)) {
      if (why) *why = std::string(what) + " ended (" + howItEnded(server) + ") before it came up";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (why) *why = std::string(what) + " did not come up in " + std::to_string(kStartLimit.count()) + " s";
  return false;
}

bool SessionServices::start(const TempDir& dir, const std::string& runtimeDir,
                            const std::function<std::vector<std::string>()>& environment, std::string* why) {
  // The compositor and its clients receive signals and replies from each other.
  busPid_ = startSessionBus(dir, "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/>", bus_);
  if (busPid_ <= 0 || bus_.empty()) {
    if (why) *why = "dbus-daemon did not start";
    return false;
  }
  // Asked for only now, because the callback may read busAddress(), which is empty until the bus
  // has started.
  const auto env = environment();
  pipewire_ = spawn({"pipewire"}, env);
  // `test` prints nothing, so the echo supplies the output that waitForOutput() looks for. The
  // socket has to be there before wireplumber starts, as that is a client of pipewire. On failure
  // the pids stay in the members, and the destructor stops what did start.
  if (pipewire_ <= 0 || !waitForOutput(env, "test -S " + runtimeDir + "/pipewire-0 && echo up", -1, why, "pipewire"))
    return false;
  wireplumber_ = spawn({"wireplumber"}, env);
  // The session manager has registered itself once PipeWire lists it.
  return wireplumber_ > 0 &&
         waitForOutput(env, "pw-cli ls Client | grep -q -i wireplumber && echo up", -1, why, "wireplumber");
}

SessionServices::~SessionServices() {
  // A stopped process acts on no signal but SIGKILL until it is continued. The check matters:
  // kill() with -1, the value of a server that was not started, would signal every process this
  // user may signal.
  for (pid_t pid : {wireplumber_, pipewire_, busPid_})
    if (pid > 0) ::kill(pid, SIGCONT);
  stop(wireplumber_);
  stop(pipewire_);
  stop(busPid_);
}

CompositorSession::CompositorSession(std::string wayland)
    : dir_(std::make_unique<TempDir>()), runtime_(std::make_unique<TempDir>()), wayland_(std::move(wayland)) {
  ::chmod(runtime_->path().c_str(), 0700);
}

CompositorSession::~CompositorSession() {
  // SIGCONT first: a test may have stopped it; the session's servers follow.
  if (compositor_ > 0) ::kill(compositor_, SIGCONT);
  // Runs before the members are destroyed, so the compositor goes while its servers still run.
  // services_ is declared after the folders and is therefore destroyed before them; keep that
  // order.
  stop(compositor_);
}

std::string CompositorSession::capture(const std::string& command) const { return captureWith(environment(), command); }

bool CompositorSession::waitFor(const std::string& command, std::string* why, const char* what,
                                const std::function<void()>& eachRound) const {
  if (waitForOutput(environment(), command, compositor_, why, what, eachRound)) return true;
  // Adds to the reason that waitForOutput() has already set.
  if (why) *why += "; the end of what it said:\n" + lastLines(logFile(), 30);
  return false;
}

std::string CompositorSession::logFile() const { return dir_->file("compositor.log"); }

std::string CompositorSession::compositorReport() const {
  const std::string state = hasEnded(compositor_) ? "ended (" + howItEnded(compositor_) + ")" : "still runs";
  return "the compositor " + state + "; the end of what it said:\n" + lastLines(logFile(), 30);
}

bool CompositorSession::launch(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                               const std::string& ready, const char* what, std::string* why,
                               const std::function<void()>& eachRound) {
  if (!services_.start(*dir_, runtime_->path(), [this] { return environment(); }, why)) return false;
  auto env = environment();
  // `extra` reaches the compositor alone; the `ready` command runs with the session's plain
  // environment.
  env.insert(env.end(), extra.begin(), extra.end());
  compositor_ = spawn(args, env, -1, logFile());
  if (compositor_ <= 0) {
    if (why) *why = std::string(what) + " did not start";
    return false;
  }
  return waitFor(ready, why, what, eachRound);
}

EnvironmentScope::EnvironmentScope(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    // Each entry needs an '='. The value starts after the first one, and an empty value is passed
    // on as null, which unsets the name.
    const auto eq = entry.find('=');
    const std::string value = entry.substr(eq + 1);
    vars_.push_back(std::make_unique<ScopedEnv>(entry.substr(0, eq), value.empty() ? nullptr : value.c_str()));
  }
}

}  // namespace mirava::test
