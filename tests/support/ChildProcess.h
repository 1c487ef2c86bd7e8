#pragma once
// Helper processes a test starts and stops itself (daemons, servers): spawn
// with the test's environment plus overrides, stop with SIGTERM and reap, and
// a private session dbus-daemon listening in a directory of the test's own.
// Called from the test's main thread; the caller owns every pid it gets.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Starts args[0] (looked up in PATH); -1 when it cannot be started. Standard
// input is `stdinFd` (/dev/null when negative), standard output /dev/null and
// standard error too unless MIRAVA_TEST_DEBUG is set.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int stdinFd = -1) {
  SpawnVectors vectors(args, extraEnv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!std::getenv("MIRAVA_TEST_DEBUG")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, vectors.argv()[0], &actions, nullptr, vectors.argv(), vectors.envp()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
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
