#pragma once
// Advertises one DNS-SD service. The native server owns one advertiser and
// calls it from its caller's thread at start and from its queue afterwards.
// makeAvahiAdvertiser() registers through avahi-daemon on a thread of its
// own; without a daemon it traces that once, waits, and registers as soon as
// the daemon appears.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirava {

struct BonjourService {
  std::string name;
  std::string type;
  std::uint16_t port = 0;
  // TXT record entries in order; values are raw bytes.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> txt;
  bool operator==(const BonjourService&) const = default;
};

class BonjourAdvertiser {
 public:
  virtual ~BonjourAdvertiser() = default;
  // Registers the service, replacing what was advertised before.
  virtual void advertise(const BonjourService& service) = 0;
  // Takes the advertisement down.
  virtual void withdraw() = 0;
};

std::unique_ptr<BonjourAdvertiser> makeAvahiAdvertiser();

}  // namespace mirava
