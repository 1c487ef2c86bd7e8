#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/Trace.h"
#include "platform/defaults/UserDefaults.h"

namespace mirava {

namespace {

constexpr char showRequest[] = "show\n";
constexpr char shownReply[] = "shown\n";
constexpr auto answerWait = std::chrono::seconds(5);

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` (and what is missing above it) and makes sure it is ours and
// closed to everybody else.
bool makePrivateFolder(const std::string& dir) {
  if (!isDirectory(dir)) {
    std::string parent = parentOf(dir);
    if (parent != dir && !isDirectory(parent) && !makePrivateFolder(parent)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

// $XDG_RUNTIME_DIR/mirava, else the folder of the settings file.
std::string lockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && isDirectory(runtime)) return std::string(runtime) + "/mirava";
  return parentOf(FileDefaults::defaultPath());
}

bool socketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the peer sent up to a newline, within `waitMs`.
std::string readLine(int fd, int waitMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (line.size() < 32 && line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

}  // namespace

std::string SingleInstance::displayKey(const std::string& display) {
  auto colon = display.find_last_of(':');
  if (display.empty() || colon == std::string::npos) return "none";
  std::string host = display.substr(0, colon);
  if (host == "unix") host.clear();
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  std::string key = host.empty() ? number : host + "-" + number;
  for (char& c : key) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!plain) c = '_';
  }
  return key.empty() ? "none" : key;
}

SingleInstance::SingleInstance(const std::string& display) {
  std::string folder = lockFolder();
  if (!makePrivateFolder(folder)) {
    trace("Mirava: no instance lock could be made in " + folder + "; running without one");
    return;
  }
  std::string base = folder + "/instance-" + displayKey(display);
  lockPath_ = base + ".lock";
  socketPath_ = base + ".sock";
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    trace("Mirava: the instance lock " + lockPath_ + " cannot be opened: " + std::strerror(errno));
    lockPath_.clear();
    return;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
    claim_ = Claim::first;
    // The holder's pid, for whoever looks; the lock itself is what counts.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lockFd_, 0) == 0 && ::pwrite(lockFd_, pid.data(), pid.size(), 0) < 0) pid.clear();
  } else if (errno == EWOULDBLOCK) {
    claim_ = Claim::alreadyRunning;
  } else {
    trace("Mirava: the instance lock " + lockPath_ + " cannot be taken: " + std::strerror(errno));
  }
}

SingleInstance::~SingleInstance() {
  stopListening();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::stopListening() {
  if (listener_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof(one));
    listener_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
    listenFd_ = -1;
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  onShow_ = nullptr;
}

bool SingleInstance::listen(std::function<void()> onShow) {
  sockaddr_un address;
  if (claim_ != Claim::first || listenFd_ >= 0 || !socketAddress(socketPath_, address)) return false;
  // Only the lock holder reaches this: whatever lies at the socket's name is a dead holder's.
  ::unlink(socketPath_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return false;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(fd);
    ::unlink(socketPath_.c_str());
    return false;
  }
  listenFd_ = fd;
  onShow_ = std::move(onShow);
  listener_ = std::thread([this] { serve(); });
  return true;
}

void SingleInstance::serve() {
  for (;;) {
    pollfd ready[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents) return;
    int peer = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    bool sameUser = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                    credentials.uid == ::geteuid();
    if (sameUser && readLine(peer, 1000) == showRequest) {
      trace("Mirava: another launch asked for the window");
      if (onShow_) onShow_();
      writeAll(peer, shownReply);
    }
    ::close(peer);
  }
}

bool SingleInstance::askToShow() const {
  sockaddr_un address;
  if (claim_ != Claim::alreadyRunning || !socketAddress(socketPath_, address)) return false;
  // The holder may still be starting: its socket comes a moment after its lock.
  auto deadline = std::chrono::steady_clock::now() + answerWait;
  do {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      bool answered = writeAll(fd, showRequest) && readLine(fd, static_cast<int>(std::max<long>(left.count(), 1000))) ==
                                                        shownReply;
      ::close(fd);
      return answered;
    }
    ::close(fd);
    ::usleep(50'000);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace mirava
