#pragma once
// Finds a file shipped beside the program: "share/mirava/<name>" next to the
// running executable or up to three folders above it, which covers both the
// installed layout (bin/ beside share/) and the build tree.

#include <optional>
#include <string>
#include <string_view>

namespace mirava {

// The path of the first readable match; none when the file is nowhere.
std::optional<std::string> resourcePath(std::string_view name);

}  // namespace mirava
