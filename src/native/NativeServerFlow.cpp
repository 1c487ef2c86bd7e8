// The frame fan-out and its flow control: the per-connection key-frame gate,
// acknowledgements and their smoothed delay, the congestion sets that the
// capture threads read under flowLock, and the heartbeat. broadcast() and the
// flowLock readers run on any thread; everything else on the server queue.

#include <cmath>

#include "native/NativeServer.h"
#include "platform/Trace.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {

namespace {

constexpr std::size_t congestionThreshold = 2;
constexpr std::size_t usbCongestionThreshold = 4;
constexpr double keyRequestSpacing = 0.5;
constexpr double staleFrameAge = 2.0;
constexpr double ackTimeout = 10.0;
constexpr double silenceTimeout = 10.0;
constexpr int pingGate = 2;
constexpr double pingDelayCeiling = 65535;

bool congested(const NativeServer::Client& client) {
  return client.sentTimes.size() >= (client.usb ? usbCongestionThreshold : congestionThreshold);
}

}  // namespace

void NativeServer::broadcast(const WireFrame& frame, const std::optional<std::string>& screen) {
  Bytes payload = frame.encoded();
  // A picture whose parameter sets cannot be framed has no payload; an empty
  // frame message would only confuse the decoder on the other side.
  if (payload.empty()) return;
  auto message = std::make_shared<const Bytes>(wireMessage(WireType::frame, payload));
  queue_->async([self = shared_from_this(), message, keyframe = frame.keyframe, screen] {
    self->fanOut(message, keyframe, screen);
  });
}

void NativeServer::fanOut(const SharedBytes& message, bool keyframe, const std::optional<std::string>& screen) {
  double time = now();
  std::set<std::string> needKey;
  std::vector<ClientPtr> recipients;
  for (auto& [key, client] : clients_) {
    if (!client->authorized) continue;
    std::string clientKey = screenKey(*client);
    if (screen && clientKey != *screen) continue;
    if (client->needsKey && !keyframe) {
      needKey.insert(clientKey);
      continue;
    }
    if (keyframe) client->needsKey = false;
    client->sentTimes.push_back(time);
    if (!client->unackedSince) client->unackedSince = time;
    recipients.push_back(client);
  }
  // Sent after the walk: a transport that fails at once may change `clients_`.
  for (auto& client : recipients) sendCounted(client, message, true);
  for (const auto& key : needKey) {
    double t = now();
    auto found = lastKeyRequest_.find(key);
    double last = found == lastKeyRequest_.end() ? 0 : found->second;
    if (t - last > keyRequestSpacing) {
      lastKeyRequest_[key] = t;
      if (onKeyframeNeeded) onKeyframeNeeded(key);
    }
  }
  updateCongestion();
}

// Counts the message in flight until its send completes, successful or not.
void NativeServer::sendCounted(const ClientPtr& client, const SharedBytes& message, bool congestionAfter) {
  client->inflight += 1;
  std::weak_ptr<NativeServer> weakServer = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  std::weak_ptr<SerialQueue> weakQueue = queue_;
  // A USB send completes on the channel's write thread: the server is reached
  // through its queue alone, so its last reference never drops there.
  transmit(client, message, [weakServer, weakClient, weakQueue, congestionAfter, hook = options_.foreignThreadHook] {
    if (hook) hook();
    auto queue = weakQueue.lock();
    if (!queue) return;
    queue->async([weakServer, weakClient, congestionAfter] {
      if (auto live = weakClient.lock()) live->inflight -= 1;
      if (!congestionAfter) return;
      if (auto self = weakServer.lock()) self->updateCongestion();
    });
  });
}

void NativeServer::acknowledge(const ClientPtr& client) {
  client->unackedSince.reset();
  if (!client->sentTimes.empty()) {
    double sample = (now() - client->sentTimes.front()) * 1000;
    client->sentTimes.erase(client->sentTimes.begin());
    client->delayMs = client->delayMs == 0 ? sample : 0.2 * sample + 0.8 * client->delayMs;
  }
  updateCongestion();
}

void NativeServer::videoStatus(const ClientPtr& client, const Bytes& payload) {
  std::string status(payload.begin(), payload.end());
  // Only three exact texts count; anything else, valid UTF-8 or not, is ignored.
  if (status != "playing" && status != "unavailable" && status != "waiting") return;
  bool displayed = status == "playing";
  if (displayed == client->displayedFrame) return;
  client->displayedFrame = displayed;
  publish();
}

void NativeServer::updateCongestion() {
  std::set<std::string> congestedNow;
  std::set<std::string> subscribed;
  std::optional<std::int64_t> latency;
  for (const auto& [key, client] : clients_) {
    if (!client->authorized) continue;
    std::string clientKey = screenKey(*client);
    if (congested(*client)) congestedNow.insert(clientKey);
    subscribed.insert(clientKey);
    if (client->delayMs > 0) {
      auto rounded = static_cast<std::int64_t>(std::round(client->delayMs));
      latency = latency ? std::max(*latency, rounded) : rounded;
    }
  }
  std::vector<std::string> relieved;
  {
    std::lock_guard lock(flowLock_);
    for (const auto& key : congestedScreens_) {
      if (!congestedNow.count(key)) relieved.push_back(key);
    }
    congestedScreens_ = std::move(congestedNow);
    subscribedScreens_ = std::move(subscribed);
    latency_ = latency;
  }
  for (const auto& key : relieved) {
    if (onUncongested) onUncongested(key);
  }
}

bool NativeServer::isCongested(const std::string& screen) const {
  std::lock_guard lock(flowLock_);
  return congestedScreens_.count(screen) > 0;
}

bool NativeServer::hasSubscribers(const std::string& screen) const {
  std::lock_guard lock(flowLock_);
  return subscribedScreens_.count(screen) > 0;
}

std::optional<std::int64_t> NativeServer::latencyMs() const {
  std::lock_guard lock(flowLock_);
  return latency_;
}

void NativeServer::heartbeatTick() {
  double time = now();
  checkDirectAddress(time);
  if (expirySweep()) publish();
  flushTrace();

  // A cancelled USB channel may end at once and change `clients_`.
  auto all = clientList();

  bool reset = false;
  for (auto& client : all) {
    if (!client->authorized) continue;
    if (!client->sentTimes.empty() && time - client->sentTimes.front() > staleFrameAge) {
      client->sentTimes.clear();
      client->needsKey = true;
      reset = true;
    }
    if (client->unackedSince && time - *client->unackedSince > ackTimeout) client->cancel();
  }
  for (auto& client : all) {
    if ((client->authorized || client->pending()) && time - client->lastHeard > silenceTimeout) client->cancel();
  }
  if (reset) {
    updateCongestion();
    if (onKeyframeNeeded) onKeyframeNeeded(std::nullopt);
  }
  for (auto& client : all) {
    if (client->closing || !(client->authorized || client->pending()) || client->inflight > pingGate) continue;
    double value = std::clamp(std::round(client->delayMs), 0.0, pingDelayCeiling);
    auto delay = static_cast<std::uint16_t>(value);
    Bytes payload{static_cast<std::uint8_t>(delay >> 8), static_cast<std::uint8_t>(delay & 0xFF)};
    sendCounted(client, std::make_shared<const Bytes>(wireMessage(WireType::ping, payload)), false);
  }
}

}  // namespace mirava
