#pragma once
// Reaches the companion app through a USB cable: a client of usbmuxd that
// follows attached iOS devices on one connection (the listen thread), asks
// each device's lockdown service for its model and version, and keeps a
// tunnel open to the app's port on every attached device (one worker thread
// per device). Tunnels go to the owner through onTunnel, the device list
// through onDevices (called with the bridge's lock held: never call back).
// The owner sets both before start(); the threads end with the bridge.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  // Receives a connected socket to the app's port (ownership passes with it)
  // and a `done` to call exactly once when finished with it; returns the
  // function the bridge calls (perhaps more than once) to end the tunnel.
  using Tunnel = std::function<std::function<void()>(int socket, const Device& device, std::function<void()> done)>;
  using Devices = std::function<void(const std::vector<Device>& devices)>;

  // The usbmuxd socket: the given path; else $USBMUXD_SOCKET_ADDRESS
  // ("UNIX:/path", a path, or "host:port"); else "/var/run/usbmuxd".
  explicit USBMuxBridge(std::string socketAddress = {});
  ~USBMuxBridge();
  USBMuxBridge(const USBMuxBridge&) = delete;
  USBMuxBridge& operator=(const USBMuxBridge&) = delete;

  Tunnel onTunnel;
  Devices onDevices;

  // Starts the listen thread once; later calls do nothing.
  void start();

  // The text in lower case when it is exactly 40 hexadecimal digits, not all "0".
  static std::optional<std::string> legacyUDID(const std::optional<std::string>& text);
  static std::string socketAddress(const std::string& configured);
  // True on the bridge's own threads (the listen thread, the device workers),
  // where its owner must never be destroyed: ~USBMuxBridge waits for them.
  static bool onBridgeThread();

  // What the bridge's threads share; they hold it, not the bridge.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirava
