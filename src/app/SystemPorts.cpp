// The real ports of the delegate: the display session and its native server,
// the X desktop, the viewer server, the browser capture, QR codes, the report
// sender and the updater.

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <exception>

#include "app/QRCode.h"
#include "app/SystemShell.h"
#include "browser/DisplayServer.h"
#include "model/LocalAddresses.h"
#include "screens/DisplaySession.h"
#include "screens/DisplaySystem.h"
#include "services/MacReporter.h"
#include "services/Updater.h"

namespace mirava {

namespace {

// Fills in only screenCaptureAllowed and leaves the other options at their defaults. It is a
// function so that the constructor below can build the options inside its initializer list.
DisplaySession::Options withCaptureCheck(std::function<bool()> captureAccess) {
  DisplaySession::Options options;
  options.screenCaptureAllowed = std::move(captureAccess);
  return options;
}

// Adapts one DisplaySession to the port the delegate talks to. Calls are passed to one of its
// three parts: native() for devices and their connections, screens() for the layout, backend() for
// the encoded streams. Only start, encodedSize and the catch in startNative reshape what comes
// back.
class SystemSession final : public DisplaySessionPort {
 public:
  // The session's own capture-access checks go through `captureAccess`.
  explicit SystemSession(std::function<bool()> captureAccess)
      : session_(DisplaySession::make(NativeServer::make(NativeServer::standardRegistry()),
                                      withCaptureCheck(std::move(captureAccess)))) {}
  // makeSystemPorts publishes this same pointer as ports.display, so window actions and the
  // delegate work on one session.
  const std::shared_ptr<DisplaySession>& display() const { return session_; }

  // Each handler is plainly assigned, so a second call replaces those of the first, and an event
  // raised before this call finds none of them. A new field in SessionEvents reaches nobody until
  // it is assigned here to the part that raises it.
  void connect(SessionEvents e) override {
    auto& native = *session_->native();
    native.onKeyframeNeeded = e.keyframeNeeded;
    native.onUncongested = e.uncongested;
    native.onDeviceRefused = e.deviceRefused;
    native.onDeviceDeparted = e.deviceDeparted;
    native.onChange = e.nativeChanged;
    native.onZoomViewportsChanged = e.zoomViewportsChanged;
    native.onReportSnapshot = e.reportSnapshot;
    native.onError = e.nativeError;
    native.onListening = e.nativeListening;
    session_->backend()->onStreamFailure = e.streamFailure;
    session_->screens()->onChange = e.screensChanged;
  }

  // Turns an exception into its message, since the port reports failure by value. Nothing returned
  // means only that start() did not throw; errors raised through native.onError go to the handler
  // set in connect.
  std::optional<std::string> startNative() override {
    try {
      session_->native()->start();
      return std::nullopt;
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  }
  void stopNative() override { session_->native()->stop(); }
  int connectedCount() const override { return session_->native()->connectedCount(); }
  std::vector<NativeServer::ConnectedDevice> devices() const override { return session_->native()->devices(); }
  std::vector<NativeServer::ConnectionRequest> connectionRequests() const override {
    return session_->native()->connectionRequests();
  }
  std::vector<USBMuxBridge::Device> usbDevices() const override { return session_->native()->usbDevices(); }
  bool hasDisplayedFrame() const override { return session_->native()->hasDisplayedFrame(); }
  std::vector<MacReportProtocol::Device> reportDevices() const override { return session_->native()->reportDevices(); }
  DeviceRegistry& registry() const override { return session_->native()->registry(); }
  std::string macName() const override { return session_->native()->macName(); }
  void respond(const std::string& requestID, bool allow) override { session_->native()->respond(requestID, allow); }
  void broadcastHostInfo() override { session_->native()->broadcastHostInfo(); }
  void updateScreenRecordingPermission(bool granted) override {
    session_->native()->updateScreenRecordingPermission(granted);
  }
  void updateScreenSides(const std::map<std::string, std::string>& map) override {
    session_->native()->updateScreenSides(map);
  }

  std::map<std::string, ScreenInfo> infos() const override { return session_->screens()->infos(); }
  void reconcile() override { session_->screens()->reconcile(); }
  void deviceDeparted(const std::string& key, bool dropped) override {
    session_->screens()->deviceDeparted(key, dropped);
  }
  void streamFailed(const std::string& key, const std::string& message) override {
    session_->screens()->streamFailed(key, message);
  }
  void systemLayoutChanged() override { session_->screens()->systemLayoutChanged(); }
  void restartAll(std::function<void()> done) override { session_->screens()->restartAll(std::move(done)); }

  std::int64_t totalFrames() const override { return session_->frameCount(); }
  std::optional<ConnectionViewValues::PixelSize> encodedSize(const std::string& key) const override {
    auto size = session_->backend()->encodedSize(key);
    // No size for this key stays "nothing" and does not become 0 by 0. Otherwise the numbers are
    // only widened: 1920 by 1080 becomes 1920.0 by 1080.0.
    if (!size) return std::nullopt;
    return ConnectionViewValues::PixelSize{static_cast<double>(size->width), static_cast<double>(size->height)};
  }
  std::set<std::uint32_t> displayIDs() const override { return session_->backend()->displayIDs(); }
  void requestKeyframes(const std::optional<std::string>& key) override {
    session_->backend()->requestKeyframes(key);
  }
  void encodeLatestIfPending(const std::string& key) override { session_->backend()->encodeLatestIfPending(key); }

  // The session starts within this call, but its outcome is always delivered through the main
  // queue, for success and failure alike. An empty optional means success; otherwise it holds the
  // failure's message.
  void start(std::function<void(std::optional<std::string>)> done) override {
    auto failure = session_->start();
    std::optional<std::string> error;
    if (failure) error = failure->message;
    // The closure owns `done` and the message and does not capture `this`, so it depends on
    // nothing that ends with this call.
    mainQueue().async([done = std::move(done), error] { done(error); });
  }
  // Unlike start, `done` goes straight to the session, which decides when to call it.
  void stop(std::function<void()> done) override { session_->stop(std::move(done)); }
  DisplayMode mode() const override { return session_->mode(); }

 private:
  std::shared_ptr<DisplaySession> session_;
};

// Asks displaySystem() afresh in each call and keeps no reference to it. A display system must
// therefore be set before the first call, as run() does before it makes the ports.
class SystemDesktop final : public DesktopPort {
 public:
  // The answer depends only on the X server we talk to, which stays; asking
  // costs round trips, so a refresh in a flood of them reuses it for a second.
  bool captureAccess() override {
    auto time = std::chrono::steady_clock::now();
    // The first call finds checkedAt_ empty and so asks. After a check at 10.0 s, a call at 10.6 s
    // gets the stored answer and one at 11.0 s asks again. The steady clock keeps a change of the
    // wall clock from stretching or cutting that second.
    if (!checkedAt_ || time - *checkedAt_ >= std::chrono::seconds(1)) {
      access_ = displaySystem().captureAccess();
      // This is the time from before the question, so a slow answer uses up part of its own
      // second: one that took 0.3 s is reused for 0.7 s more.
      checkedAt_ = time;
    }
    return access_;
  }
  std::string missingDesktopEntry() override { return displaySystem().missingDesktopEntry(); }
  bool captureNeedsGpu() override { return displaySystem().captureNeedsGpu(); }
  // The namespace must be written out: the bare name would find this method and call itself
  // without end.
  std::vector<std::string> localIPv4s() override { return mirava::localIPv4s(); }
  std::uint32_t mainDisplayID() override { return displaySystem().mainDisplayID(); }
  std::vector<DesktopMonitor> monitors() override {
    std::vector<DesktopMonitor> result;
    for (const auto& display : displaySystem().displays()) result.push_back({display.id, display.name, display.rect});
    return result;
  }

