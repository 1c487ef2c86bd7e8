/*
 * Forwards each window action to the object that carries it out, adding no checks or state of its
 * own. Actions named by a device or request id, and the preferred connection mode, go to the
 * native server; actions named by a screen key go to the screen manager.
 */
#include "app/SessionActionTargets.h"

#include "native/NativeServer.h"
#include "screens/ScreenManager.h"

namespace mirava {

// Both pointers must be set, since the methods use them unchecked. Sharing ownership keeps the
// server and the manager alive as long as this object.
SessionActionTargets::SessionActionTargets(std::shared_ptr<NativeServer> native, std::shared_ptr<ScreenManager> screens)
    : native_(std::move(native)), screens_(std::move(screens)) {}

void SessionActionTargets::disconnect(const std::string& deviceID) { native_->disconnect(deviceID); }
bool SessionActionTargets::forgetDevice(const std::string& deviceID) { return native_->forgetDevice(deviceID); }
void SessionActionTargets::blockDevice(const std::string& deviceID) { native_->blockDevice(deviceID); }
void SessionActionTargets::unblockDevice(const std::string& deviceID) { native_->unblockDevice(deviceID); }
void SessionActionTargets::setAutoReconnect(bool on, const std::string& deviceID) {
  native_->setAutoReconnect(on, deviceID);
}
void SessionActionTargets::updatePreferredMode(ConnectionMode mode) { native_->updatePreferredMode(mode); }
void SessionActionTargets::respond(const std::string& requestID, bool allow) { native_->respond(requestID, allow); }
void SessionActionTargets::setZoom(const std::string& deviceID, std::uint8_t value) {
  native_->setZoom(deviceID, value);
}
void SessionActionTargets::setOrientation(const std::string& key, ScreenOrientation orientation) {
  screens_->setOrientation(key, orientation);
}
void SessionActionTargets::setMode(const std::string& key, ScreenMode mode) { screens_->setMode(key, mode); }
void SessionActionTargets::setQuality(const std::string& key, ScreenQuality quality) {
  screens_->setQuality(key, quality);
}
void SessionActionTargets::retry(const std::string& key) { screens_->retry(key); }
// The callback is handed over to the screen manager; nothing here calls it, so when it runs is up
// to the manager.
void SessionActionTargets::move(const std::string& key, ScreenOrigin origin, std::function<void()> done) {
  screens_->move(key, origin, std::move(done));
}

}  // namespace mirava
