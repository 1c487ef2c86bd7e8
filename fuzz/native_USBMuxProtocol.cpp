// usbmuxd messages and lockdown replies as they arrive from the socket: the
// length checks, the property-list parser and the readers of its members.

#include <cstddef>
#include <cstdint>
#include <span>

#include "native/USBMuxProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirava;
  std::span<const std::uint8_t> bytes(data, size);
  if (auto length = usbmux::messageLength(bytes)) {
    auto body = bytes.subspan(usbmux::headerSize, std::min<std::size_t>(*length, size) - usbmux::headerSize);
    if (auto dictionary = usbmux::parseDictionary(body)) {
      (void)usbmux::succeeded(*dictionary);
      (void)usbmux::lockdownValue(*dictionary);
      (void)usbmux::xml(*dictionary);
    }
  }
  if (auto length = usbmux::lockdownLength(bytes)) {
    auto body = bytes.subspan(4, std::min<std::size_t>(*length, size - 4));
    if (auto reply = usbmux::parseDictionary(body)) (void)usbmux::lockdownValue(*reply);
  }
  if (auto whole = usbmux::parseDictionary(bytes)) (void)usbmux::succeeded(*whole);
  return 0;
}
