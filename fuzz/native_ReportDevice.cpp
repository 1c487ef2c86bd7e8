// Arbitrary `device` payloads turned into report records, for each kind of
// connection and with or without a UDID (first byte).

#include <cstddef>
#include <cstdint>

#include "native/NativeServer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirava;
  if (size == 0) return 0;
  std::uint8_t flags = data[0];
  Bytes payload(data + 1, data + size);
  static const std::string udid = "00008027abcdef0123456789abcdef0123456789";
  std::optional<std::string> usbUDID = (flags & 2) ? std::optional(udid) : std::nullopt;
  std::optional<std::string> knownUDID = (flags & 4) ? std::optional(udid) : std::nullopt;
  ConnectionMode mode = (flags & 1) ? ConnectionMode::usb : ConnectionMode::lan;
  auto device = NativeServer::makeReportDevice(payload, mode, usbUDID, knownUDID);
  if (device && device->id.empty()) __builtin_trap();
  return 0;
}
