#pragma once
// How a native client is connected: "direct" (the Wi-Fi peer-to-peer link),
// "lan" or "usb". network() tells direct from lan by the interface a local
// IPv6 address is scoped to; it keeps no state and may run on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/RawValue.h"

namespace mirava {

enum class ConnectionMode { direct, lan, usb };

template <>
struct RawNames<ConnectionMode> {
  static constexpr std::array<std::pair<ConnectionMode, std::string_view>, 3> table{{
      {ConnectionMode::direct, "direct"},
      {ConnectionMode::lan, "lan"},
      {ConnectionMode::usb, "usb"},
  }};
};

// The local end of a network connection's path.
struct LocalEndpoint {
  std::string host;           // numeric address: "192.168.1.2", "fe80::1%awdl0", "::ffff:10.0.0.1"
  std::uint16_t port = 0;
  std::uint32_t scopeID = 0;  // IPv6 interface index; 0 when not scoped
};

// Interface name of an interface index; nothing when there is none.
using InterfaceNameLookup = std::function<std::optional<std::string>(std::uint32_t index)>;

// The kernel's name for an interface index (if_indextoname).
std::optional<std::string> systemInterfaceName(std::uint32_t index);

// `direct` only for an IPv6 address (not an IPv4-mapped one) scoped to the
// interface "awdl0", named after '%' in the host or looked up from scopeID;
// `lan` for everything else, including no endpoint. Linux has no "awdl0", so
// there every network connection is `lan`. USB connections are not tested here.
ConnectionMode networkConnectionMode(const std::optional<LocalEndpoint>& localEndpoint,
                                     const InterfaceNameLookup& interfaceName = systemInterfaceName);

}  // namespace mirava
