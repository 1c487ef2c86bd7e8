#include "model/LocalAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// Longest chain of stacked interfaces followed (a VLAN over a bond under a
// bridge is three); the kernel nests no deeper in practice.
constexpr int kMaxStackDepth = 8;
// The bond member list is one line of names, at most a page in sysfs.
constexpr std::streamsize kMaxSlavesBytes = 4096;

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The interfaces directly below `folder` (an interface's sysfs folder): bridge
// ports, bond members and lower_* links, by name.
std::vector<std::string> lowerInterfaces(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder + "/brif", error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  error.clear();
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with("lower_")) names.push_back(entry.substr(6));
  }
  std::ifstream slaves(folder + "/bonding/slaves");
  std::string text(static_cast<std::size_t>(kMaxSlavesBytes), '\0');
  slaves.read(text.data(), kMaxSlavesBytes);
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(slaves.gcount(), 0)));
  std::istringstream words(text);
  for (std::string name; words >> name;) names.push_back(std::move(name));
  return names;
}

// Whether the interface is a physical device or stacked over one; each name
// is looked at once, so a looped tree ends.
bool overPhysicalDevice(const std::string& name, const std::string& sysClassNet, int depth,
                        std::set<std::string>& seen) {
  if (!plainInterfaceName(name) || !seen.insert(name).second) return false;
  const std::string folder = sysClassNet + "/" + name;
  if (exists(folder + "/device")) return true;
  if (depth >= kMaxStackDepth) return false;
  for (const std::string& lower : lowerInterfaces(folder)) {
    if (overPhysicalDevice(lower, sysClassNet, depth + 1, seen)) return true;
  }
  return false;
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

bool lanInterface(const std::string& name, unsigned int flags, const std::string& sysClassNet) {
  if ((flags & IFF_LOOPBACK) != 0) return false;
  std::set<std::string> seen;
  return overPhysicalDevice(name, sysClassNet, 0, seen);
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
  return localIPv4s(*entries, [](const std::string& name, unsigned int flags) { return lanInterface(name, flags); });
}

}  // namespace mirava
