/*
 * Sorts a connection's local address into direct or lan. The host is cut at '%' into address and
 * zone, the address must parse as real IPv6, and only then is the zone or scope index turned into
 * an interface name to compare. Each step that fails ends in lan.
 */
#include "model/ConnectionMode.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace mirava {

namespace {

constexpr std::string_view peerToPeerInterface = "awdl0";

bool isMappedIPv4(const in6_addr& address) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.s6_addr, prefix, sizeof prefix) == 0;
}

// An interface index written as decimal digits after '%'.
std::optional<std::uint32_t> numericZone(std::string_view zone) {
  // Nine digits give at most 999999999, which fits 32 bits, so the loop below cannot overflow.
  if (zone.empty() || zone.size() > 9) return std::nullopt;
  std::uint32_t index = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return index;
}

// The interface a scoped IPv6 host names: the name after '%', or its index.
std::optional<std::string> scopeInterface(std::string_view zone, std::uint32_t scopeID,
                                          const InterfaceNameLookup& interfaceName) {
  // A numeric zone replaces the endpoint's scopeID: "%3" looks up index 3. A zone such as "%awdl0"
  // is itself the name and needs no lookup; an empty zone leaves scopeID in force.
  if (auto index = numericZone(zone)) {
    scopeID = *index;
  } else if (!zone.empty()) {
    return std::string(zone);
  }
  if (scopeID == 0 || !interfaceName) return std::nullopt;
  return interfaceName(scopeID);
}

}  // namespace

std::optional<std::string> systemInterfaceName(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
  return std::string(name);
}

ConnectionMode networkConnectionMode(const std::optional<LocalEndpoint>& localEndpoint,
                                     const InterfaceNameLookup& interfaceName) {
  if (!localEndpoint) return ConnectionMode::lan;
  std::string_view host = localEndpoint->host;
  std::string_view zone;
  if (auto percent = host.find('%'); percent != std::string_view::npos) {
    zone = host.substr(percent + 1);
    host = host.substr(0, percent);
  }
  in6_addr address{};
  // inet_pton rejects a zone suffix, so it had to be cut off first; it also needs the terminated
  // copy of the view.
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return ConnectionMode::lan;
  if (isMappedIPv4(address)) return ConnectionMode::lan;
  auto name = scopeInterface(zone, localEndpoint->scopeID, interfaceName);
  return name && *name == peerToPeerInterface ? ConnectionMode::direct : ConnectionMode::lan;
}

}  // namespace mirava
