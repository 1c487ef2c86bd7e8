#pragma once
// Helper processes a test starts and stops itself (daemons, servers): spawn
// with the test's environment plus overrides, stop with SIGTERM and reap, and
// a private session dbus-daemon listening in a directory of the test's own.
// Called from the test's main thread; the caller owns every pid it gets.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildEnvironment.h"
#include "support/TempDir.h"

namespace mirava::test {

// The argument and environment vectors of a child to start, as posix_spawn
// takes them (argv(), envp()), with `extraEnv` over this process's environment.
class SpawnVectors {
 public:
  SpawnVectors(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
      : args_(args), env_(childEnvironment(extraEnv)) {
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// args[0] as found in this process's PATH (as it stands where it has a slash).
inline std::string executablePath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Starts args[0] (looked up in PATH); -1 when it cannot be started. Standard
// input is `stdinFd` (/dev/null when negative); standard output and error go
// to `logFile` where one is named (so a failure can tell what the child
// said), else standard output to /dev/null and standard error too unless
// MIRAVA_TEST_DEBUG is set. The child is killed when the thread that started
// it ends, so a test that crashes or is killed on its time-out leaves no
// helper behind.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int stdinFd = -1,
                   const std::string& logFile = {}) {
  SpawnVectors vectors(args, extraEnv);
  const std::string program = executablePath(args.at(0));
  const bool logged = !logFile.empty();
  const bool quiet = logged || !std::getenv("MIRAVA_TEST_DEBUG");
  const pid_t parent = ::getpid();
  const int log = logged ? ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (logged && log < 0) return -1;
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    if (log >= 0) ::close(log);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int in = stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY);
    const int out = logged ? log : ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || (quiet && ::dup2(out, 2) < 0)) ::_exit(127);
    ::execve(program.c_str(), vectors.argv(), vectors.envp());
    const char one = 1;
    [[maybe_unused]] auto told = ::write(failed[1], &one, 1);
    ::_exit(127);
  }
  if (log >= 0) ::close(log);
  ::close(failed[1]);
  char byte = 0;
  const bool execFailed = pid > 0 && ::read(failed[0], &byte, 1) == 1;
  ::close(failed[0]);
  if (pid > 0 && execFailed) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Whether a child has ended, without reaping it: its pid stays its own (a
// zombie) until stop() or waitpid() takes it, so no later signal meant for it
// reaches another process that got the number again (pids wrap quickly under
// a parallel suite).
inline bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// How a child that has ended did ("exit status 1", "signal 11"), without
// reaping it; empty while it runs.
inline std::string howItEnded(pid_t pid) {
  siginfo_t info{};
  if (pid <= 0 || ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid)
    return {};
  return (info.si_code == CLD_EXITED ? "exit status " : "signal ") + std::to_string(info.si_status);
}

// The last `lines` lines of a file (a child's log); empty when there is none.
inline std::string lastLines(const std::string& path, std::size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(std::move(line));
    if (kept.size() > lines) kept.erase(kept.begin());
  }
  std::string text;
  for (const auto& line : kept) text += line + "\n";
  return text;
}

// Ends a process started by spawn() and waits for it; pid is -1 afterwards.
// One that has not ended 10 s after SIGTERM (a daemon stuck on a server that
// is going away, or a stopped one) is killed, so no teardown hangs.
inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid = -1;
}

// A session dbus-daemon listening on `dir`/bus, allowing everyone to own and
// send to any name, plus `extraPolicy` (more <allow .../> rules). Returns the
// daemon's pid (-1: not started) and sets `address` to the bus address the
// daemon prints once it listens (it creates its socket file before that).
// Waits up to a minute for it: the machine may be loaded.
inline pid_t startSessionBus(const TempDir& dir, const std::string& extraPolicy, std::string& address) {
  const std::string socket = dir.file("bus");
  std::ofstream(dir.file("bus.conf"))
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << socket << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>" << extraPolicy
      << "<allow own=\"*\"/></policy></busconfig>\n";
  int printed[2];
  if (::pipe(printed) != 0) return -1;
  // The write end is inherited (pipe() does not mark it close-on-exec); ours is not.
  ::fcntl(printed[0], F_SETFD, FD_CLOEXEC);
  const pid_t pid = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--print-address=" + std::to_string(printed[1]),
                           "--config-file=" + dir.file("bus.conf")},
                          {});
  ::close(printed[1]);
  std::string line;
  if (pid > 0) {
    pollfd wait{printed[0], POLLIN, 0};
    char buffer[512];
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 60000) > 0) {
      const ssize_t got = ::read(printed[0], buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(printed[0]);
  if (const auto end = line.find('\n'); end != std::string::npos) address = line.substr(0, end);
  return pid;
}

}  // namespace mirava::test
