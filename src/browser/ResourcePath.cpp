/*
 * Walks up from the folder of the running executable, read from /proc/self/exe, and returns the
 * first regular file there that the process may read.
 */
#include "browser/ResourcePath.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace mirava {

std::optional<std::string> resourcePath(std::string_view name) {
  // Only plain file names: a name can never reach outside the resource folder.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  std::error_code error;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  if (error || dir.empty()) return std::nullopt;
  for (int level = 0; level <= 3 && !dir.empty(); ++level) {
    const auto candidate = dir / "share" / "mirava" / std::string(name);
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), R_OK) == 0) {
      return candidate.string();
    }
    // The root is its own parent, so climbing on would test the same folder again. From /opt/bin
    // the loop tries /opt/bin, /opt and /.
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace mirava
