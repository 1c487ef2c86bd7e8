#include "app/SettingsLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdlib>

namespace mirava {

std::vector<SettingsTool> settingsTools(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::displays:
      return {
          {"gnome-control-center", {"display"}},
          {"cinnamon-settings", {"display"}},
          {"kcmshell6", {"kcm_kscreen"}},
          {"kcmshell5", {"kcm_kscreen"}},
          {"xfce4-display-settings", {}},
          {"mate-display-properties", {}},
          {"lxqt-config-monitor", {}},
          {"arandr", {}},
      };
    case SettingsPane::screenCapture:
      // X11 has no capture permission; of the desktops that restrict capture
      // (a Wayland session) only GNOME has a privacy pane to open for it.
      return {
          {"gnome-control-center", {"privacy"}},
      };
  }
  return {};
}

std::optional<std::string> findExecutable(const std::string& program, const std::string& path) {
  if (program.empty() || program.find('/') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty entry would mean the working directory; never run from there.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + program;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool launchFirstTool(const std::vector<SettingsTool>& tools) {
  const char* pathValue = std::getenv("PATH");
  const std::string path = pathValue ? pathValue : "";
  for (const auto& tool : tools) {
    auto found = findExecutable(tool.program, path);
    if (!found) continue;
    QStringList arguments;
    for (const auto& argument : tool.arguments) arguments << QString::fromStdString(argument);
    // QProcess runs the program itself (fork and exec), never a shell.
    return QProcess::startDetached(QString::fromStdString(*found), arguments);
  }
  return false;
}

}  // namespace mirava
