#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Trace.h"
#include "platform/defaults/UserDefaults.h"

namespace mirava {

namespace {

constexpr char showRequest[] = "show";
constexpr char shownReply[] = "shown";
constexpr char attentionReply[] = "attention";
constexpr char elsewhereReply[] = "elsewhere ";
constexpr auto answerWait = std::chrono::seconds(5);
// How long one asking launch may take to say what it wants, and how many may
// be half-way at once: a silent asker costs a slot, never another's time.
constexpr auto askWait = std::chrono::seconds(1);
constexpr std::size_t maxAskers = 16;
constexpr std::size_t maxLine = 512;
// A Wayland activation token, as a launcher hands it over, is short and plain.
constexpr std::size_t maxToken = 200;

// The token when it is plain printable ASCII without spaces; else none.
std::string plainToken(const std::string& token) {
  if (token.size() > maxToken) return {};
  for (char c : token)
    if (c <= ' ' || c > '~') return {};
  return token;
}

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

// $XDG_RUNTIME_DIR/mirava where the variable names a folder, then the folder of the settings file.
std::vector<std::string> lockFolders() {
  std::vector<std::string> folders;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') folders.push_back(std::string(runtime) + "/mirava");
  folders.push_back(parentOf(FileDefaults::defaultPath()));
  return folders;
}

// A display name as it may travel on the channel and be shown: printable
// ASCII, capped; anything else cannot be a display name.
std::string plainDisplay(const std::string& display) {
  std::string out;
  for (char c : display.substr(0, 200)) out.push_back(c > ' ' && c < 0x7F ? c : '?');
  return out;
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
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the peer sent up to a newline (without it), within `waitMs`; empty when none came.
std::string readLine(int fd, int waitMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (line.size() < maxLine && line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[64];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  auto end = line.find('\n');
  return end == std::string::npos ? std::string() : line.substr(0, end);
}

bool sameUser(int peer) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  return ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid();
}

// An asking launch that has not yet said all it wants.
struct Asker {
  int fd = -1;
  std::string received;
  std::chrono::steady_clock::time_point deadline;
};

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

SingleInstance::SingleInstance(const std::string& display) : display_(plainDisplay(display)), folders_(lockFolders()) {
  // The lock is taken in every folder that can hold it, not just the first:
  // a launch that cannot use the runtime folder (or can use only it) still
  // meets a copy that started with the other view of the environment.
  std::string skipped;
  std::vector<std::string> held;
  for (const std::string& folder : folders_) {
    std::string why;
    int fd = -1;
    if (!makePrivateFolder(folder)) {
      why = "it cannot be made ours and private";
    } else if ((fd = ::open((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) <
               0) {
      why = std::strerror(errno);
    } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lockFds_.push_back(fd);
      held.push_back(folder);
      continue;
    } else if (errno == EWOULDBLOCK) {
      ::close(fd);
      claim_ = Claim::alreadyRunning;
      lockPath_ = folder + "/instance.lock";
      socketPath_ = folder + "/instance.sock";
      break;
    } else {
      why = std::strerror(errno);
    }
    if (fd >= 0) ::close(fd);
    skipped += (skipped.empty() ? "" : "; ") + folder + " (" + why + ")";
  }
  if (claim_ == Claim::alreadyRunning) {
    for (int fd : lockFds_) ::close(fd);
    lockFds_.clear();
    return;
  }
  if (held.empty()) return;
  claim_ = Claim::first;
  lockPath_ = held.front() + "/instance.lock";
  for (const std::string& folder : held) socketPaths_.push_back(folder + "/instance.sock");
  socketPath_ = socketPaths_.front();
  if (!skipped.empty()) trace("Mirava: the instance lock could not be kept in " + skipped + "; it is in " + held.front());
  // The holder's pid and display, for whoever looks; the lock itself is what counts.
  std::string holder = std::to_string(::getpid()) + "\n" + display_ + "\n";
  for (int fd : lockFds_) {
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, holder.data(), holder.size(), 0) < 0) holder.clear();
  }
}

SingleInstance::~SingleInstance() {
  stopListening();
  for (int fd : lockFds_) ::close(fd);
}

void SingleInstance::stopListening() {
  if (listener_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof(one));
    listener_.join();
  }
  for (std::size_t i = 0; i < listenFds_.size(); ++i) {
    ::close(listenFds_[i]);
    ::unlink(socketPaths_[i].c_str());
  }
  listenFds_.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  onShow_ = nullptr;
}

namespace {

// A listening socket at `path`, whatever lay there before; -1 when none can be made.
int listenAt(const std::string& path) {
  sockaddr_un address;
  if (!socketAddress(path, address)) return -1;
  // Only the lock holder reaches this: whatever lies at the socket's name is a dead holder's.
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

bool SingleInstance::listen(std::function<Showing(const std::string& activationToken)> onShow) {
  if (claim_ != Claim::first || !listenFds_.empty()) return false;
  // One socket beside each lock held, so that a launch finds the copy where it found the lock taken.
  for (const std::string& path : socketPaths_) {
    int fd = listenAt(path);
    if (fd < 0 && listenFds_.empty()) return false;
    if (fd < 0) {
      socketPaths_.resize(listenFds_.size());
      break;
    }
    listenFds_.push_back(fd);
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    stopListening();
    return false;
  }
  onShow_ = std::move(onShow);
  listener_ = std::thread([this] { serve(); });
  return true;
}

// One poll over the listening socket and every asker still talking, so that
// each is answered as soon as its line is in, whatever the others do.
void SingleInstance::serve() {
  using Clock = std::chrono::steady_clock;
  std::vector<Asker> askers;
  auto answer = [this](const std::string& request) -> std::string {
    // The launch's activation token, where it has one, follows a tab.
    const auto tab = request.find('\t');
    const std::string line = request.substr(0, tab);
    const std::string token = tab == std::string::npos ? std::string() : plainToken(request.substr(tab + 1));
    // A bare "show" comes from a launch that names no display: it is taken for this one.
    bool bare = line == showRequest;
    if (!bare && line.rfind(std::string(showRequest) + " ", 0) != 0) return {};
    if (!bare && displayKey(line.substr(sizeof(showRequest))) != displayKey(display_))
      return elsewhereReply + display_ + "\n";
    trace("Mirava: another launch asked for the window");
    const Showing showing = onShow_ ? onShow_(token) : Showing::raised;
    return std::string(showing == Showing::attention ? attentionReply : shownReply) + "\n";
  };
  for (;;) {
    std::vector<pollfd> ready{{wakeFd_, POLLIN, 0}};
    for (int fd : listenFds_) ready.push_back({fd, POLLIN, 0});
    const std::size_t firstAsker = ready.size();
    int timeout = -1;
    auto now = Clock::now();
    for (const Asker& asker : askers) {
      ready.push_back({asker.fd, POLLIN, 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(asker.deadline - now).count() + 1;
      int wait = static_cast<int>(std::clamp<long>(left, 0, 1000));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (::poll(ready.data(), ready.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[0].revents) break;
    now = Clock::now();
    for (std::size_t i = askers.size(); i-- > 0;) {
      Asker& asker = askers[i];
      bool done = now >= asker.deadline;
      if (ready[firstAsker + i].revents) {
        char buffer[128];
        ssize_t n = ::recv(asker.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) asker.received.append(buffer, static_cast<std::size_t>(n));
        auto end = asker.received.find('\n');
        if (end != std::string::npos) {
          writeAll(asker.fd, answer(asker.received.substr(0, end)));
          done = true;
        }
        done = done || asker.received.size() > maxLine || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (done) {
        ::close(asker.fd);
        askers.erase(askers.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    for (std::size_t l = 0; l < listenFds_.size(); ++l) {
      if (!(ready[1 + l].revents & POLLIN)) continue;
      int peer = ::accept4(listenFds_[l], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (peer >= 0 && !sameUser(peer)) {
        ::close(peer);
      } else if (peer >= 0) {
        // Room for the newest asker: the one that has waited longest without a word goes.
        if (askers.size() >= maxAskers) {
          ::close(askers.front().fd);
          askers.erase(askers.begin());
        }
        askers.push_back({peer, {}, now + askWait});
      }
    }
  }
  for (const Asker& asker : askers) ::close(asker.fd);
}

SingleInstance::Answer SingleInstance::askToShow(const std::string& activationToken) const {
  sockaddr_un address;
  if (claim_ != Claim::alreadyRunning || !socketAddress(socketPath_, address)) return {};
  // The holder may still be starting: its socket comes a moment after its lock.
  auto deadline = std::chrono::steady_clock::now() + answerWait;
  do {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // A holder that stopped accepting must not hold this launch in connect().
    timeval limit{static_cast<time_t>(std::max<long>(left.count(), 1000) / 1000000),
                  static_cast<suseconds_t>(std::max<long>(left.count(), 1000) % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      const std::string token = plainToken(activationToken);
      std::string request = std::string(showRequest) + " " + display_ + (token.empty() ? "" : "\t" + token) + "\n";
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string reply = writeAll(fd, request) ? readLine(fd, static_cast<int>(std::max<long>(wait.count(), 1000))) : "";
      ::close(fd);
      if (reply == shownReply) return {Answer::Kind::shown, display_};
      if (reply == attentionReply) return {Answer::Kind::attention, display_};
      if (reply.rfind(elsewhereReply, 0) == 0 && reply.size() > sizeof(elsewhereReply) - 1)
        return {Answer::Kind::otherDisplay, plainDisplay(reply.substr(sizeof(elsewhereReply) - 1))};
      return {};
    }
    ::close(fd);
    ::usleep(50'000);
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

}  // namespace mirava
