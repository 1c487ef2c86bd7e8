// What the rest of the application sees of the connections: the published
// snapshots, the host information sent to admitted iPads and the recent
// entries. Runs on the server queue; the getters read under snapshotLock.

#include <algorithm>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/LocalAddresses.h"
#include "model/RecentDevices.h"
#include "native/NativeServer.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {

// Written in publishSnapshot() under the same lock as the lists, so one read is consistent. Two
// getter calls in a row may still straddle a publish and disagree.
int NativeServer::connectedCount() const {
  std::lock_guard lock(snapshotLock_);
  return active_;
}

// Returns a copy made under the lock; the caller may keep it while the server queue replaces the
// snapshot.
std::vector<NativeServer::ConnectedDevice> NativeServer::devices() const {
  std::lock_guard lock(snapshotLock_);
  return deviceSnapshot_;
}

std::vector<NativeServer::ConnectionRequest> NativeServer::connectionRequests() const {
  std::lock_guard lock(snapshotLock_);
  return requestSnapshot_;
}

std::vector<USBMuxBridge::Device> NativeServer::usbDevices() const {
  std::lock_guard lock(snapshotLock_);
  return usbDeviceSnapshot_;
}

std::vector<MacReportProtocol::Device> NativeServer::reportDevices() const {
  std::lock_guard lock(snapshotLock_);
  return reportSnapshot_;
}

bool NativeServer::hasDisplayedFrame() const {
  std::lock_guard lock(snapshotLock_);
  return displayedFrameSnapshot_;
}

bool NativeServer::streaming() const {
  std::lock_guard lock(snapshotLock_);
  return streamingFlag_;
}

// Unlike the other values read here, this flag is not rebuilt by a publish: it holds whatever was
// last set.
void NativeServer::setStreaming(bool on) {
  std::lock_guard lock(snapshotLock_);
  streamingFlag_ = on;
}

bool NativeServer::wifiDropped() const {
  double time = now();
  std::lock_guard lock(snapshotLock_);
  // True only while no iPad was admitted at the last publish and the recorded drop is less than 20
  // old by now(): an age of 19.9 counts, 20 does not.
  return active_ == 0 && lastWiFiDrop_ && time - *lastWiFiDrop_ < 20;
}

// Looks at the live clients_ instead of a snapshot, so it has to run on the server queue and
// blocks the caller until its turn comes.
bool NativeServer::usbStreaming() const {
  // SerialQueue::sync aborts when called on the queue itself.
  return queue_->syncResult([this] {
    for (const auto& [key, client] : clients_) {
      if (client->authorized && client->usb) return true;
    }
    return false;
  });
}

NativeServer::ConnectedDevice NativeServer::connectedDevice(const Client& client) const {
  ConnectedDevice device;
  device.id = client.deviceID.value_or("");
  device.name = client.name.value_or(fallbackName(client, std::nullopt));
  device.model = deviceModel(client);
  device.mode = client.mode;
  device.system = client.system;
  device.version = client.version;
  // A connection without an id is never initialized. The set is filled by updateReport() once a
  // USB connection has produced a report.
  device.initialized = client.deviceID && initializedIDs_.count(*client.deviceID) > 0;
  device.remoteZoom = client.remoteZoom;
  device.displayedFrame = client.displayedFrame;
  device.screen = screenKey(client);
  device.display = client.display;
  return device;
}

// Replaces the snapshots and calls onChange even when nothing compares as different.
void NativeServer::publish() { publishSnapshot(true); }

// Stays quiet when devices, requests, reports and the displayed flag all equal the last snapshot.
void NativeServer::publishIfChanged() { publishSnapshot(false); }

