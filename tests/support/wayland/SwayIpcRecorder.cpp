/*
 * Stands between sway's IPC clients and sway, passing bytes both ways and keeping the payload of
 * each command a client sends. One thread runs poll() over the listening socket and a pair of
 * connections for each client. It adds to commands_ under lock_, and commands() copies the list
 * under the same lock. The destructor wakes the thread through an eventfd and joins it before
 * closing the descriptors it polls.
 */
#include "support/wayland/SwayIpcRecorder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace mirava::test {

namespace {

bool address(const std::string& path, sockaddr_un& out) {
  out = {};
  out.sun_family = AF_UNIX;
  // Leaves room for the ending zero, which the cleared struct supplies: on Linux, with 108 bytes,
  // a path may have up to 107 characters.
  if (path.size() >= sizeof out.sun_path) return false;
  std::memcpy(out.sun_path, path.data(), path.size());
  return true;
}

// One client and its connection to sway, with what the client sent not yet read as whole messages.
struct Pair {
  int client = -1;
  int sway = -1;
  // A message may arrive in pieces, so an unfinished one stays here until later reads complete it.
  std::string sent;
};

// Moves what one recv() gives; false once either side has closed or failed. The bytes are kept
// before they are forwarded, so a command is recorded even if sway no longer takes it.
bool pass(int from, int to, std::string* keep) {
  char buffer[65536];
  const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  if (keep) keep->append(buffer, static_cast<std::size_t>(n));
  for (ssize_t at = 0; at < n;) {
    // send() may take only part, hence the loop. Without MSG_NOSIGNAL a closed peer would raise
    // SIGPIPE, which by default ends the test process.
    const ssize_t w = ::send(to, buffer + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
    if (w <= 0) return false;
    at += w;
  }
  return true;
}

}  // namespace

SwayIpcRecorder::SwayIpcRecorder(std::string path, std::string sway)
    : path_(std::move(path)), sway_(std::move(sway)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  sockaddr_un where{};
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!address(path_, where) || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener_, 8) != 0) {
    ::close(listener_);
    // Without a listener no thread is started; the destructor copes with both.
    listener_ = -1;
    return;
  }
  // The socket already listens, so a client may connect as soon as the constructor returns and
  // waits in the backlog until run() accepts it.
  thread_ = std::thread([this] { run(); });
}

SwayIpcRecorder::~SwayIpcRecorder() {
  const std::uint64_t one = 1;
  // run() does not read the eventfd, so it stays readable and ends the loop even if the thread was
  // not in poll() at this moment.
  [[maybe_unused]] auto told = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  ::close(wake_);
  ::unlink(path_.c_str());
}

std::vector<std::string> SwayIpcRecorder::commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

void SwayIpcRecorder::run() {
  std::vector<Pair> pairs;
  for (;;) {
    // Rebuilt each round: entry 0 is the wake-up, 1 the listener, and pair i has 2 + 2i for the
    // client and 3 + 2i for sway, so pair 1 uses 4 and 5.
    std::vector<pollfd> fds = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.sway, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    // A pair accepted now has no entries in this round's fds.
    const std::size_t polled = pairs.size();
    if (fds[1].revents & POLLIN) {
      Pair p;
      p.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      p.sway = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un where{};
      // A client is kept only if sway can be reached for it; otherwise both ends are closed and
      // the client sees its connection end.
      if (p.client >= 0 && address(sway_, where) &&
          ::connect(p.sway, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
        pairs.push_back(p);
      } else {
        ::close(p.client);
        ::close(p.sway);
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      Pair& p = pairs[i];
      bool open = true;
      // Any event counts, hang-ups and errors too, since the recv() in pass() then reports the
      // end.
      if (fds[2 + 2 * i].revents) open = pass(p.client, p.sway, &p.sent);
      if (open && fds[3 + 2 * i].revents) open = pass(p.sway, p.client, nullptr);
      // Whole messages: "i3-ipc", length, type, payload; commands are type 0.
      while (p.sent.size() >= 14) {
        std::uint32_t length = 0, type = 0;
        // The header is 6 + 4 + 4 = 14 bytes; memcpy because the fields may lie unaligned in the
        // string.
        std::memcpy(&length, p.sent.data() + 6, 4);
        std::memcpy(&type, p.sent.data() + 10, 4);
        // A payload of 10 bytes makes a message of 24; with only 20 there, the rest is awaited.
        // Several messages from one read are all taken in turn.
        if (p.sent.size() < 14 + std::size_t{length}) break;
        if (type == 0) {
          std::lock_guard<std::mutex> guard(lock_);
          commands_.push_back(p.sent.substr(14, length));
        }
        p.sent.erase(0, 14 + std::size_t{length});
      }
      // Closing comes after the parsing, so a client's last command is recorded even when it hangs
      // up at once.
      if (!open) {
        ::close(p.client);
        ::close(p.sway);
        p.client = p.sway = -1;
      }
    }
    // Closed pairs go after the loop, so that each pair kept its poll entries while read.
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
  }
  for (auto& p : pairs) {
    ::close(p.client);
    ::close(p.sway);
  }
}

}  // namespace mirava::test
