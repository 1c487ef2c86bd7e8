#pragma once
// USB-attached iOS devices as usbmuxd reports them. Device is a plain value
// record; its computed names are pure and usable from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace mirava {

class USBMuxBridge {
 public:
  struct Device {
    std::int64_t id = 0;  // usbmuxd's "DeviceID"
    std::optional<std::string> usbSerial;
    std::optional<std::string> model;    // lockdown "ProductType"
    std::optional<std::string> version;  // lockdown "ProductVersion"
    std::optional<std::string> udid;     // the 40-digit hardware identifier, lower case

    // The model's marketing name, or "USB 设备" without a model.
    std::string name() const;
    // "iPadOS 17.4" / "iOS 12.5.7"; nothing without a version.
    std::optional<std::string> system() const;
    bool operator==(const Device&) const = default;
  };

  // The text in lower case when it is exactly 40 hexadecimal digits, not all "0".
  static std::optional<std::string> legacyUDID(const std::optional<std::string>& text);
};

}  // namespace mirava
