#pragma once
// A fake update checker whose checks finish when the test says so, and a
// desktop that records what it was asked to open.

#include <functional>
#include <string>
#include <vector>

#include "app/DesktopServices.h"
#include "app/UpdateCommands.h"

namespace mirava::test {

class FakeUpdater final : public UpdaterPort {
 public:
  Reply availableReply;
  std::vector<std::function<void(const Reply&)>> waiting;
  bool autoCheckOn = true;
  bool sendNameOn = true;
  std::string version = "1.2.0";

  Reply available() const override { return availableReply; }
  void check(std::function<void(const Reply&)> completion) override { waiting.push_back(std::move(completion)); }
  bool autoCheck() const override { return autoCheckOn; }
  void setAutoCheck(bool on) override { autoCheckOn = on; }
  bool sendDeviceName() const override { return sendNameOn; }
  void setSendDeviceName(bool on) override { sendNameOn = on; }
  std::string currentVersion() const override { return version; }

  // Ends every waiting check the way the real updater does: `available`
  // follows a reply first, then each completion runs.
  void finish(const Reply& reply) {
    if (reply) availableReply = UpdateProtocol::isNewer(reply->latest, version) ? reply : std::nullopt;
    auto completions = std::move(waiting);
    waiting.clear();
    for (auto& completion : completions) completion(reply);
  }
};

class RecordingDesktop final : public DesktopServices {
 public:
  std::vector<std::string> opened;
  std::vector<SettingsPane> panes;
  void copyText(const std::string&) override {}
  bool openURL(const std::string& address) override {
    opened.push_back(address);
    return true;
  }
  bool openSettings(SettingsPane pane) override {
    panes.push_back(pane);
    return false;
  }
};

}  // namespace mirava::test
