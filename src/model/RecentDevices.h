#pragma once
// The last eight admitted iPads, newest first, kept only in user defaults under
// "recentDevices" (a JSON array as text, dates as seconds since 2001). One
// process-wide lock serialises all(), touch() and remove(); callable from any
// thread (the native server's queue, and the registry's loader at start).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/Date.h"
#include "platform/defaults/UserDefaults.h"

namespace mirava {

struct KnownDevice {
  std::string id;  // as the native server holds it; never empty
  std::string name;
  Date lastSeen{};
  bool usb = false;

  // {"id","name","lastSeen","usb"}, all written and all required.
  nlohmann::ordered_json toJson() const;
  static std::optional<KnownDevice> fromJson(const nlohmann::json& object);

  bool operator==(const KnownDevice&) const = default;
};

namespace RecentDevices {

inline constexpr const char* defaultsKey = "recentDevices";
inline constexpr std::size_t capacity = 8;

// The stored list, newest first and capped; nothing is written. Unreadable
// stored data reads as an empty list and stays until the next write.
std::vector<KnownDevice> all(UserDefaults& defaults = UserDefaults::standard());
// Moves the device to the front with this name, USB flag and the current time.
void touch(const std::string& id, const std::string& name, bool usb,
           UserDefaults& defaults = UserDefaults::standard());
// Drops every entry of the id; the list is rewritten sorted and capped even
// when nothing was removed.
void remove(const std::string& id, UserDefaults& defaults = UserDefaults::standard());

// The stored text: exactly a JSON array of complete entries, else nothing.
std::optional<std::vector<KnownDevice>> decode(std::string_view data);
// Nothing when a text is not valid UTF-8 (the list is then not stored).
std::optional<std::string> encode(const std::vector<KnownDevice>& list);

}  // namespace RecentDevices

}  // namespace mirava
