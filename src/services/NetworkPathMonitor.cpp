/*
 * Turns netlink dumps of links and routes into a NetworkPath and reports it when it differs from
 * the last one. Two sockets divide the work: one joins the multicast groups and merely signals
 * that something changed, the other carries dump requests and their replies. A notice takes
 * watch() to evaluate(), which fills a fresh RouteTables through dump() and readNetlink() and
 * compares what path() makes of it. Once started, this state is touched on the serial queue, so
 * the destructor ends the watch there before the queue goes away.
 */
#include "services/NetworkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/dispatch/SerialQueue.h"

namespace mirava {

namespace {

template <class T>
bool copyOut(std::string_view bytes, std::size_t at, T& out) {
  // Testing `at` first keeps the subtraction from wrapping. With 10 bytes, offset 8 and a 4-byte
  // T, 2 < 4 gives false and `out` keeps its value.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return true;
}

// Netlink pads to 4 bytes: a length of 5 takes up 8, and 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Calls visit(type, payload) for each attribute in `bytes`; false when one is malformed.
template <class F>
bool forEachAttribute(std::string_view bytes, F&& visit) {
  std::size_t at = 0;
  while (at + sizeof(rtattr) <= bytes.size()) {
    rtattr attribute{};
    copyOut(bytes, at, attribute);
    // A length below the header's would wrap the payload size computed next, and a zero length
    // would never move `at`.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > bytes.size() - at) return false;
    visit(attribute.rta_type & NLA_TYPE_MASK, bytes.substr(at + sizeof(rtattr), attribute.rta_len - sizeof(rtattr)));
    at += align4(attribute.rta_len);
  }
  return true;
}

bool readLink(std::string_view payload, RouteTables& tables) {
  ifinfomsg info{};
  if (!copyOut(payload, 0, info)) return false;
  tables.linkFlags[info.ifi_index] = info.ifi_flags;
  return true;
}

bool readRoute(std::string_view payload, RouteTables& tables) {
  rtmsg route{};
  if (!copyOut(payload, 0, route)) return false;
  // rtm_table is a single byte, so a larger table id comes in RTA_TABLE, which replaces this value
  // when present.
  std::uint32_t table = route.rtm_table;
  std::vector<int> outputs;
  bool wellFormed = forEachAttribute(payload.substr(std::min(payload.size(), align4(sizeof(rtmsg)))),
                                     [&](unsigned type, std::string_view value) {
    std::int32_t index = 0;
    if (type == RTA_TABLE && copyOut(value, 0, table)) return;
    if (type == RTA_OIF && copyOut(value, 0, index)) outputs.push_back(index);
    // A route with several next hops lists them here, each record with its own length and
    // interface. The minimum length in the loop condition makes sure that `at` advances.
    if (type == RTA_MULTIPATH) {
      std::size_t at = 0;
      rtnexthop hop{};
      while (copyOut(value, at, hop) && hop.rtnh_len >= sizeof(rtnexthop)) {
        outputs.push_back(hop.rtnh_ifindex);
        at += align4(hop.rtnh_len);
      }
    }
  });
  if (!wellFormed) return false;
  // A destination prefix length of 0 matches every address of the family. The test waits for the
  // attributes because RTA_TABLE may have changed `table`.
  bool isDefault = route.rtm_dst_len == 0 && route.rtm_type == RTN_UNICAST && table != RT_TABLE_LOCAL &&
                   (route.rtm_family == AF_INET || route.rtm_family == AF_INET6);
  if (isDefault)
    tables.defaultRouteInterfaces.insert(tables.defaultRouteInterfaces.end(), outputs.begin(), outputs.end());
  return true;
}

// ---- sockets -------------------------------------------------------------------

int openNetlink(unsigned groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks for one dump and reads it whole into `tables`.
bool dump(int fd, std::uint16_t type, std::uint32_t sequence, RouteTables& tables) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.rtgen_family = AF_UNSPEC;
  // Whatever is left of an earlier dump that timed out must not mix in.
  char stale[4096];
  while (::recv(fd, stale, sizeof stale, MSG_DONTWAIT) > 0) {
  }
  if (::send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return false;
  std::string buffer(1 << 16, '\0');
  while (true) {
    // A dump may span several datagrams, so reading goes on until NLMSG_DONE. When the receive
    // timeout set in start() expires, recv fails and so does the dump.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto done = readNetlink(std::string_view(buffer.data(), static_cast<std::size_t>(n)), tables);
    if (!done) return false;
    if (*done) return true;
  }
}

}  // namespace

NetworkPath RouteTables::path() const {
  NetworkPath out;
  for (int index : defaultRouteInterfaces) {
    auto link = linkFlags.find(index);
    if (link == linkFlags.end()) continue;
    unsigned flags = link->second;
    if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK)) out.interfaces.push_back(index);
  }
  // Sorting and dropping duplicates lets equal sets compare equal, and an interface with both an
  // IPv4 and an IPv6 default route appears once: {3, 2, 3} becomes {2, 3}.
  std::sort(out.interfaces.begin(), out.interfaces.end());
  out.interfaces.erase(std::unique(out.interfaces.begin(), out.interfaces.end()), out.interfaces.end());
  out.satisfied = !out.interfaces.empty();
  return out;
}

