/*
 * These fakes stand in for everything the delegate talks to, so its decisions can be tested
 * without a screen, a network or a device. A test sets public fields to choose the answers, drives
 * the delegate, and then reads what was recorded. Calls whose order matters go as text into a
 * CallLog that the session and the viewer server can share, while other calls leave their
 * arguments in fields of their own. Asynchronous session work only stores its callback, and the
 * test completes it later.
 */
#pragma once
// Fakes of the delegate's ports: a display session whose start, stop and
// restart finish when the test says so, a desktop with set answers, a window
// that keeps the last state, a viewer server and a capture that record calls.
// Every call is logged in order in `calls` so a test can check sequences.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ShellPorts.h"

namespace mirava::test {

// Held by shared pointer so that several fakes can write to one list, which then shows the order
// of calls across them. count compares whole strings: "deviceDeparted" does not match
// "deviceDeparted k1 dropped".
struct CallLog {
  std::vector<std::string> calls;
  void add(const std::string& call) { calls.push_back(call); }
  int count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
};

class FakeSession final : public DisplaySessionPort {
 public:
  explicit FakeSession(std::shared_ptr<CallLog> log) : log(std::move(log)) {}

  std::shared_ptr<CallLog> log;
  // The callbacks handed over by connect. A test invokes them to play the session's part towards
  // the delegate.
  SessionEvents events;
  std::optional<std::string> nativeStartError;
  std::vector<NativeServer::ConnectedDevice> connected;
  std::vector<NativeServer::ConnectionRequest> requests;
  std::vector<USBMuxBridge::Device> usb;
  bool displayed = false;
  std::vector<MacReportProtocol::Device> report;
  // Held by pointer so that the const registry() can still return a reference through which the
  // registry is changed.
  std::shared_ptr<DeviceRegistry> registryStore = std::make_shared<DeviceRegistry>();
  std::string name = "Studio";
  std::map<std::string, ScreenInfo> screens;
  std::int64_t frames = 0;
  std::map<std::string, ConnectionViewValues::PixelSize> encoded;
  std::set<std::uint32_t> virtualIDs;
  DisplayMode currentMode = DisplayMode::idle;
  // Empty until the first report, which lets a test tell "never told" from "told it is denied".
  std::optional<bool> permission;
  std::map<std::string, std::string> sides;
  std::vector<std::pair<std::string, bool>> answers;
  std::vector<std::optional<std::string>> keyframeRequests;

  // The callbacks of work in progress. Each slot holds one, so a second start before finishStart
  // replaces the first callback, which is then never called. restartDone has no finishing helper
  // here; the test calls it directly.
  std::function<void(std::optional<std::string>)> startDone;
  std::function<void()> stopDone;
  std::function<void()> restartDone;

  // The mode changes before the callback runs, so code inside the callback already sees the
  // session as extended; after an error the mode stays as it was. The exchange empties the slot
  // first, so a callback that starts again can store a new one without losing it. A start must be
  // pending, since calling an empty std::function throws.
  void finishStart(std::optional<std::string> error = std::nullopt) {
    if (!error) currentMode = DisplayMode::extended;
    std::exchange(startDone, {})(std::move(error));
  }
  // Needs a pending stop for the same reason, and sets the mode to idle before the callback looks
  // at it.
  void finishStop() {
    currentMode = DisplayMode::idle;
    std::exchange(stopDone, {})();
  }

