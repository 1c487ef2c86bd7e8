#pragma once
// A socket where a bus would listen and that never answers, as a hung bus
// does: `accepting`, it takes every connection and never speaks; otherwise
// it takes none and its queue of waiting connections is full, so that a
// further connect waits (or is refused, when non-blocking). Everything is
// closed with the object. Test thread only.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace mirava::test {

class SilentBus {
 public:
  explicit SilentBus(bool accepting) : path_(dir_.file("bus")) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, path_.c_str(), path_.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener_, 0) != 0) return;
    ready_ = true;
    if (accepting) {
      accepter_ = std::thread([this] {
        while (!stop_) {
          pollfd wait{listener_, POLLIN, 0};
          if (::poll(&wait, 1, 50) == 1) held_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        }
      });
      return;
    }
    // Connections wait to be accepted until the queue is full.
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        break;
      }
      held_.push_back(fd);
    }
  }
  ~SilentBus() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (int fd : held_)
      if (fd >= 0) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + path_; }

 private:
  TempDir dir_;
  std::string path_;
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the accepter's while it runs
  std::thread accepter_;
};

}  // namespace mirava::test
