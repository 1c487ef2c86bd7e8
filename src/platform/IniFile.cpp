/*
 * Splits settings text line by line into a map of groups, each mapping keys to values, and looks
 * settings up there. Keys are stored without their flags, so a lookup needs the bare name.
 */
#include "platform/IniFile.h"

namespace mirava {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "Key[$e]" and "Key[$i]" are the key with KConfig's flags.
std::string_view withoutFlags(std::string_view key) {
  const auto flags = key.find("[$");
  // back() is safe here: finding "[$" first proves the key is not empty.
  return flags != std::string_view::npos && key.back() == ']' ? trimmed(key.substr(0, flags)) : key;
}

}  // namespace

std::optional<IniFile> IniFile::parse(std::string_view text) {
  if (text.size() > maxBytes || text.find('\0') != std::string_view::npos) return std::nullopt;
  IniFile file;
  std::string group;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Under 3 characters nothing stands between the brackets, so "[]" fails the whole text, not
      // just its line.
      if (line.back() != ']' || line.size() < 3) return std::nullopt;
      group = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;  // not a setting: KConfig skips it too
    const std::string_view key = withoutFlags(trimmed(line.substr(0, equals)));
    if (key.empty()) continue;
    // A repeated key keeps its last value, and keys before the first group line land in the group
    // named "". Only the first equals sign splits: "a=b=c" stores "b=c" under "a".
    file.groups[group][std::string(key)] = std::string(trimmed(line.substr(equals + 1)));
  }
  return file;
}

std::optional<std::string> IniFile::value(const std::string& group, const std::string& key) const {
  const auto found = groups.find(group);
  if (found == groups.end()) return std::nullopt;
  const auto setting = found->second.find(key);
  if (setting == found->second.end()) return std::nullopt;
  return setting->second;
}

}  // namespace mirava
