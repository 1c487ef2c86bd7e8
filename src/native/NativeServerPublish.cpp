// What the rest of the application sees of the connections: the published
// snapshots, the host information sent to admitted iPads and the recent
// entries. Runs on the server queue; the getters read under snapshotLock.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "model/LocalAddresses.h"
#include "model/RecentDevices.h"
#include "native/NativeServer.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {

int NativeServer::connectedCount() const {
  std::lock_guard lock(snapshotLock_);
  return active_;
}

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

NativeServer::ConnectedDevice NativeServer::connectedDevice(const Client& client) const {
  ConnectedDevice device;
  device.id = client.deviceID.value_or("");
  device.name = client.name.value_or(fallbackName(client, std::nullopt));
  device.model = deviceModel(client);
  device.mode = client.mode;
  device.system = client.system;
  device.version = client.version;
  device.initialized = client.deviceID && initializedIDs_.count(*client.deviceID) > 0;
  device.remoteZoom = client.remoteZoom;
  device.displayedFrame = client.displayedFrame;
  device.screen = screenKey(client);
  device.display = client.display;
  return device;
}

void NativeServer::publish() {
  std::vector<const Client*> admitted;
  std::vector<const Client*> waiting;
  for (const auto& [key, client] : clients_) {
    if (client->authorized) admitted.push_back(client.get());
    if (client->requestedAt && !client->closing) waiting.push_back(client.get());
  }
  std::sort(admitted.begin(), admitted.end(), [](const Client* a, const Client* b) { return a->order < b->order; });
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const Client* a, const Client* b) { return *a->requestedAt < *b->requestedAt; });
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
  {
    std::lock_guard lock(snapshotLock_);
    active_ = static_cast<int>(admitted.size());
    deviceSnapshot_ = std::move(devices);
    requestSnapshot_ = std::move(requests);
    reportSnapshot_ = std::move(reports);
    displayedFrameSnapshot_ = displayed;
  }
  mainQueue().async([self = shared_from_this()] {
    if (self->onChange) self->onChange();
  });
}

void NativeServer::sendHostInfo(const ClientPtr& client) {
  if (!client->authorized) return;
  nlohmann::ordered_json info;
  info["id"] = hostID_;
  info["name"] = macName_;
  info["hosts"] = localIPv4s();
  info["screenRecordingGranted"] = screenRecordingGranted_;
  if (auto side = screenSides_.find(screenKey(*client)); side != screenSides_.end()) info["dockSide"] = side->second;
  if (client->deviceID && client->discloseCredential) {
    if (auto code = registry_->credential(*client->deviceID)) info["code"] = *code;
  }
  std::string text = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  send(client, WireType::hostInfo, Bytes(text.begin(), text.end()));
}

void NativeServer::touchRecent(const ClientPtr& client) {
  if (!client->deviceID) return;
  std::string name = client->name.value_or(fallbackName(*client, std::nullopt));
  RecentDevices::touch(*client->deviceID, name, client->usb, defaults());
  registry_->touch(*client->deviceID, name, client->display, currentDate());
}

}  // namespace mirava
