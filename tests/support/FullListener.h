#pragma once
// Local stream sockets for tests: a listener on a path, and one that accepts
// nothing until told, its queue of waiting connections filled, as a server's
// is while it is stopped or busy with others: a connection made now is
// refused at once. Test thread, bar accept(), which any one thread may call.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace mirava::test {

inline sockaddr_un localAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A socket listening on `path` with room for `backlog` waiting connections; -1 on failure.
inline int listenLocal(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = localAddress(path);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd, backlog) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

class FullListener {
 public:
  explicit FullListener(const std::string& path) {
    listener_ = listenLocal(path, 0);
    full_ = listener_ >= 0;
    const sockaddr_un address = localAddress(path);
    while (full_) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        waiting_.push_back(fd);
        continue;
      }
      full_ = errno == EAGAIN && !waiting_.empty();
      ::close(fd);
      break;
    }
  }
  ~FullListener() {
    for (int fd : waiting_) ::close(fd);
    ::close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Whether the queue filled up (what the test needs).
  bool full() const { return full_; }

  // Takes the waiting connections off the queue, then accepts the next one
  // (-1 once close() was called).
  int accept() {
    for (std::size_t i = 0; i < waiting_.size(); ++i) ::close(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  // Wakes an accept() that no client will answer any more.
  void close() { ::shutdown(listener_, SHUT_RDWR); }

 private:
  int listener_ = -1;
  bool full_ = false;
  std::vector<int> waiting_;
};

}  // namespace mirava::test
