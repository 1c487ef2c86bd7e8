#include "model/LocalAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace mirava {

namespace {

// A kernel interface name as one path component; anything else is refused
// before it reaches the file system.
bool plainInterfaceName(const std::string& name) {
  return !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::optional<std::string> numericHost(const sockaddr_storage& address) {
  char host[1025];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
    return std::nullopt;
  return std::string(host);
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    InterfaceAddress item;
    item.name = entry->ifa_name ? entry->ifa_name : "";
    item.flags = entry->ifa_flags;
    if (entry->ifa_addr) {
      sockaddr_storage storage{};
      const std::size_t size = entry->ifa_addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
                               : entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                         : sizeof(sockaddr);
      std::memcpy(&storage, entry->ifa_addr, size);
      item.address = storage;
    }
    entries.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return entries;
}

bool physicalInterface(const std::string& name, unsigned int flags, const std::string& sysClassNet) {
  if ((flags & IFF_LOOPBACK) != 0 || !plainInterfaceName(name)) return false;
  struct stat info {};
  return ::stat((sysClassNet + "/" + name + "/device").c_str(), &info) == 0;
}

std::vector<std::string> localIPv4s(const std::vector<InterfaceAddress>& entries, const InterfaceTest& accept) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& entry : entries) {
    if (!entry.address || entry.address->ss_family != AF_INET) continue;
    if ((entry.flags & IFF_UP) == 0) continue;
    if (!accept || !accept(entry.name, entry.flags)) continue;
    auto host = numericHost(*entry.address);
    if (!host || std::string_view(*host).starts_with("169.254.")) continue;
    found.emplace_back(entry.name, std::move(*host));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> addresses;
  addresses.reserve(found.size());
  for (auto& pair : found) addresses.push_back(std::move(pair.second));
  return addresses;
}

std::vector<std::string> localIPv4s() {
  auto entries = systemInterfaceAddresses();
  if (!entries) return {};
  return localIPv4s(*entries, [](const std::string& name, unsigned int flags) { return physicalInterface(name, flags); });
}

}  // namespace mirava
