/*
 * Finds out whether a D-Bus daemon really responds, not just whether its socket takes connections.
 * askBus parses the address, tries its endpoints in order and hands the first connected socket to
 * login, which sends the start of an authentication and waits for a line in return. One deadline
 * covers the connection attempts and the login together. The waited flag remembers attempts that
 * ran out of time, so that a stuck bus is told apart from an absent one.
 */
#include "platform/BusProbe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/BusAddress.h"
#include "platform/LocalSocket.h"

namespace mirava {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Clamped at 0 because a negative timeout would make poll wait without end; with 0 it just checks
// the present state.
int millisecondsUntil(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A non-blocking socket connected to host:port, or -1 (`waited`: the
// connection was still pending at the deadline).
int connectTcp(const BusEndpoint& endpoint, Deadline deadline, bool& waited) {
  // The zeroed family admits both IPv4 and IPv6 results.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint.name.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* each = found; each && fd < 0; each = each->ai_next) {
    fd = ::socket(each->ai_family, each->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, each->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, each->ai_addr, each->ai_addrlen) == 0) break;
    pollfd wait{fd, POLLOUT, 0};
    // Has to read errno before another call can change it. 0 stands for a connection still under
    // way; another error skips the wait below.
    int error = errno == EINPROGRESS ? 0 : errno;
    socklen_t size = sizeof error;
    // A socket also becomes writable when its connection fails, so SO_ERROR has to confirm
    // success.
    if (error == 0 && ::poll(&wait, 1, millisecondsUntil(deadline)) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
      break;
    // A refused connection has put its code in error by now, so 0 means that the wait ended
    // without a result.
    if (error == 0) waited = true;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// What the daemon says to the opening of a login on `fd`.
BusAnswer login(int fd, Deadline deadline) {
  // D-Bus authentication opens with a single NUL byte. The user id follows as the hex codes of its
  // decimal digits: 1000 is sent as 31303030.
  std::string hello(1, '\0');
  hello += "AUTH EXTERNAL ";
  for (char digit : std::to_string(::getuid())) {
    static constexpr char hex[] = "0123456789abcdef";
    hello += hex[static_cast<unsigned char>(digit) >> 4];
    hello += hex[static_cast<unsigned char>(digit) & 0xf];
  }
  hello += "\r\n";
  // A view into hello, which must not change from here on.
  std::string_view left = hello;
  std::string reply;
  while (true) {
    // Waits to write until the greeting is fully sent, and to read after that.
    pollfd wait{fd, static_cast<short>(left.empty() ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&wait, 1, millisecondsUntil(deadline));
    // An interrupted wait starts again with the time that is left, so signals do not extend the
    // deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return BusAnswer::silent;
    if (!left.empty()) {
      // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end
      // the process. A partial send just shortens what is left.
      const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (sent <= 0) return BusAnswer::absent;
      left.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero bytes means that the other side closed the connection before completing a line.
    if (got <= 0) return BusAnswer::absent;
    // Any line at all (OK, or REJECTED with the mechanisms it takes) is the daemon at work.
    reply.append(buffer, static_cast<std::size_t>(got));
    // The reply is collected across reads, as a line may arrive in pieces.
    if (reply.find('\n') != std::string::npos) return BusAnswer::answers;
  }
}

}  // namespace

// The limit is in seconds and is shared by all endpoints, not granted to each.
BusAnswer askBus(const std::string& text, double limit) {
  const auto address = BusAddress::parse(text);
  if (!address || address->endpoints.empty()) return BusAnswer::unknown;
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(limit));
  // As libdbus does, the first endpoint that takes the connection is the bus.
  bool waited = false;
  for (const BusEndpoint& endpoint : address->endpoints) {
    int fd = -1;
    switch (endpoint.kind) {
      case BusEndpoint::Kind::path: fd = connectLocalSocket(endpoint.name, deadline); break;
      case BusEndpoint::Kind::abstract: fd = connectAbstractSocket(endpoint.name, deadline); break;
      case BusEndpoint::Kind::tcp: fd = connectTcp(endpoint, deadline, waited); break;
    }
    // A local socket refused only once the deadline passed had its queue full all along.
    if (fd < 0 && endpoint.kind != BusEndpoint::Kind::tcp && millisecondsUntil(deadline) == 0) waited = true;
    if (fd < 0) continue;
    const BusAnswer answer = login(fd, deadline);
    ::close(fd);
    // The first connection decides, even when its login fails or stays silent; later endpoints are
    // not tried.
    return answer;
  }
  // A timeout outranks the others flag: something may be listening there, so the answer is silent
  // and not unknown.
  if (waited) return BusAnswer::silent;
  return address->others ? BusAnswer::unknown : BusAnswer::absent;
}

// Gives a phrase that follows a subject, such as "the bus". The strings are literals, so the
// caller frees nothing.
const char* toString(BusAnswer answer) {
  switch (answer) {
    case BusAnswer::answers: return "answers";
    case BusAnswer::silent: return "does not answer";
    case BusAnswer::absent: return "cannot be reached";
    case BusAnswer::unknown: return "is reached only through libdbus";
  }
  return "";
}

}  // namespace mirava
