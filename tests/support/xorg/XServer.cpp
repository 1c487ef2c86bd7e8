#include "support/xorg/XServer.h"

#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace mirava::test {

namespace {

std::string locate(const char* program) {
  for (const char* dir : {"/usr/lib/xorg/", "/usr/bin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Reads the display number the server writes once it accepts connections.
int readDisplayNumber(int fd, pid_t pid, std::chrono::seconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[32];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.find('\n') != std::string::npos) return std::atoi(text.c_str());
    }
    if (hasEnded(pid)) return -1;  // reaped by the caller
  }
  return -1;
}

// The display's lock file holds its server's pid as text.
std::string lockPath(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }
std::string socketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

pid_t lockHolder(int number) {
  char text[32] = {};
  int fd = open(lockPath(number).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  return got > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : -1;
}

// Device, inode and change time of the display's socket, which tell one
// server's socket from a newer one's: a socket made after the old one was
// removed may get its inode number again, never its change time too.
std::optional<XServer::SocketIdentity> socketIdentity(int number) {
  struct stat info {};
  if (lstat(socketPath(number).c_str(), &info) != 0) return std::nullopt;
  return XServer::SocketIdentity{info.st_dev, info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

}  // namespace

std::unique_ptr<XServer> XServer::start(Kind kind, std::string* why) {
  // Two servers starting at once may pick the same number (more so where a
  // test elsewhere removed a lock file that was not its own): the one that
  // loses exits, and another attempt picks another number.
  for (int attempt = 1;; ++attempt) {
    bool lost = false;
    auto server = startOnce(kind, why, lost);
    if (server || !lost || attempt == 3) return server;
  }
}

std::unique_ptr<XServer> XServer::startOnce(Kind kind, std::string* why, bool& lost) {
  auto fail = [why](std::string text) -> std::unique_ptr<XServer> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  std::string program = locate(kind == Kind::dummy ? "Xorg" : "Xvfb");
  if (program.empty()) return fail(kind == Kind::dummy ? "Xorg is not installed" : "Xvfb is not installed");
  auto dir = std::make_unique<TempDir>();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe failed");

  std::vector<std::string> args{program};
  if (kind == Kind::dummy) {
    args.insert(args.end(), {"-config", MIRAVA_XORG_CONFIG, "-configdir", dir->path(), "-logfile", dir->file("xorg.log"),
                             "-noreset", "-nolisten", "tcp", "-novtswitch", "-keeptty"});
  } else {
    args.insert(args.end(), {"-screen", "0", "1440x900x24", "-nolisten", "tcp", "-noreset"});
  }
  args.insert(args.end(), {"-displayfd", std::to_string(pipeFds[1])});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string logPath = dir->file("server.out");

  pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // The write end must survive exec; everything else stays closed.
    fcntl(pipeFds[1], F_SETFD, 0);
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    setpgid(0, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  int number = readDisplayNumber(pipeFds[0], pid, std::chrono::seconds(20));
  close(pipeFds[0]);
  if (number < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    lost = true;
    return fail("the X server did not start; see its output in " + logPath);
  }
  auto server = std::unique_ptr<XServer>(new XServer(kind, pid, number, std::move(dir)));
  server->socket_ = socketIdentity(number);
  return server;
}

XServer::XServer(Kind kind, pid_t pid, int number, std::unique_ptr<TempDir> dir)
    : kind_(kind), pid_(pid), number_(number), name_(":" + std::to_string(number)), dir_(std::move(dir)) {}

XServer::~XServer() { stop(); }

void XServer::stop() {
  if (pid_ <= 0) return;
  const pid_t ended = pid_;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  // A server killed hard leaves these behind; by now a newer server may have
  // taken the same number, so only what is still ours goes.
  if (lockHolder(number_) == ended) unlink(lockPath(number_).c_str());
  if (socket_ && socketIdentity(number_) == socket_) unlink(socketPath(number_).c_str());
}

}  // namespace mirava::test
