/*
 * Keeps a set of output names in a small text file, one file per sway socket. Saving refuses what
 * loading would not accept, and both go through the same line format, so a saved set reads back
 * unchanged. A missing, overlong or malformed file loads as an empty set.
 */
#include "platform/wlroots/OutputNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/wlroots/SwayIpc.h"

namespace mirava::wlroots {

std::optional<std::set<std::string>> parseOutputNames(std::string_view text) {
  std::set<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // For a last line without a line's end this is one past the size, which ends the loop.
    start = end + 1;
    if (line.empty()) continue;
    // One bad line discards the whole text. With 256 names held, a further line is refused even if
    // it repeats one of them.
    if (!headlessNumber(line) || names.size() >= kMaxKeptNames) return std::nullopt;
    names.insert(std::string(line));
  }
  return names;
}

std::string outputNamesText(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + "\n";
  return text;
}

std::string outputNamesPath(const std::string& runtimeDir, const std::string& swaySocket) {
  // FNV-1a of the socket's path: sway's socket names its pid, so each sway has its own file.
  std::uint32_t hash = 0x811C9DC5u;
  for (unsigned char c : swaySocket) hash = (hash ^ c) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", hash);
  return runtimeDir + "/mirava/sway-outputs-" + hex;
}

std::set<std::string> loadOutputNames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // One byte more than the longest file saveOutputNames() writes: a longer one is not its.
  std::string text(kMaxNamesText + 1, '\0');
  // A file shorter than the buffer sets the stream's fail state, but gcount() still tells the
  // bytes read. The limit is 256 * 19 = 4864, so a count of 4865 means too long.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxNamesText) return {};
  return parseOutputNames(text).value_or(std::set<std::string>{});
}

bool saveOutputNames(const std::string& path, const std::set<std::string>& names) {
  // Only what loadOutputNames() reads back.
  if (names.size() > kMaxKeptNames) return false;
  for (const auto& name : names)
    if (!headlessNumber(name)) return false;
  const std::string folder = path.substr(0, path.rfind('/'));
  ::mkdir(folder.c_str(), 0700);
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  const std::string text = outputNamesText(names);
  // A short write counts as a failure. The data is synced before the rename, so that the final
  // name does not come to stand for contents not yet on disk.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    // The former file, if there was one, is still in place here.
    return false;
  }
  return true;
}

}  // namespace mirava::wlroots