void NativeServer::publishSnapshot(bool always) {
  // Goes first and does its own comparison, so a moved viewport is delivered even if the snapshots
  // below turn out the same.
  publishZoomViewports();
  std::vector<const Client*> admitted;
  std::vector<const Client*> waiting;
  for (const auto& [key, client] : clients_) {
    // Admission alone decides here: a connection that is closing but still authorized stays in the
    // device list, while closing removes it from the requests.
    if (client->authorized) admitted.push_back(client.get());
    if (client->requestedAt && !client->closing) waiting.push_back(client.get());
  }
  // Both lists are sorted because they are compared with the previous snapshot; the iteration
  // order of clients_ must not show up as a change.
  std::sort(admitted.begin(), admitted.end(), [](const Client* a, const Client* b) { return a->order < b->order; });
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const Client* a, const Client* b) {
                     // The earlier request comes first and stepOrder breaks ties: (5, 2) precedes
                     // (5, 3), which precedes (6, 1). Dereferencing is valid since only clients
                     // with a requestedAt were collected.
                     return std::tie(*a->requestedAt, a->stepOrder) < std::tie(*b->requestedAt, b->stepOrder);
                   });
  std::vector<ConnectedDevice> devices;
  std::vector<MacReportProtocol::Device> reports;
  bool displayed = false;
  for (const Client* client : admitted) {
    devices.push_back(connectedDevice(*client));
    if (client->reportDevice) reports.push_back(*client->reportDevice);
    displayed = displayed || client->displayedFrame;
  }
  std::vector<ConnectionRequest> requests;
  for (const Client* client : waiting) requests.push_back(connectionRequest(*client));
  // A cable wins over Wi-Fi: with a Wi-Fi and a USB client admitted the result is usb in either
  // order, with Wi-Fi clients alone it is wifi, and with nobody admitted it stays none.
  MacReportProtocol::Connection connection = MacReportProtocol::Connection::none;
  for (const Client* client : admitted) {
    connection = client->usb ? MacReportProtocol::Connection::usb : MacReportProtocol::Connection::wifi;
    if (client->usb) break;
  }
  bool changed = false;
  {
    std::lock_guard lock(snapshotLock_);
    // The count needs no comparison of its own: devices has one entry per admitted client, so
    // equal lists mean an equal count.
    bool same = devices == deviceSnapshot_ && requests == requestSnapshot_ && reports == reportSnapshot_ &&
                displayed == displayedFrameSnapshot_;
    if (always || !same) {
      changed = true;
      active_ = static_cast<int>(admitted.size());
      deviceSnapshot_ = std::move(devices);
      requestSnapshot_ = std::move(requests);
      // Copied, not moved like the others, because the callback below still needs the reports.
      reportSnapshot_ = reports;
      displayedFrameSnapshot_ = displayed;
    }
  }
  // A later publish replaces one still waiting, so a flood costs the window one refresh.
  if (changed) {
    deliverOnMain("snapshot", [connection, displayed, reports = std::move(reports)](NativeServer& server) {
      if (server.onReportSnapshot) server.onReportSnapshot(connection, displayed, reports);
      if (server.onChange) server.onChange();
    });
  }
  // Runs on each publish, changed or not, and after snapshotLock_ has been released.
  updateCongestion();
}

void NativeServer::publishZoomViewports() {
  std::map<std::string, ZoomViewport> map;
  for (const auto& [key, client] : clients_) {
    // emplace keeps the first entry, so when two admitted connections share a device id the one
    // met first in clients_ supplies the viewport.
    if (client->authorized && client->deviceID && client->zoomViewport) map.emplace(*client->deviceID, *client->zoomViewport);
  }
  // publishedZoomViewports_ is what was last handed to the main thread; an equal map causes no
  // callback.
  if (map == publishedZoomViewports_) return;
  publishedZoomViewports_ = map;
  deliverOnMain("viewports", [map](NativeServer& server) {
    if (server.onZoomViewportsChanged) server.onZoomViewportsChanged(map);
  });
}

void NativeServer::zoomViewport(const ClientPtr& client, const Bytes& payload) {
  std::optional<ZoomViewport> value;
  // An empty payload is a valid message and clears the viewport. One that is not empty but fails
  // to parse is ignored, and the previous viewport stays.
  if (!payload.empty()) {
    value = ZoomViewport::parse(payload);
    if (!value) return;
  }
  if (value == client->zoomViewport) return;
  client->zoomViewport = value;
  publishZoomViewports();
}

// Copies the pointers, so a loop that dismisses or refuses clients does not depend on clients_
// staying unchanged meanwhile.
std::vector<NativeServer::ClientPtr> NativeServer::clientList() const {
  std::vector<ClientPtr> list;
  for (const auto& [key, client] : clients_) list.push_back(client);
  return list;
}

void NativeServer::sendHostInfoToAll() {
  for (auto& [key, client] : clients_) sendHostInfo(client);
}

void NativeServer::sendHostInfo(const ClientPtr& client) {
  if (!client->authorized) return;
  nlohmann::ordered_json info;
  info["id"] = hostID_;
  info["name"] = macName_;
  info["hosts"] = localIPv4s();
  info["screenRecordingGranted"] = screenRecordingGranted_;
  // Left out, not sent empty, when no side is known for this client's screen.
  if (auto side = screenSides_.find(screenKey(*client)); side != screenSides_.end()) info["dockSide"] = side->second;
  // The code goes out only to a client marked for disclosure, and only if the registry holds one
  // for its id.
  if (client->deviceID && client->discloseCredential) {
    if (auto code = registry_->credential(*client->deviceID)) info["code"] = *code;
  }
  // The replace handler turns invalid UTF-8, say in the Mac's name, into U+FFFD; the default
  // handler would throw. The -1 gives compact output without line breaks.
  std::string text = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  send(client, WireType::hostInfo, Bytes(text.begin(), text.end()));
}

// ---------------------------------------------------------------------------
// Device commands

