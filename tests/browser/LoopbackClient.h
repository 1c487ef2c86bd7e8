#pragma once
// A blocking TCP client on 127.0.0.1 for talking to the viewer's server the
// way a browser does: raw bytes out, everything until the close back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirava::test {

class LoopbackClient {
 public:
  // Connects at once; port 0 only makes the socket, for connectTo() later.
  explicit LoopbackClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (port != 0) connectTo(port);
  }
  bool connectTo(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // Sends from another loopback address (127.0.0.x); call before connectTo().
  bool bindTo(const char* source) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    return ::inet_pton(AF_INET, source, &address.sin_addr) == 1 &&
           ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~LoopbackClient() { close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void finishSending() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Everything the server sends until it closes; none when it is still open
  // after `timeout` seconds. A reset counts as a close.
  std::optional<std::string> readUntilClosed(double timeout = 10.0) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
      if (count > 0) {
        received.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      return received;
    }
  }

  // At least `count` bytes of what the server sends (then stops reading);
  // fewer when it closes or `timeout` seconds pass first.
  std::string readAtLeast(std::size_t count, double timeout = 10.0) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (received.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
    return received;
  }

  // True when the server has not closed the connection within `seconds`.
  bool staysOpen(double seconds) { return !readUntilClosed(seconds).has_value(); }

 private:
  int fd_ = -1;
};

// One request on a fresh connection: the whole reply, or none when the
// server kept the connection open past the timeout.
inline std::optional<std::string> fetch(std::uint16_t port, std::string_view request, double timeout = 10.0) {
  LoopbackClient client(port);
  if (!client.connected() || !client.send(request)) return std::nullopt;
  return client.readUntilClosed(timeout);
}

}  // namespace mirava::test