 private:
  // The initial false is never handed out, because an empty checkedAt_ forces a question first.
  bool access_ = false;
  std::optional<std::chrono::steady_clock::time_point> checkedAt_;
};

// Owns a DisplayServer and passes its two callbacks on to the port's own onReady and onError.
class SystemViewerServer final : public ViewerServerPort {
 public:
  explicit SystemViewerServer(std::unique_ptr<DisplayServer> server) : server_(std::move(server)) {
    // The port's handler is looked up when the event fires, so it may be set or replaced after
    // construction. The closures hold `this`, which is why the object must stay at one address
    // while the server can call them.
    server_->onReady = [this] {
      if (onReady) onReady();
    };
    server_->onError = [this](const std::string& text) {
      if (onError) onError(text);
    };
  }
  // Same contract as startNative: nothing on success, the exception's text otherwise.
  std::optional<std::string> start() override {
    try {
      server_->start();
      return std::nullopt;
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  }
  void stop() override { server_->stop(); }
  void disconnectViewers() override { server_->disconnectViewers(); }
  std::optional<std::uint16_t> port() const override { return server_->port(); }
  std::string token() const override { return server_->token(); }

 private:
  std::unique_ptr<DisplayServer> server_;
};

class SystemCapture final : public CapturePort {
 public:
  explicit SystemCapture(std::shared_ptr<FrameStore> store) : capture_(std::move(store)) {}
  void select(std::optional<BrowserCapture::Target> target) override { capture_.select(target); }
  std::optional<std::string> errorMessage() const override { return capture_.errorMessage(); }

 private:
  BrowserCapture capture_;
};

}  // namespace

// Builds the desktop first because the session's capture check goes through it. Sharing that one
// object also means the session, the delegate and the window chrome use the same one-second
// answer.
SystemPorts makeSystemPorts() {
  SystemPorts ports;
  auto desktop = std::make_shared<SystemDesktop>();
  ports.desktop = desktop;
  // The closure holds a share of the desktop, so the check keeps working for as long as the
  // session has it, even after ports.desktop is dropped.
  auto session = std::make_shared<SystemSession>([desktop] { return desktop->captureAccess(); });
  ports.display = session->display();
  ports.session = session;
  auto& services = ports.services;
  services.makeViewerServer = [](std::shared_ptr<FrameStore> store) -> ShellServices::ViewerServerResult {
    try {
      // The pointer is converted to the port type here, so the result holds a server; the catch
      // below returns a string instead, and the caller tells the two apart.
      return std::unique_ptr<ViewerServerPort>(
          std::make_unique<SystemViewerServer>(std::make_unique<DisplayServer>(std::move(store))));
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  };
  services.makeCapture = [](std::shared_ptr<FrameStore> store) {
    return std::unique_ptr<CapturePort>(std::make_unique<SystemCapture>(std::move(store)));
  };
  services.makeQRCode = makeQRCode;
  // The generic parameters take their types from the signature of services.report.
  services.report = [](auto permission, auto connection, auto display, auto devices) {
    MacReporter::shared().update(permission, connection, display, std::move(devices));
  };
  services.startReporter = [] { MacReporter::shared().start(); };
  services.startUpdater = [] { Updater::shared().start(); };
  services.autoUpdates = [] { return Updater::shared().autoCheck(); };
  // The line is passed as an argument and not as the format, so a text such as "50% sent" is
  // logged as it stands.
  services.log = [](const std::string& line) { ::syslog(LOG_ERR, "%s", line.c_str()); };
  services.trace = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Output to a pipe or file is buffered in blocks; without the flush a line could appear late,
    // or be lost if the process ends through _exit.
    std::fflush(stdout);
  };
  return ports;
}

}  // namespace mirava
