#pragma once
// Opens a pane of the desktop's own settings program: the first known tool
// found on PATH is started directly, with a fixed argument list and never
// through a shell; when no tool exists nothing happens. Main thread; the tool
// runs detached, so nothing waits for it.

#include <optional>
#include <string>
#include <vector>

namespace mirava {

enum class SettingsPane { displays, screenCapture };

struct SettingsTool {
  std::string program;  // a bare name, looked up on PATH
  std::vector<std::string> arguments;
  bool operator==(const SettingsTool&) const = default;
};

// The tools tried for a pane, in order.
std::vector<SettingsTool> settingsTools(SettingsPane pane);

// The absolute path of an executable regular file named `program` in one of
// the directories of `path` (a PATH value); nothing for a name holding '/'.
std::optional<std::string> findExecutable(const std::string& program, const std::string& path);

// Starts the first of `tools` found on $PATH. False when none exists or it
// could not be started.
bool launchFirstTool(const std::vector<SettingsTool>& tools);

inline bool openSettingsPane(SettingsPane pane) { return launchFirstTool(settingsTools(pane)); }

}  // namespace mirava
