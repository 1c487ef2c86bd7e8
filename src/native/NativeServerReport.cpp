// The report records of admitted iPads, built from their own `device`
// message, and what USB connections teach the server about them (the
// hardware UDID of older systems, the devices verified over a cable).
// Runs on the server queue; makeReportDevice() is pure.

#include <charconv>

#include <nlohmann/json.hpp>

#include "native/NativeServer.h"
#include "platform/BoundedJson.h"
#include "platform/Utf8.h"

namespace mirava {

namespace {

// The first non-empty piece of the version before a ".", as a whole number.
std::optional<long long> majorVersion(const std::string& version) {
  std::size_t start = 0;
  while (start < version.size() && version[start] == '.') ++start;
  std::size_t end = version.find('.', start);
  std::string piece = version.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (piece.empty()) return std::nullopt;
  long long value = 0;
  auto [rest, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || rest != piece.data() + piece.size() || piece.front() == '-') return std::nullopt;
  return value;
}

}  // namespace

std::optional<MacReportProtocol::Device> NativeServer::makeReportDevice(const Bytes& payload, ConnectionMode mode,
                                                                        const std::optional<std::string>& usbUDID,
                                                                        const std::optional<std::string>& knownUDID) {
  auto parsed = parseBoundedJson(validUtf8(payload));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& object = *parsed;
  auto id = object.find("id");
  if (id == object.end() || !id->is_string()) return std::nullopt;
  const auto& idText = id->get_ref<const std::string&>();
  auto uuid = DeviceRegistry::canonicalDeviceID(idText);
  if (!MacReportProtocol::validUUID(idText) || !uuid) return std::nullopt;
  auto hardware = object.find("hardware");
  auto os = object.find("os");
  auto app = object.find("app");
  if (hardware == object.end() || !hardware->is_object()) return std::nullopt;
  if (os == object.end() || !os->is_object()) return std::nullopt;
  if (app == object.end() || !app->is_object()) return std::nullopt;
  auto version = os->find("version");
  if (version == os->end() || !version->is_string()) return std::nullopt;
  auto major = majorVersion(version->get_ref<const std::string&>());
  if (!major) return std::nullopt;

  bool usb = mode == ConnectionMode::usb;
  nlohmann::ordered_json description;
  if (*major > 12) {
    description["id_type"] = "idfv";
    description["id"] = *uuid;
  } else {
    // An older iPad is known by its hardware UDID, which only a cable reveals.
    auto udid = USBMuxBridge::legacyUDID(usb ? usbUDID : knownUDID);
    if (!udid) return std::nullopt;
    description["id_type"] = "udid";
    description["id"] = *udid;
  }
  description["hardware"] = *hardware;
  description["os"] = *os;
  description["app"] = *app;
  description["connection"] = usb ? "usb" : "wifi";
  description["app_verified"] = true;
  if (auto name = object.find("name"); name != object.end()) description["name"] = *name;
  std::string text;
  try {
    text = description.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return MacReportProtocol::parseDevice(text);
}

void NativeServer::updateReport(const ClientPtr& client) {
  client->reportDevice.reset();
  if (!client->authorized || !client->appVerified || !client->metadata || !client->deviceID) return;
  if (client->usb) {
    // Only while the bridge still lists the cable.
    if (!client->usbDeviceID) return;
    std::lock_guard lock(snapshotLock_);
    bool listed = false;
    for (const auto& device : usbDeviceSnapshot_) listed = listed || device.id == *client->usbDeviceID;
    if (!listed) return;
  }
  const std::string& id = *client->deviceID;
  std::optional<std::string> known;
  if (auto found = usbUDIDs_.find(id); found != usbUDIDs_.end()) known = found->second;
  auto device = makeReportDevice(*client->metadata, client->mode, client->usbUDID, known);
  if (!device) return;
  client->reportDevice = device;
  if (!client->usb) return;

  if (auto udid = USBMuxBridge::legacyUDID(client->usbUDID); udid && udid != known) {
    usbUDIDs_[id] = *udid;
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [key, value] : usbUDIDs_) map[key] = value;
    defaults().set(verifiedUSBUDIDsKey, map);
  }
  if (initializedIDs_.insert(id).second) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& value : initializedIDs_) list.push_back(value);  // a std::set is sorted ascending
    defaults().set(initializedUSBDeviceIDsKey, list);
  }
}

}  // namespace mirava
