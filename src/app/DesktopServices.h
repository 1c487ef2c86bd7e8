#pragma once
// What the shell asks of the desktop: the clipboard, the default browser and
// the settings program. SystemDesktopServices does it through Qt (QClipboard,
// QDesktopServices) and the settings launcher; tests use a recording fake.
// Main thread only.

#include <memory>
#include <string>

#include "app/SettingsLauncher.h"

namespace mirava {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Empties the clipboard, then puts the text on it as plain text.
  virtual void copyText(const std::string& text) = 0;
  // Opens an http or https address in the default browser; false for any
  // other address or when no browser takes it.
  virtual bool openURL(const std::string& address) = 0;
  // Opens the pane through a settings tool that exists; false when none does.
  virtual bool openSettings(SettingsPane pane) = 0;
};

class SystemDesktopServices final : public DesktopServices {
 public:
  void copyText(const std::string& text) override;
  bool openURL(const std::string& address) override;
  bool openSettings(SettingsPane pane) override;
};

// http and https only: the shell never hands a file or custom scheme to the desktop.
bool isWebAddress(const std::string& address);

}  // namespace mirava
