#pragma once
// Where a D-Bus bus listens, read from its address as libdbus takes it from
// the environment (outside input): "transport:key=value,...", several tried
// in order when separated by ';', values %-escaped. Plain C++; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirava {

struct BusEndpoint {
  enum class Kind { path, abstract, tcp };
  Kind kind = Kind::path;
  // The socket's path or abstract name; the host for tcp.
  std::string name;
  int port = 0;
  bool operator==(const BusEndpoint&) const = default;
};

struct BusAddress {
  // The endpoints this program can reach by itself, in the address's order.
  std::vector<BusEndpoint> endpoints;
  // The address names transports that only libdbus reaches (autolaunch:, unixexec:, ...).
  bool others = false;
  bool operator==(const BusAddress&) const = default;

  // Addresses are short; a longer text, an entry without a transport, a key
  // without '=' or a broken escape make nothing.
  static constexpr std::size_t maxBytes = 4096;
  static std::optional<BusAddress> parse(std::string_view text);

  // The address this process's libdbus connects to, from `variable`
  // (getenv-like; empty: unset): DBUS_SESSION_BUS_ADDRESS, else the user's
  // bus socket in XDG_RUNTIME_DIR where there is one; empty when only
  // libdbus can find it (X11 autolaunch). DBUS_SYSTEM_BUS_ADDRESS, else the
  // system's well-known socket.
  static std::string session(const std::function<std::string(const char*)>& variable);
  static std::string system(const std::function<std::string(const char*)>& variable);

  // The session bus this process's own clients connect to: the address kept
  // aside while the environment's was pointed away from a bus that did not
  // answer at start (keepSessionAside), else DBUS_SESSION_BUS_ADDRESS's.
  // Any thread.
  static std::string sessionForClients();
  static void keepSessionAside(const std::string& address);
};

}  // namespace mirava
