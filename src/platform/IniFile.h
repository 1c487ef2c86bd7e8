#pragma once
// A desktop's settings file in the INI form KConfig and QSettings write
// ("[Group]" lines, then "key=value" lines; "#" and ";" start comments),
// read from the user's files (outside input). Plain C++.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mirava {

struct IniFile {
  // Group, then key, to the value as written (spaces around it trimmed).
  std::map<std::string, std::map<std::string, std::string>> groups;
  bool operator==(const IniFile&) const = default;

  // Settings files are small: a larger text, a NUL byte or a group line that
  // is not closed make nothing.
  static constexpr std::size_t maxBytes = 1 << 20;
  static std::optional<IniFile> parse(std::string_view text);

  // The key's value in the group; a key written with KConfig's flags
  // ("Key[$e]") is the key.
  std::optional<std::string> value(const std::string& group, const std::string& key) const;
};

}  // namespace mirava