void NativeServer::disconnect(const std::string& deviceID) {
  // The queued block holds only a weak reference, so it neither keeps the server alive nor touches
  // it after destruction.
  queue_->async([weak = weak_from_this(), deviceID] {
    auto self = weak.lock();
    if (!self) return;
    for (auto& client : self->clientList()) {
      if (client->authorized && client->deviceID == deviceID) self->dismiss(client, disconnectedMessage);
    }
    self->publish();
  });
}

void NativeServer::disconnectAll() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Includes connections that are not admitted, which disconnect() skips.
    for (auto& client : self->clientList()) self->dismiss(client, disconnectedMessage);
    {
      std::lock_guard lock(self->snapshotLock_);
      // Forgetting the last drop makes wifiDropped() false at once, so a deliberate disconnect is
      // not taken for a lost network.
      self->lastWiFiDrop_.reset();
    }
    self->publish();
  });
}

void NativeServer::setZoom(const std::string& deviceID, std::uint8_t value) {
  // Both ends are allowed: 50 and 200 are sent as a single byte, 49 and 201 are dropped silently.
  if (value < 50 || value > 200) return;
  queue_->async([weak = weak_from_this(), deviceID, value] {
    auto self = weak.lock();
    if (!self) return;
    for (auto& [key, client] : self->clients_) {
      if (client->authorized && !client->closing && client->deviceID == deviceID && client->remoteZoom) {
        self->send(client, WireType::setZoom, Bytes{value});
        // Only the first matching connection gets the message, even if the id occurs twice.
        return;
      }
    }
  });
}

void NativeServer::setAutoReconnect(bool value, const std::string& deviceID) {
  queue_->async([weak = weak_from_this(), value, deviceID] {
    auto self = weak.lock();
    if (self && self->registry_->setAutoReconnect(value, deviceID)) self->publish();
  });
}

bool NativeServer::forgetDevice(const std::string& deviceID) {
  return queue_->syncResult([&] {
    for (const auto& [key, client] : clients_) {
      // A device that is admitted or still pending cannot be forgotten; the caller gets false and
      // nothing is changed.
      if (!client->closing && (client->authorized || client->pending()) && client->deviceID == deviceID) return false;
    }
    if (!registry_->forget(deviceID)) return false;
    // Reached only after the registry has let go of the device, so a failed forget leaves the
    // recent entry in place.
    RecentDevices::remove(deviceID, defaults());
    return true;
  });
}

void NativeServer::blockDevice(const std::string& deviceID) {
  queue_->sync([&] {
    std::vector<ClientPtr> matching;
    for (auto& client : clientList()) {
      if (!client->closing && client->deviceID == deviceID) matching.push_back(client);
    }
    // The name is sought in the registry, then among the open connections, then in the recent
    // entries. This must precede the removal below, which would lose the last source.
    std::optional<std::string> name;
    if (auto record = registry_->record(deviceID)) name = record->name;
    for (const auto& client : matching) {
      if (!name && client->name) name = client->name;
    }
    if (!name) {
      for (const auto& entry : RecentDevices::all(defaults())) {
        if (entry.id == deviceID) {
          name = entry.name;
          break;
        }
      }
    }
    registry_->block(deviceID, name.value_or("iPad"));
    for (auto& client : matching) refuse(client, RejectionCode::blocked);
    // After the refusals: dismissing an admitted connection records it as
    // recently seen, which must not bring the blocked device back.
    RecentDevices::remove(deviceID, defaults());
    publish();
  });
}

void NativeServer::unblockDevice(const std::string& deviceID) { registry_->unblock(deviceID); }

void NativeServer::broadcastHostInfo() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sendHostInfoToAll();
  });
}

void NativeServer::updateScreenRecordingPermission(bool granted) {
  queue_->async([weak = weak_from_this(), granted] {
    auto self = weak.lock();
    // Compared on the queue, where the field is also written. A repeated value sends nothing; a
    // new one goes to all admitted iPads.
    if (!self || self->screenRecordingGranted_ == granted) return;
    self->screenRecordingGranted_ = granted;
    self->sendHostInfoToAll();
  });
}

void NativeServer::updateScreenSides(const std::map<std::string, std::string>& sides) {
  queue_->async([weak = weak_from_this(), sides] {
    auto self = weak.lock();
    if (!self || self->screenSides_ == sides) return;
    self->screenSides_ = sides;
    self->sendHostInfoToAll();
  });
}

void NativeServer::touchRecent(const ClientPtr& client) {
  if (!client->deviceID) return;
  // Worked out once so that the recent entries and the registry store the same name.
  std::string name = client->name.value_or(fallbackName(*client, std::nullopt));
  RecentDevices::touch(*client->deviceID, name, client->usb, defaults());
  registry_->touch(*client->deviceID, name, client->display, currentDate());
}

}  // namespace mirava
