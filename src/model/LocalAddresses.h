#pragma once
// This machine's IPv4 addresses on its LAN interfaces, as dotted-decimal texts
// ordered by interface name. Keeps no state; any thread. The interface test,
// the sysfs folder and the list of addresses can be replaced for tests.
//
// A LAN interface is one backed by a physical network device, or one stacked
// over such a device: a bridge, bond or VLAN (any upper device) with a
// physical device among its lower interfaces, found through sysfs at any
// depth (br0 over bond0 over eth0). Loopback, container bridges whose ports
// are all virtual (veth), tunnels and VPNs have no physical lower interface
// and are never listed.

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirava {

// One entry of the system's interface address list.
struct InterfaceAddress {
  std::string name;
  unsigned int flags = 0;                  // IFF_UP, IFF_LOOPBACK, ...
  std::optional<sockaddr_storage> address;  // none for entries without an address
};

// Whether addresses of an interface (already known to be up) are listed.
using InterfaceTest = std::function<bool(const std::string& name, unsigned int flags)>;

// The system's list (getifaddrs), in its order; nothing when it cannot be read.
std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses();

// A LAN interface by the rule above: not loopback, and either present as
// <sysClassNet>/<name>/device, or with a lower interface that is one, read from
// <name>/brif/ (bridge ports), <name>/bonding/slaves (bond members) and the
// <name>/lower_* links (VLANs and every other stacked device).
bool lanInterface(const std::string& name, unsigned int flags, const std::string& sysClassNet = "/sys/class/net");

// IPv4 entries that are up and pass `accept`, link-local 169.254.x.x skipped,
// stably sorted by interface name as text (so "en10" comes before "en2");
// duplicates stay. Never fails: an unreadable system list gives no addresses.
std::vector<std::string> localIPv4s(const std::vector<InterfaceAddress>& entries, const InterfaceTest& accept);
std::vector<std::string> localIPv4s();

}  // namespace mirava
