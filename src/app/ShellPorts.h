#pragma once
// What the application delegate uses of the components it drives, as small
// interfaces: the display session (native server, screen manager, screen
// backend), the desktop, the browser viewer and the window. The running
// program implements them over the real components (SystemShell); tests use
// fakes. Everything is called on the main thread unless a line says otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "browser/BrowserCapture.h"
#include "browser/FrameStore.h"
#include "model/DeviceRegistry.h"
#include "model/MacReportProtocol.h"
#include "model/RejectionCode.h"
#include "model/ZoomViewport.h"
#include "native/NativeServer.h"
#include "native/USBMuxBridge.h"
#include "screens/DisplayCapability.h"
#include "screens/ScreenInfo.h"
#include "window/ConnectionViewValues.h"

namespace mirava {

// The events the session's components report. keyframeNeeded and uncongested
// arrive on the native server's queue; the others on the main queue.
struct SessionEvents {
  std::function<void(std::optional<std::string> key)> keyframeNeeded;
  std::function<void(std::string key)> uncongested;
  std::function<void(RejectionCode code, std::string name)> deviceRefused;
  std::function<void(std::string key, bool dropped)> deviceDeparted;
  std::function<void()> nativeChanged;
  std::function<void(std::map<std::string, ZoomViewport>)> zoomViewportsChanged;
  std::function<void(MacReportProtocol::Connection, bool displayed, std::vector<MacReportProtocol::Device>)>
      reportSnapshot;
  std::function<void(std::string text)> nativeError;
  // The listener that failed to start listens after all.
  std::function<void()> nativeListening;
  std::function<void(std::string key, std::string message)> streamFailure;
  std::function<void()> screensChanged;
};

class DisplaySessionPort {
 public:
  virtual ~DisplaySessionPort() = default;
  // Installs the callbacks of the native server, the backend and the screen manager.
  virtual void connect(SessionEvents events) = 0;

  // The native server. startNative() answers the failure's description.
  virtual std::optional<std::string> startNative() = 0;
  virtual void stopNative() = 0;
  virtual int connectedCount() const = 0;
  virtual std::vector<NativeServer::ConnectedDevice> devices() const = 0;
  virtual std::vector<NativeServer::ConnectionRequest> connectionRequests() const = 0;
  virtual std::vector<USBMuxBridge::Device> usbDevices() const = 0;
  virtual bool hasDisplayedFrame() const = 0;
  virtual std::vector<MacReportProtocol::Device> reportDevices() const = 0;
  virtual DeviceRegistry& registry() const = 0;
  virtual std::string macName() const = 0;
  virtual void respond(const std::string& requestID, bool allow) = 0;
  virtual void broadcastHostInfo() = 0;
  virtual void updateScreenRecordingPermission(bool granted) = 0;
  virtual void updateScreenSides(const std::map<std::string, std::string>& sides) = 0;

  // The screen manager.
  virtual std::map<std::string, ScreenInfo> infos() const = 0;
  virtual void reconcile() = 0;
  virtual void deviceDeparted(const std::string& key, bool dropped) = 0;
  virtual void streamFailed(const std::string& key, const std::string& message) = 0;
  virtual void systemLayoutChanged() = 0;
  virtual void restartAll(std::function<void()> done) = 0;

  // The screen backend.
  virtual std::int64_t totalFrames() const = 0;
  virtual std::optional<ConnectionViewValues::PixelSize> encodedSize(const std::string& key) const = 0;
  virtual std::set<std::uint32_t> displayIDs() const = 0;
  virtual void requestKeyframes(const std::optional<std::string>& key) = 0;
  virtual void encodeLatestIfPending(const std::string& key) = 0;

  // The session. start()'s `done` runs on the main queue with nothing on
  // success, else the error's description. stop() turns streaming off and
  // stops every screen; `done` runs once they are gone and the mode is idle.
  virtual void start(std::function<void(std::optional<std::string> error)> done) = 0;
  virtual void stop(std::function<void()> done) = 0;
  virtual DisplayMode mode() const = 0;
};

// One monitor of the desktop, its rectangle in the global display space.
struct DesktopMonitor {
  std::uint32_t id = 0;
  std::string name;
  ScreenRect rect;
  bool operator==(const DesktopMonitor&) const = default;
};

class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  // Whether this program may read the screen's pixels.
  virtual bool captureAccess() = 0;
  // The desktop entry whose absence keeps capture refused; empty when none.
  virtual std::string missingDesktopEntry() { return {}; }
  // Capture is refused as the desktop composites without a GPU.
  virtual bool captureNeedsGpu() { return false; }
  virtual std::vector<std::string> localIPv4s() = 0;
  virtual std::uint32_t mainDisplayID() = 0;
  // Every monitor, in the display server's order.
  virtual std::vector<DesktopMonitor> monitors() = 0;
};

// The browser viewer's HTTP server. onReady and onError arrive on the main queue.
class ViewerServerPort {
 public:
  virtual ~ViewerServerPort() = default;
  // The failure's description when the listener cannot be made.
  virtual std::optional<std::string> start() = 0;
  virtual void stop() = 0;
  virtual void disconnectViewers() = 0;
  virtual std::optional<std::uint16_t> port() const = 0;
  virtual std::string token() const = 0;

  std::function<void()> onReady;
  std::function<void(const std::string& text)> onError;
};

class CapturePort {
 public:
  virtual ~CapturePort() = default;
  virtual void select(std::optional<BrowserCapture::Target> target) = 0;
  virtual std::optional<std::string> errorMessage() const = 0;
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual void update(const ConnectionViewValues::State& state) = 0;
  virtual void updateZoomViewports(const std::map<std::string, ZoomViewport>& viewports) = 0;
};

// The rest of what the delegate reaches, as plain functions.
struct ShellServices {
  using ViewerServerResult = std::variant<std::unique_ptr<ViewerServerPort>, std::string>;
  // A new viewer server over the store, or the failure's description.
  std::function<ViewerServerResult(std::shared_ptr<FrameStore>)> makeViewerServer;
  // Called once, on first use.
  std::function<std::unique_ptr<CapturePort>(std::shared_ptr<FrameStore>)> makeCapture;
  // A QR image of the text; an absent image when it cannot be made.
  std::function<Image(const std::string&)> makeQRCode;
  std::function<void(MacReportProtocol::Permission, MacReportProtocol::Connection, MacReportProtocol::Display,
                     std::vector<MacReportProtocol::Device>)>
      report;
  std::function<void()> startReporter;
  std::function<void()> startUpdater;
  std::function<bool()> autoUpdates;
  // Carries out the window actions the delegate does not carry out itself
  // (no refresh of its own: the delegate refreshes after every action).
  std::function<void(const ConnectionViewValues::Action&)> carryOut;
  // A line for the system log, and one for standard output.
  std::function<void(const std::string&)> log;
  std::function<void(const std::string&)> trace;
};

}  // namespace mirava
