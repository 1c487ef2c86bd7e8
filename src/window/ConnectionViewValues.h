#pragma once
// The values of the connection window: the state the shell pushes into it,
// its rows, the actions it sends back and its pages. Plain values, copied
// freely and compared by value; main thread only, like the window. The window
// widget derives from ConnectionViewValues, so these read as
// ConnectionView::State, ConnectionView::Action and so on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/AppLanguage.h"
#include "model/ConnectionMode.h"
#include "model/ScreenSettings.h"
#include "screens/DisplayCapability.h"
#include "screens/ScreenRect.h"
#include "window/Image.h"

namespace mirava {

struct ConnectionViewValues {
  enum class Page { home, setup, browser, store, pairing, verification, legacy, connected, settings, version, devices };

  // settings, version and devices: the navigation treats them together.
  static bool inSettingsGroup(Page page) {
    return page == Page::settings || page == Page::version || page == Page::devices;
  }

  // A size in pixels, as the encoder reports it.
  struct PixelSize {
    double width = 0;
    double height = 0;
    bool operator==(const PixelSize&) const = default;
  };

  // The live state of one device's screen.
  struct ScreenState {
    struct Phase {
      enum class Case { failed, starting, live };
      Case kind = Case::starting;
      std::string message;  // the failure message of `failed`

      static Phase failed(std::string message) { return {Case::failed, std::move(message)}; }
      static Phase starting() { return {Case::starting, {}}; }
      static Phase live() { return {Case::live, {}}; }
      bool operator==(const Phase&) const = default;
    };

    ScreenMode mode = ScreenMode::extend;
    ScreenQuality quality = ScreenQuality::sd;
    Phase phase;
    std::optional<ScreenRect> desktop;  // absent for a mirror or before placement
    bool degraded = false;
    std::optional<std::string> notice;
    ScreenOrientation orientation = ScreenOrientation::landscape;
    std::optional<PixelSize> encodedSize;

    // "2048 × 1536", fractions dropped; absent without an encoded size.
    std::optional<std::string> encodedResolution() const;
    bool operator==(const ScreenState&) const = default;
  };

  // One admitted iPad.
  struct Device {
    std::string id;
    std::string name;
    ConnectionMode mode = ConnectionMode::direct;
    std::string detail;
    bool initialized = false;
    std::string model;   // empty when not reported
    std::string system;  // "iPadOS 17.2"; empty when not reported
    std::optional<ScreenState> screen;
    std::string display;  // "1180 × 820" in points; empty when not reported
    bool displayedFrame = false;
    bool remoteZoom = false;

    // "iPhone" for an iPhone model, else "iPad".
    std::string productName() const;
    // Model (left out when it equals the name) and system, joined by " · ".
    std::string information() const;
    bool operator==(const Device&) const = default;
  };

  // One connection waiting for approval.
  struct ConnectionRequest {
    std::string id;  // the request's UUID
    std::string name;
    ConnectionMode mode = ConnectionMode::direct;
    std::string model;
    std::string system;
    bool remembersApproval = false;

    // The rule of Device::information on this request.
    std::string deviceInformation() const;
    bool operator==(const ConnectionRequest&) const = default;
  };

  struct USBDevice {
    std::string id;
    std::string name;
    std::string systemVersion;
    bool operator==(const USBDevice&) const = default;
  };

  // A screen kept while its device reconnects.
  struct Reconnecting {
    std::string id;  // the screen key
    std::string name;
    std::optional<ScreenRect> rect;
    bool operator==(const Reconnecting&) const = default;
  };

  // A physical display other than the main one.
  struct ExternalDisplay {
    std::string id;  // decimal display number
    std::string name;
    ScreenRect rect;
    bool operator==(const ExternalDisplay&) const = default;
  };

  // The colours a status line can take; the widgets map them to the system colours.
  enum class StatusColor { secondaryLabel, systemGreen, systemRed, systemOrange };

  // One row of the displays page's list, built afresh on every render.
  struct ScreenListRow {
    std::string id;      // "mac", "external:<number>", or a device or screen id
    std::string symbol;  // name of the symbol image
    std::string name;
    std::string status;
    StatusColor statusColor = StatusColor::secondaryLabel;
    bool operator==(const ScreenListRow&) const = default;
  };

  // Everything the window shows, built afresh by the shell on every refresh.
  // Images compare by presence (see Image), every other field by value.
  struct State {
    struct RememberedDevice {
      std::string id;
      std::string name;
      bool online = false;
      bool blocked = false;
      bool autoReconnect = false;
      bool operator==(const RememberedDevice&) const = default;
    };
    struct DeclinedDevice {
      std::string name;
      std::chrono::system_clock::time_point date;
      bool operator==(const DeclinedDevice&) const = default;
    };

