/*
 * Reads D-Bus addresses and chooses which one to use. BusAddress::parse splits the text at ';'
 * into entries, pairs splits an entry at ',' into keys, and unescaped decodes each value last, so
 * an escaped separator stays part of its value. The session and system lookups take their
 * variables from a function passed in. sessionForClients reads the real environment instead,
 * unless keepSessionAside has stored an address in the process-wide, locked string.
 */
#include "platform/BusAddress.h"

#include <cstdlib>
#include <mutex>

#include <sys/stat.h>

#include <charconv>
#include <map>

namespace mirava {

namespace {

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the '%': "%2F" becomes "/", while a text ending in "%2" is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    const char* first = text.data() + i + 1;
    auto [end, error] = std::from_chars(first, first + 2, value, 16);
    // from_chars stops quietly at the first character that is not a hex digit, so "%4g" is caught
    // by the end test alone.
    if (error != std::errc() || end != first + 2) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> pairs(std::string_view text) {
  std::map<std::string, std::string> found;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    const std::size_t equals = pair.find('=');
    // An empty value is allowed, an empty key is not. A doubled comma gives an empty pair and is
    // refused here; a trailing comma leaves no text and passes.
    if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
    auto value = unescaped(pair.substr(equals + 1));
    if (!value) return std::nullopt;
    // A repeated key keeps its last value.
    found[std::string(pair.substr(0, equals))] = *value;
  }
  return found;
}

std::optional<int> portOf(const std::string& text) {
  int port = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end test refuses trailing characters, as in "80x"; empty text fails with an error.
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<BusAddress> BusAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > maxBytes) return std::nullopt;
  BusAddress address;
  while (!text.empty()) {
    const std::size_t semicolon = text.find(';');
    const std::string_view entry = text.substr(0, semicolon);
    text.remove_prefix(semicolon == std::string_view::npos ? text.size() : semicolon + 1);
    // Doubled or trailing semicolons are harmless, but one malformed entry refuses the whole
    // address, even after usable ones.
    if (entry.empty()) continue;
    const std::size_t colon = entry.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view transport = entry.substr(0, colon);
    auto keys = pairs(entry.substr(colon + 1));
    if (!keys) return std::nullopt;
    auto has = [&](const char* key) { return keys->count(key) > 0; };
    // The key is looked up before it is read, because operator[] would insert it. A path wins over
    // an abstract name, and a unix entry with neither counts among the others.
    if (transport == "unix" && has("path") && !(*keys)["path"].empty()) {
      address.endpoints.push_back({BusEndpoint::Kind::path, (*keys)["path"], 0});
    } else if (transport == "unix" && has("abstract") && !(*keys)["abstract"].empty()) {
      address.endpoints.push_back({BusEndpoint::Kind::abstract, (*keys)["abstract"], 0});
    } else if (transport == "tcp" && has("port")) {
      auto port = portOf((*keys)["port"]);
      // A bad port refuses the whole address, whereas a tcp entry without a port just sets others.
      if (!port) return std::nullopt;
      const std::string host = has("host") ? (*keys)["host"] : "";
      address.endpoints.push_back({BusEndpoint::Kind::tcp, host.empty() ? "localhost" : host, *port});
    } else {
      address.others = true;
    }
  }
  return address;
}

namespace {

std::mutex& asideLock() {
  static std::mutex lock;
  return lock;
}

// Touch the string only while holding asideLock; the function hands out a bare reference.
std::string& aside() {
  static std::string address;
  return address;
}

}  // namespace

std::string BusAddress::sessionForClients() {
  {
    std::lock_guard<std::mutex> guard(asideLock());
    // The copy to return is made before the guard releases the lock.
    if (!aside().empty()) return aside();
  }
  const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return set ? set : "";
}

// Storing an empty address makes sessionForClients read the environment again.
void BusAddress::keepSessionAside(const std::string& address) {
  std::lock_guard<std::mutex> guard(asideLock());
  aside() = address;
}

std::string BusAddress::session(const std::function<std::string(const char*)>& variable) {
  if (std::string set = variable("DBUS_SESSION_BUS_ADDRESS"); !set.empty()) return set;
  const std::string runtime = variable("XDG_RUNTIME_DIR");
  struct stat info {};
  // Requires an actual socket at that path; a missing or ordinary file gives the empty result.
  if (!runtime.empty() && ::stat((runtime + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
    return "unix:path=" + runtime + "/bus";
  return "";
}

// Unlike session, this does not check that the socket exists, and its result is never empty.
std::string BusAddress::system(const std::function<std::string(const char*)>& variable) {
  if (std::string set = variable("DBUS_SYSTEM_BUS_ADDRESS"); !set.empty()) return set;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

}  // namespace mirava
