#include "platform/LocalSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace mirava {

namespace {

// `offset` is where the name starts in sun_path: 1 in the abstract namespace,
// whose names are the bytes given, without a terminating NUL.
int connectUnix(const std::string& name, std::size_t offset, std::chrono::steady_clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || offset + name.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  const socklen_t length =
      offset ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size()) : sizeof address;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    const int error = errno;
    ::close(fd);
    // A full queue gives no readiness to wait on: it is asked again shortly.
    if ((error != EAGAIN && error != EINTR) || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int connectLocalSocket(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  return connectUnix(path, 0, deadline);
}

int connectAbstractSocket(const std::string& name, std::chrono::steady_clock::time_point deadline) {
  return connectUnix(name, 1, deadline);
}

}  // namespace mirava
