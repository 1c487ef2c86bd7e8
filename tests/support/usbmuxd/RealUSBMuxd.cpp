/*
 * Launches usbmuxd as a child process and polls its socket until a connection succeeds. start()
 * forks, sends the child's output to a log file and leaves the pid for the destructor, which ends
 * and reaps the child. log() reads that file back, for instance after start() returned false.
 */
#include "support/usbmuxd/RealUSBMuxd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace mirava::test {

std::string RealUSBMuxd::missingRequirement() {
  if (std::system("command -v usbmuxd >/dev/null 2>&1") != 0) return "usbmuxd is not installed";
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0) return "cannot create a private mount namespace";
  return {};
}

bool RealUSBMuxd::start() {
  // unshare and sh both exec their successor, so pid_ ends up being the daemon itself and the
  // destructor's signals reach it.
  std::string script = "mount --bind '" + dir_.path() + "' /run && exec usbmuxd -f -v -U root";
  std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c", script};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::string logPath = dir_.file("usbmuxd.log");
  int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  // 250 tries with 20 ms between them give the daemon about 5 seconds.
  for (int i = 0; i < 250; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (ok) return true;
    // A child that has already exited is reaped here; -1 then keeps the destructor from signalling
    // a pid the system may have reused.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string RealUSBMuxd::log() const {
  std::ifstream in(dir_.file("usbmuxd.log"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

RealUSBMuxd::~RealUSBMuxd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int waited = 0;
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_ && waited++ < 300) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exceeds 300 only when the loop gave up, after about 3 seconds; a child reaped on the last
    // poll leaves exactly 300.
    if (waited > 300) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The daemon leaves its socket and pid file behind.
  ::unlink(socketPath().c_str());
  ::unlink(dir_.file("usbmuxd.pid").c_str());
}

}  // namespace mirava::test
