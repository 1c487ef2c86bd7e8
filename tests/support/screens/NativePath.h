#pragma once
// The native path end to end, for tests and the benchmark on a real X server:
// a display session wired as the application shell wires it (server events to
// the screen manager, key-frame requests and congestion relief through the
// main queue to the backend), and test peers that describe themselves as an
// iPad and are admitted by their stored credential. Header only; wire on the
// main queue's thread. Admitting blocks its caller until the server answers
// and needs nothing of the main queue.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/DeviceRegistry.h"
#include "platform/dispatch/Queue.h"
#include "screens/DisplaySession.h"
#include "support/peer/NativePeer.h"

namespace mirava::test {

// The shell's forwarding: changes ask for a pass, departures and stream
// failures reach the manager, and the server-queue callbacks hop to the main
// queue before they touch the backend. Every closure holds its target weakly.
inline void wireLikeShell(DisplaySession& session) {
  std::weak_ptr<ScreenManager> screens = session.screens();
  std::weak_ptr<SystemScreenBackend> backend = session.backend();
  NativeServer& native = *session.native();
  native.onChange = [screens] {
    if (auto s = screens.lock()) s->reconcile();
  };
  native.onDeviceDeparted = [screens](std::string key, bool dropped) {
    if (auto s = screens.lock()) s->deviceDeparted(key, dropped);
  };
  native.onKeyframeNeeded = [backend](std::optional<std::string> key) {
    mainQueue().async([backend, key] {
      if (auto b = backend.lock()) b->requestKeyframes(key);
    });
  };
  native.onUncongested = [backend](std::string key) {
    mainQueue().async([backend, key] {
      if (auto b = backend.lock()) b->encodeLatestIfPending(key);
    });
  };
  session.backend()->onStreamFailure = [screens](const std::string& key, const std::string& message) {
    if (auto s = screens.lock()) s->streamFailed(key, message);
  };
}

// One iPad as a test peer presents it.
struct PeerIPad {
  std::string id;
  std::string name;
  int pixelWidth = 2388;
  int pixelHeight = 1668;
  double scale = 2;

  // Remembers the iPad in `registry`; its credential, or nothing.
  std::optional<std::string> remember(DeviceRegistry& registry) const {
    auto record = registry.remember(id, name, "iPad13,4", std::nullopt, std::nullopt);
    if (!record) return std::nullopt;
    return record->credential;
  }

  // Connects to the loopback port, describes itself, says hello with the
  // credential and waits for `ready`: true once admitted and confirmed.
  bool admit(NativePeer& peer, std::uint16_t port, const std::string& credential) const {
    if (!peer.connect(port)) return false;
    const nlohmann::json device = {{"id", id},
                                   {"displayName", name},
                                   {"model", "iPad13,4"},
                                   {"automaticReconnect", false},
                                   {"display", {{"width", pixelWidth}, {"height", pixelHeight}, {"scale", scale}}},
                                   {"os", {{"version", "17.4.1"}}}};
    // The app confirms itself with its own `ready` once admitted.
    return peer.send(WireType::device, device.dump()) && peer.send(WireType::hello, credential) &&
           peer.waitForCount(WireType::ready, 1) && peer.send(WireType::ready);
  }
};

}  // namespace mirava::test
