#pragma once
// The names of the headless outputs this program made on one sway, kept in a
// file of the runtime folder so that a later run finds what an earlier one
// left (sway 1.7 cannot remove them; a run killed outright leaves them on any
// release). One HEADLESS-<n> name a line; a file that is not of that form
// counts as empty. Plain functions; called on a worker thread (file I/O).

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mirava::wlroots {

constexpr std::size_t kMaxKeptNames = 256;
// The longest text of that many names: "HEADLESS-" and nine digits, and a line's end.
constexpr std::size_t kMaxNamesText = kMaxKeptNames * (9 + 9 + 1);

std::optional<std::set<std::string>> parseOutputNames(std::string_view text);
std::string outputNamesText(const std::set<std::string>& names);

// $XDG_RUNTIME_DIR/mirava/sway-outputs-<socket's hash>: one file per sway.
std::string outputNamesPath(const std::string& runtimeDir, const std::string& swaySocket);
std::set<std::string> loadOutputNames(const std::string& path);
// Written whole through a temporary file beside it (0600, folder 0700).
bool saveOutputNames(const std::string& path, const std::set<std::string>& names);

}  // namespace mirava::wlroots