std::optional<bool> readNetlink(std::string_view bytes, RouteTables& tables) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    nlmsghdr header{};
    if (!copyOut(bytes, at, header)) return std::nullopt;
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size() - at) return std::nullopt;
    std::string_view payload = bytes.substr(at + align4(sizeof(nlmsghdr)), header.nlmsg_len - align4(sizeof(nlmsghdr)));
    switch (header.nlmsg_type) {
      case NLMSG_DONE:
        return true;
      case NLMSG_ERROR:
        return std::nullopt;
      case RTM_NEWLINK:
        if (!readLink(payload, tables)) return std::nullopt;
        break;
      case RTM_NEWROUTE:
        if (!readRoute(payload, tables)) return std::nullopt;
        break;
      default:
        break;
    }
    at += align4(header.nlmsg_len);
  }
  return false;
}

struct NetworkPathMonitor::Impl {
  explicit Impl(asio::io_context& context) : events(std::make_unique<asio::posix::stream_descriptor>(context)) {}
  std::unique_ptr<asio::posix::stream_descriptor> events;  // released on the queue, before it stops
  int queryFd = -1;
  std::uint32_t sequence = 0;
  std::function<void(const NetworkPath&)> onPath;
  std::optional<NetworkPath> last;
  std::string buffer = std::string(1 << 16, '\0');
  bool stopped = false;

  ~Impl() {
    if (queryFd >= 0) ::close(queryFd);
  }

  void evaluate() {
    RouteTables tables;
    // A failed dump leaves `last` alone and calls nobody, so the previous path stands until a
    // later notice. `last` starts empty, so the first successful reading is reported even when it
    // is unsatisfied.
    if (!dump(queryFd, RTM_GETLINK, ++sequence, tables) || !dump(queryFd, RTM_GETROUTE, ++sequence, tables)) return;
    NetworkPath path = tables.path();
    if (last && *last == path) return;
    last = path;
    if (onPath) onPath(path);
  }

  // Waits for the next change notice; any notice (or an overflow of them)
  // means the tables are read again.
  static void watch(const std::shared_ptr<Impl>& impl) {
    // The handler holds a shared_ptr, so Impl outlives a pending read. no_buffer_space means the
    // kernel dropped notices, which the full reread makes up for; other errors end the watch,
    // since no new read is armed.
    impl->events->async_read_some(asio::buffer(impl->buffer), [impl](const asio::error_code& error, std::size_t) {
      if (impl->stopped) return;
      if (error && error != asio::error::no_buffer_space) return;
      // Drain what else is queued so that one burst of changes reads the tables once.
      while (::recv(impl->events->native_handle(), impl->buffer.data(), impl->buffer.size(), MSG_DONTWAIT) > 0) {
      }
      impl->evaluate();
      watch(impl);
    });
  }
};

NetworkPathMonitor::NetworkPathMonitor(std::string label) : queue_(std::make_unique<SerialQueue>(std::move(label))) {}

NetworkPathMonitor::~NetworkPathMonitor() {
  if (impl_) {
    // sync keeps this from overlapping a running handler. The reset cancels the pending read,
    // whose handler sees `stopped` and returns before it touches `events`.
    queue_->sync([impl = impl_] {
      impl->stopped = true;
      impl->events.reset();
    });
  }
  queue_.reset();
}

bool NetworkPathMonitor::start(std::function<void(const NetworkPath&)> onPath) {
  if (impl_) return false;
  int events = openNetlink(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  // Joins no groups, so change notices do not mix with the dump replies on this socket.
  int query = openNetlink(0);
  if (events < 0 || query < 0) {
    if (events >= 0) ::close(events);
    if (query >= 0) ::close(query);
    return false;
  }
  timeval limit{2, 0};  // a kernel that does not answer a dump must not stall the queue
  ::setsockopt(query, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  impl_ = std::make_shared<Impl>(queue_->context());
  impl_->events->assign(events);
  impl_->queryFd = query;
  impl_->onPath = std::move(onPath);
  queue_->async([impl = impl_] {
    impl->evaluate();
    Impl::watch(impl);
  });
  return true;
}

}  // namespace mirava
