#include "app/SessionActionTargets.h"

#include "native/NativeServer.h"
#include "platform/Trace.h"
#include "screens/ScreenManager.h"

namespace mirava {

namespace {

// The server's device commands may not exist in every build of it; a missing
// one says so in the trace instead of failing silently.
void unavailable(const char* command) {
  trace(std::string("Mirava: the native server has no ") + command + "; the action did nothing");
}

template <class S>
void disconnectOn(S& server, const std::string& id) {
  if constexpr (requires { server.disconnect(id); }) {
    server.disconnect(id);
  } else {
    unavailable("disconnect");
  }
}
template <class S>
bool forgetOn(S& server, const std::string& id) {
  if constexpr (requires { server.forgetDevice(id); }) {
    return server.forgetDevice(id);
  } else {
    unavailable("forgetDevice");
    return false;
  }
}
template <class S>
void blockOn(S& server, const std::string& id) {
  if constexpr (requires { server.blockDevice(id); }) {
    server.blockDevice(id);
  } else {
    unavailable("blockDevice");
  }
}
template <class S>
void unblockOn(S& server, const std::string& id) {
  if constexpr (requires { server.unblockDevice(id); }) {
    server.unblockDevice(id);
  } else {
    // Unblocking acts on the registry directly, under its lock.
    server.registry().unblock(id);
  }
}
template <class S>
void autoReconnectOn(S& server, bool on, const std::string& id) {
  if constexpr (requires { server.setAutoReconnect(on, id); }) {
    server.setAutoReconnect(on, id);
  } else {
    unavailable("setAutoReconnect");
  }
}
template <class S>
void zoomOn(S& server, const std::string& id, std::uint8_t value) {
  if constexpr (requires { server.setZoom(id, value); }) {
    server.setZoom(id, value);
  } else {
    unavailable("setZoom");
  }
}

}  // namespace

SessionActionTargets::SessionActionTargets(std::shared_ptr<NativeServer> native, std::shared_ptr<ScreenManager> screens)
    : native_(std::move(native)), screens_(std::move(screens)) {}

void SessionActionTargets::disconnect(const std::string& deviceID) { disconnectOn(*native_, deviceID); }
bool SessionActionTargets::forgetDevice(const std::string& deviceID) { return forgetOn(*native_, deviceID); }
void SessionActionTargets::blockDevice(const std::string& deviceID) { blockOn(*native_, deviceID); }
void SessionActionTargets::unblockDevice(const std::string& deviceID) { unblockOn(*native_, deviceID); }
void SessionActionTargets::setAutoReconnect(bool on, const std::string& deviceID) {
  autoReconnectOn(*native_, on, deviceID);
}
void SessionActionTargets::updatePreferredMode(ConnectionMode mode) { native_->updatePreferredMode(mode); }
void SessionActionTargets::respond(const std::string& requestID, bool allow) { native_->respond(requestID, allow); }
void SessionActionTargets::setZoom(const std::string& deviceID, std::uint8_t value) {
  zoomOn(*native_, deviceID, value);
}
void SessionActionTargets::setOrientation(const std::string& key, ScreenOrientation orientation) {
  screens_->setOrientation(key, orientation);
}
void SessionActionTargets::setMode(const std::string& key, ScreenMode mode) { screens_->setMode(key, mode); }
void SessionActionTargets::setQuality(const std::string& key, ScreenQuality quality) {
  screens_->setQuality(key, quality);
}
void SessionActionTargets::retry(const std::string& key) { screens_->retry(key); }
void SessionActionTargets::move(const std::string& key, ScreenOrigin origin, std::function<void()> done) {
  screens_->move(key, origin, std::move(done));
}

}  // namespace mirava
