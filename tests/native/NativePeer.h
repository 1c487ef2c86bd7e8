#pragma once
// A test peer that speaks the native protocol as the iPad app does, over a
// loopback TCP connection or a given socket (a USB tunnel's other end). It is
// blocking and single-threaded: every read waits at most `timeout`, and it
// sends nothing (no ack, no pong) unless the test tells it to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/Wire.h"

namespace mirava::test {

class NativePeer {
 public:
  explicit NativePeer(int fd = -1) : fd_(fd) {}
  ~NativePeer() { close(); }
  NativePeer(const NativePeer&) = delete;
  NativePeer& operator=(const NativePeer&) = delete;

  // host is "127.0.0.1" or "::1"; a source of the same family (127.0.0.x, or
  // an IPv6 address made local, see PrivateNetwork.h) plays a peer of another address.
  bool connect(const std::string& host, std::uint16_t port, const std::string& source = {}) {
    close();
    ended_ = false;
    parser_ = WireParser();
    queued_.clear();
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (!source.empty() && !v6) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    } else if (!source.empty()) {
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      if (::inet_pton(AF_INET6, source.c_str(), &local.sin6_addr) != 1) return false;
      // A prefix routed to lo is local, but bind() takes only assigned addresses without this.
      int any = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_FREEBIND, &any, sizeof any);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &in4->sin_addr);
      length = sizeof(sockaddr_in);
    }
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }

  int fd() const { return fd_; }

  bool send(WireType type, std::string_view payload = {}) { return sendRaw(wireMessage(type, payload)); }
  bool sendRaw(const Bytes& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) return false;
      offset += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool sendDevice(const nlohmann::json& description) { return send(WireType::device, description.dump()); }
  bool sendHello(std::string_view credential = {}) { return send(WireType::hello, credential); }
  // Flow control and state as the app reports them; the test decides when
  // (and whether) each frame is acknowledged and each ping answered.
  bool sendAck() { return send(WireType::ack); }
  bool sendPong() { return send(WireType::pong); }
  bool sendVideoStatus(std::string_view status) { return send(WireType::videoStatus, status); }
  bool sendZoomViewport(const Bytes& payload) { return sendRaw(wireMessage(WireType::zoomViewport, payload)); }

  // The next message of `type`, dropping any others before it.
  std::optional<WireMessage> receiveOf(WireType type,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = receive(left);
      if (!message || message->type == type) return message;
    }
  }

  // The next message, or nothing when none arrives in time or the stream ended.
  std::optional<WireMessage> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (queued_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return std::nullopt;
    }
    auto message = std::move(queued_.front());
    queued_.pop_front();
    return message;
  }

  // True when the other side closes (after any messages still queued are read
  // and dropped) within the time.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      readSome(static_cast<int>(left.count()));
    }
    return true;
  }
  bool ended() const { return ended_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool readSome(int timeoutMs) {
    if (ended_ || fd_ < 0) return false;
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) <= 0) return false;
    std::uint8_t buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    auto messages = parser_.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    if (!messages) {
      ended_ = true;
      return false;
    }
    for (auto& message : *messages) queued_.push_back(std::move(message));
    return true;
  }

  int fd_ = -1;
  WireParser parser_;
  std::deque<WireMessage> queued_;
  bool ended_ = false;
};

}  // namespace mirava::test
