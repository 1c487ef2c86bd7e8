#pragma once
// Watches the kernel's routing state through netlink route sockets; all work
// runs on the monitor's serial queue ("Mirava.updater.path"). The path is
// satisfied while an interface other than loopback is up and running and
// carries a default route (IPv4 or IPv6). onPath runs on that queue once just
// after start() and again whenever the path (its status or its interfaces)
// changes.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirava {

class SerialQueue;

struct NetworkPath {
  bool satisfied = false;
  std::vector<int> interfaces;  // indexes of the usable interfaces with a default route, ascending
  bool operator==(const NetworkPath&) const = default;
};

// What a netlink dump says about links and routes.
struct RouteTables {
  std::map<int, unsigned> linkFlags;       // interface index to IFF_* flags
  std::vector<int> defaultRouteInterfaces;  // output interfaces of unicast default routes
  // The path these tables give.
  NetworkPath path() const;
};

// Reads the netlink messages in `bytes` (RTM_NEWLINK, RTM_NEWROUTE, NLMSG_DONE,
// NLMSG_ERROR) into `tables`. Nothing for malformed messages or an error
// message; otherwise whether the dump is complete (NLMSG_DONE was seen).
std::optional<bool> readNetlink(std::string_view bytes, RouteTables& tables);

class NetworkPathMonitor {
 public:
  explicit NetworkPathMonitor(std::string label = "Mirava.updater.path");
  ~NetworkPathMonitor();
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  // Opens the sockets in the calling thread (so in its network namespace) and
  // starts watching; false when netlink is unavailable. Call once.
  bool start(std::function<void(const NetworkPath&)> onPath);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace mirava
