#pragma once
// Starts a private D-Bus system bus (its own configuration and socket in a
// temporary directory) and, on request, avahi-daemon inside a new network
// namespace that has only `lo` (multicast on) and a private /run, so mDNS
// never leaves this process's sandbox. While the object lives,
// DBUS_SYSTEM_BUS_ADDRESS points at that bus. Everything it started is
// stopped, and its files removed, when it goes away. Test thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/TempDir.h"

namespace mirava::test {

struct BrowsedService {
  std::string interface;
  std::string protocol;
  std::string name;
  std::string type;
  std::string host;
  std::string address;
  int port = 0;
  std::vector<std::string> txt;  // "key=value" as avahi-browse prints them

  std::optional<std::string> txtValue(const std::string& key) const;
};

class AvahiDaemon {
 public:
  AvahiDaemon();
  ~AvahiDaemon();
  AvahiDaemon(const AvahiDaemon&) = delete;
  AvahiDaemon& operator=(const AvahiDaemon&) = delete;

  // Empty when everything needed is here; otherwise why the tests cannot run.
  static std::string missingRequirement();

  bool startBus();
  bool startAvahi();
  void stopAvahi();
  const std::string& busAddress() const { return busAddress_; }
  // What the bus and the daemon printed, for a failing test's report.
  std::string logs() const;

  // Resolved services of a type, as `avahi-browse -rpt` lists them.
  std::vector<BrowsedService> browse(const std::string& type) const;
  // Waits (up to 15 s) until a resolved service with this name satisfies `accept`.
  std::optional<BrowsedService> waitFor(const std::string& type, const std::string& name,
                                        const std::function<bool(const BrowsedService&)>& accept = {}) const;
  // Waits (up to 15 s) until no service with this name is listed.
  bool waitGone(const std::string& type, const std::string& name) const;

 private:
  TempDir dir_;
  std::string busAddress_;
  std::unique_ptr<ScopedEnv> busEnv_;
  pid_t bus_ = -1;
  pid_t avahi_ = -1;
};

}  // namespace mirava::test
