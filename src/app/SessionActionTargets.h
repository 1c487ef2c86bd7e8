#pragma once
// The window actions' targets in the running program: the display session's
// native server and screen manager. Main thread; the server hands its work
// to its own queue. Built once by the program's composition.

#include <memory>

#include "app/ActionDispatcher.h"

namespace mirava {

class NativeServer;
class ScreenManager;

class SessionActionTargets final : public ActionTargets {
 public:
  SessionActionTargets(std::shared_ptr<NativeServer> native, std::shared_ptr<ScreenManager> screens);

  void disconnect(const std::string& deviceID) override;
  bool forgetDevice(const std::string& deviceID) override;
  void blockDevice(const std::string& deviceID) override;
  void unblockDevice(const std::string& deviceID) override;
  void setAutoReconnect(bool on, const std::string& deviceID) override;
  void updatePreferredMode(ConnectionMode mode) override;
  void respond(const std::string& requestID, bool allow) override;
  void setZoom(const std::string& deviceID, std::uint8_t value) override;
  void setOrientation(const std::string& key, ScreenOrientation orientation) override;
  void setMode(const std::string& key, ScreenMode mode) override;
  void setQuality(const std::string& key, ScreenQuality quality) override;
  void retry(const std::string& key) override;
  void move(const std::string& key, ScreenOrigin origin, std::function<void()> done) override;

 private:
  std::shared_ptr<NativeServer> native_;
  std::shared_ptr<ScreenManager> screens_;
};

}  // namespace mirava