    bool permissionRequested = false;
    bool permissionGranted = false;
    // The desktop entry that must name this program before the desktop grants
    // capture (KDE Plasma); empty where the usual permission texts apply.
    std::string permissionEntry;
    // The desktop refuses capture as it composites without a GPU (KDE Plasma
    // records the screen only with OpenGL compositing).
    bool permissionNeedsGpu = false;
    bool busy = false;
    bool running = false;
    bool displayConfirmed = false;
    std::optional<int> browserVisit;
    bool browserConfirmed = false;
    std::string browserScreen;
    std::string browserError;
    bool browserServiceFailed = false;
    Image qrImage;
    std::string address;
    std::string macName;
    bool hasPairedDevices = false;
    std::optional<ConnectionRequest> connectionRequest;
    int pendingRequestCount = 0;
    std::vector<Device> devices;
    std::vector<USBDevice> usbDevices;
    ConnectionMode preferredMode = ConnectionMode::direct;
    std::string status;
    bool autoUpdates = true;
    bool showMenuBar = true;
    AppLanguage language = currentAppLanguage();
    std::vector<RememberedDevice> rememberedDevices;  // remembered first, then blocked
    Image setupQRImage;
    std::string setupLink;
    std::vector<Reconnecting> reconnecting;
    ScreenRect mainDisplay{0, 0, 1440, 900};
    std::vector<ExternalDisplay> externalDisplays;
    DisplayMode displayMode = DisplayMode::idle;
    std::vector<DeclinedDevice> declinedDevices;

    bool operator==(const State&) const = default;
  };

  // A device action's payload: the device (or screen) id and one value.
  template <class Value>
  struct ForDevice {
    std::string id;
    Value value;
    bool operator==(const ForDevice&) const = default;
  };
  struct RequestAnswer {
    std::string requestID;
    bool allow = false;
    bool operator==(const RequestAnswer&) const = default;
  };

  // Everything the window asks the shell to do: the case and its payload.
  // Built only through the named constructors, so the payload fits the case.
  struct Action {
    enum class Case {
      disconnectDevice,
      forgetDevice,
      blockDevice,
      unblockDevice,
      setAutoReconnect,
      connectionMode,
      language,
      autoUpdates,
      menuBar,
      respondToConnectionRequest,
      setOrientation,
      setZoom,
      setScreenMode,
      setScreenQuality,
      retryScreen,
      moveScreen,
      permission,
      copyURL,
      copySetupLink,
      openStore,
      legacyGuide,
      checkUpdates,
      browserPreview,
      disconnectBrowser,
      openDisplaySettings,
    };
    using Payload = std::variant<std::monostate, std::string, bool, ConnectionMode, AppLanguage, RequestAnswer,
                                 ForDevice<bool>, ForDevice<ScreenOrientation>, ForDevice<std::uint8_t>,
                                 ForDevice<ScreenMode>, ForDevice<ScreenQuality>, ForDevice<ScreenOrigin>>;

    Case kind;
    Payload payload;

    static Action disconnectDevice(std::string id) { return {Case::disconnectDevice, std::move(id)}; }
    static Action forgetDevice(std::string id) { return {Case::forgetDevice, std::move(id)}; }
    static Action blockDevice(std::string id) { return {Case::blockDevice, std::move(id)}; }
    static Action unblockDevice(std::string id) { return {Case::unblockDevice, std::move(id)}; }
    static Action setAutoReconnect(std::string id, bool on) {
      return {Case::setAutoReconnect, ForDevice<bool>{std::move(id), on}};
    }
    static Action connectionMode(ConnectionMode mode) { return {Case::connectionMode, mode}; }
    static Action language(AppLanguage language) { return {Case::language, language}; }
    static Action autoUpdates(bool on) { return {Case::autoUpdates, on}; }
    static Action menuBar(bool on) { return {Case::menuBar, on}; }
    static Action respondToConnectionRequest(std::string requestID, bool allow) {
      return {Case::respondToConnectionRequest, RequestAnswer{std::move(requestID), allow}};
    }
    static Action setOrientation(std::string id, ScreenOrientation orientation) {
      return {Case::setOrientation, ForDevice<ScreenOrientation>{std::move(id), orientation}};
    }
    // zoom: half the zoom percentage, 50 (whole display) to 200.
    static Action setZoom(std::string id, std::uint8_t zoom) {
      return {Case::setZoom, ForDevice<std::uint8_t>{std::move(id), zoom}};
    }
    static Action setScreenMode(std::string id, ScreenMode mode) {
      return {Case::setScreenMode, ForDevice<ScreenMode>{std::move(id), mode}};
    }
    static Action setScreenQuality(std::string id, ScreenQuality quality) {
      return {Case::setScreenQuality, ForDevice<ScreenQuality>{std::move(id), quality}};
    }
    static Action retryScreen(std::string id) { return {Case::retryScreen, std::move(id)}; }
    static Action moveScreen(std::string id, ScreenOrigin origin) {
      return {Case::moveScreen, ForDevice<ScreenOrigin>{std::move(id), origin}};
    }
    static Action permission() { return {Case::permission, {}}; }
    static Action copyURL() { return {Case::copyURL, {}}; }
    static Action copySetupLink() { return {Case::copySetupLink, {}}; }
    static Action openStore() { return {Case::openStore, {}}; }
    static Action legacyGuide() { return {Case::legacyGuide, {}}; }
    static Action checkUpdates() { return {Case::checkUpdates, {}}; }
    static Action browserPreview() { return {Case::browserPreview, {}}; }
    static Action disconnectBrowser() { return {Case::disconnectBrowser, {}}; }
    static Action openDisplaySettings() { return {Case::openDisplaySettings, {}}; }

    // The device, screen or request id the action names; empty for the others.
    std::string id() const;
    // The payload as a value of type T; nothing when it holds another type.
    template <class T>
    std::optional<T> value() const {
      if (auto* held = std::get_if<T>(&payload)) return *held;
      return std::nullopt;
    }

    bool operator==(const Action&) const = default;
  };
};

}  // namespace mirava