  void connect(SessionEvents e) override { events = std::move(e); }
  std::optional<std::string> startNative() override {
    log->add("startNative");
    return nativeStartError;
  }
  void stopNative() override { log->add("stopNative"); }
  int connectedCount() const override { return static_cast<int>(connected.size()); }
  std::vector<NativeServer::ConnectedDevice> devices() const override { return connected; }
  std::vector<NativeServer::ConnectionRequest> connectionRequests() const override { return requests; }
  std::vector<USBMuxBridge::Device> usbDevices() const override { return usb; }
  bool hasDisplayedFrame() const override { return displayed; }
  std::vector<MacReportProtocol::Device> reportDevices() const override { return report; }
  DeviceRegistry& registry() const override { return *registryStore; }
  std::string macName() const override { return name; }
  // Only records the answer. The request stays in the list until the test takes it out.
  void respond(const std::string& id, bool allow) override { answers.emplace_back(id, allow); }
  void broadcastHostInfo() override { log->add("broadcastHostInfo"); }
  void updateScreenRecordingPermission(bool granted) override { permission = granted; }
  void updateScreenSides(const std::map<std::string, std::string>& s) override { sides = s; }
  std::map<std::string, ScreenInfo> infos() const override { return screens; }
  void reconcile() override { log->add("reconcile"); }
  // The flag becomes a word in the entry: key "k1" with true logs "deviceDeparted k1 dropped",
  // with false "deviceDeparted k1 dismissed".
  void deviceDeparted(const std::string& key, bool dropped) override {
    log->add("deviceDeparted " + key + (dropped ? " dropped" : " dismissed"));
  }
  void streamFailed(const std::string& key, const std::string& message) override {
    log->add("streamFailed " + key + " " + message);
  }
  void systemLayoutChanged() override { log->add("systemLayoutChanged"); }
  // The mode is left alone, so during a restart the session still reports what it did before.
  void restartAll(std::function<void()> done) override {
    log->add("restartAll");
    restartDone = std::move(done);
  }
  std::int64_t totalFrames() const override { return frames; }
  std::optional<ConnectionViewValues::PixelSize> encodedSize(const std::string& key) const override {
    auto found = encoded.find(key);
    if (found == encoded.end()) return std::nullopt;
    return found->second;
  }
  std::set<std::uint32_t> displayIDs() const override { return virtualIDs; }
  // Goes to its own list and not to the log, so its place among the logged calls is not known. An
  // absent key is recorded as an empty entry.
  void requestKeyframes(const std::optional<std::string>& key) override { keyframeRequests.push_back(key); }
  void encodeLatestIfPending(const std::string& key) override { log->add("encodeLatestIfPending " + key); }
  // Returns at once with the mode unchanged, which leaves a test room to act between the request
  // to start and its completion.
  void start(std::function<void(std::optional<std::string>)> done) override {
    log->add("start");
    startDone = std::move(done);
  }
  void stop(std::function<void()> done) override {
    log->add("stop");
    stopDone = std::move(done);
  }
  DisplayMode mode() const override { return currentMode; }
};

// Each call reads the current field, so a test can change access, addresses or monitors between
// two calls. The counters let it check how often the costly questions were asked.
class FakeDesktop final : public DesktopPort {
 public:
  bool access = true;
  std::vector<std::string> addresses{"192.168.1.20"};
  std::uint32_t mainID = 100;
  // The id is the same as mainID, so the main display is found among the monitors. A test that
  // changes one has to keep the other in step.
  std::vector<DesktopMonitor> displays{{100, "DUMMY0", {0, 0, 1920, 1080}}};

  int accessChecks = 0;  // each one X round trips on the real desktop
  std::string entry;      // the desktop entry KDE Plasma wants
  bool needsGpu = false;  // KDE Plasma refuses casts without OpenGL compositing

  bool captureAccess() override {
    ++accessChecks;
    return access;
  }
  std::string missingDesktopEntry() override { return entry; }
  bool captureNeedsGpu() override { return needsGpu; }
  std::vector<std::string> localIPv4s() override { return addresses; }
  std::uint32_t mainDisplayID() override { return mainID; }
  std::vector<DesktopMonitor> monitors() override {
    ++layoutReads;
    return displays;
  }
  int layoutReads = 0;  // each one X round trips on the real desktop
};

// Only the newest state is kept, but updates counts every delivery, even of an equal state, and
// viewports keeps the whole history. An empty state means that no update has come yet.
class FakeWindow final : public WindowPort {
 public:
  std::optional<ConnectionViewValues::State> state;
  int updates = 0;
  std::vector<std::map<std::string, ZoomViewport>> viewports;
  void update(const ConnectionViewValues::State& s) override {
    state = s;
    ++updates;
  }
  void updateZoomViewports(const std::map<std::string, ZoomViewport>& v) override { viewports.push_back(v); }
};

class FakeViewerServer final : public ViewerServerPort {
 public:
  explicit FakeViewerServer(std::shared_ptr<CallLog> log) : log(std::move(log)) {}
  std::shared_ptr<CallLog> log;
  std::optional<std::string> startError;
  std::optional<std::uint16_t> listening;
  std::string currentToken = "aaaa";

  // The attempt is logged even when startError makes it fail. It does not set the port, so a test
  // that needs one fills listening itself.
  std::optional<std::string> start() override {
    log->add("server.start");
    return startError;
  }
  void stop() override { log->add("server.stop"); }
  // Adds a letter so that the token differs after each call: "aaaa" becomes "aaaab", then
  // "aaaabb".
  void disconnectViewers() override {
    log->add("server.disconnectViewers");
    currentToken += "b";
  }
  std::optional<std::uint16_t> port() const override { return listening; }
  std::string token() const override { return currentToken; }
};

class FakeCapture final : public CapturePort {
 public:
  // Every selection in order, with an empty entry where the target was cleared; the last entry is
  // the current choice.
  std::vector<std::optional<BrowserCapture::Target>> selections;
  std::optional<std::string> error;
  void select(std::optional<BrowserCapture::Target> target) override { selections.push_back(target); }
  std::optional<std::string> errorMessage() const override { return error; }
};

}  // namespace mirava::test
