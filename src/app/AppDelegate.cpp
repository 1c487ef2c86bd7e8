/*
 * Runs the program's main-queue logic between the display session, the optional browser viewer
 * server and the window. launch() connects the session's events, starts the native service and
 * sets a repeating timer; events, timer ticks and actions then lead to refreshUI(), which reads
 * access and devices, hands the window a fresh state, reports usage and applies the start and stop
 * rules. Those rules share running_, busy_, resuming_ and terminating_, which keep a start and a
 * stop from overlapping. Callbacks that may fire late hold a weak reference, while a start or stop
 * under way holds a strong one.
 */
#include "app/AppDelegate.h"

#include <algorithm>
#include <set>
#include <utility>

#include "model/AppLanguage.h"
#include "model/DeviceModelNames.h"
#include "screens/ScreenGeometry.h"
#include "services/ServiceOrigin.h"

namespace mirava {

namespace {

// The same texts as the keys in ActionDispatcher. If they differed, a mode or menu-bar choice
// stored there would not be found here.
constexpr const char* permissionRequestedKey = "screenPermissionRequested";
constexpr const char* connectionModeKey = "defaultConnectionMode";
constexpr const char* showMenuBarKey = "showMenuBar";

// Also serves as a mark: the nativeListening handler clears the status text only if it begins with
// this prefix.
std::string nativeFailurePrefix() { return L("App connection service failed: ", "iPad App 连接服务未能启动："); }

std::string calloutText(AppDelegate::Callout callout, const std::string& name) {
  if (callout == AppDelegate::Callout::refusedFull) {
    return L("Declined “" + name + "”: this computer already remembers 3 iPads. Remove one in Settings → Remembered devices.",
             "已自动拒绝“" + name + "”：这台电脑已记住 3 台设备。可在设置 → 已记住的设备里清理不用的。");
  }
  return L("Declined “" + name + "”: it is on the blocked list. Unblock it in Settings → Remembered devices.",
           "已自动拒绝“" + name + "”：它在禁止名单里。可在设置 → 已记住的设备里解除禁止。");
}

ConnectionViewValues::ScreenState screenState(const ScreenInfo& info,
                                              std::optional<ConnectionViewValues::PixelSize> encodedSize) {
  using Phase = ConnectionViewValues::ScreenState::Phase;
  ConnectionViewValues::ScreenState state;
  state.mode = info.mode;
  state.quality = info.quality;
  // Failure is tested first, then live; whatever is neither counts as starting.
  state.phase = info.phase.isFailed() ? Phase::failed(info.phase.message)
                : info.phase.isLive() ? Phase::live()
                                      : Phase::starting();
  state.desktop = info.desktop;
  state.degraded = info.degraded;
  state.notice = info.notice;
  state.orientation = info.orientation;
  state.encodedSize = encodedSize;
  return state;
}

// Joins the parts with a dot between them: {"A", "B"} gives "A · B", and an empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += " · ";
    text += part;
  }
  return text;
}

const DesktopMonitor* findMonitor(const std::vector<DesktopMonitor>& monitors, std::uint32_t id) {
  for (const auto& monitor : monitors) {
    if (monitor.id == id) return &monitor;
  }
  return nullptr;
}

}  // namespace

// The object has to be owned by a shared_ptr: weakly() would otherwise capture an empty reference
// and do nothing, and shared_from_this() would throw.
std::shared_ptr<AppDelegate> AppDelegate::make(Parts parts) {
  return std::make_shared<AppDelegate>(Token{}, std::move(parts));
}

AppDelegate::AppDelegate(Token, Parts parts) : parts_(std::move(parts)) {
  // The viewer server and the browser capture are both handed this one store, so it has to exist
  // before either is made.
  if (!parts_.store) parts_.store = std::make_shared<FrameStore>(parts_.now);
}

UserDefaults& AppDelegate::defaults() const {
  return parts_.defaults ? *parts_.defaults : UserDefaults::standard();
}

// Wraps a method for a timer or an event without keeping the delegate alive; once the delegate is
// gone, the call does nothing.
std::function<void()> AppDelegate::weakly(void (AppDelegate::*method)()) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  return [weak, method] {
    if (auto self = weak.lock()) ((*self).*method)();
  };
}

// ---- Launch, wiring and termination ----

void AppDelegate::launch(const std::vector<std::string>& arguments) {
  if (std::find(arguments.begin(), arguments.end(), noVirtualDisplaySwitch) != arguments.end()) {
    DisplayCapability::simulateUnavailable = true;
  }
  if (parts_.services.startReporter) parts_.services.startReporter();
  // Connected before startNative() below, so that events raised during the start already have
  // their handlers.
  connectSession();
  if (parts_.services.startUpdater) parts_.services.startUpdater();
  parts_.session->updateScreenRecordingPermission(parts_.desktop->captureAccess());
  // A failure here does not end the launch. Its text becomes the status line, and the window and
  // the timer go on as usual.
  if (auto error = parts_.session->startNative()) statusMessage_ = nativeFailurePrefix() + *error;
  refreshUI();
  // The starting point for timerTick(), which tells the devices about the host again only when
  // this list changes.
  addresses_ = parts_.desktop->localIPv4s();
  timer_ = mainQueue().every(tickInterval, weakly(&AppDelegate::timerTick));
}

void AppDelegate::connectSession() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto trace = parts_.services.trace;
  SessionEvents events;
  // One hop waits per screen and kind: the key frame or picture it brings
  // answers every request made before it.
  events.keyframeNeeded = [weak, hops = hops_](std::optional<std::string> key) {
    // The name keeps waiting hops apart: a request without a key waits under "key *", one for
    // screen s under "key s".
    hops->post("key " + key.value_or("*"), [weak, key] {
      if (auto self = weak.lock()) self->parts_.session->requestKeyframes(key);
    });
  };
  events.uncongested = [weak, hops = hops_](std::string key) {
    hops->post("uncongested " + key, [weak, key] {
      if (auto self = weak.lock()) self->parts_.session->encodeLatestIfPending(key);
    });
  };
  events.deviceRefused = [weak](RejectionCode code, std::string name) {
    auto self = weak.lock();
    if (!self) return;
    // Stored before showCallout(), which refreshes at once and builds its text from this name.
    self->refusedName_ = std::move(name);
    self->showCallout(code == RejectionCode::full ? Callout::refusedFull : Callout::refusedBlocked);
  };
  events.deviceDeparted = [weak](std::string key, bool dropped) {
    if (auto self = weak.lock()) self->parts_.session->deviceDeparted(key, dropped);
  };
  events.nativeChanged = weakly(&AppDelegate::requestRefresh);
  events.zoomViewportsChanged = [weak](std::map<std::string, ZoomViewport> viewports) {
    if (auto self = weak.lock()) self->parts_.window->updateZoomViewports(viewports);
  };
  events.reportSnapshot = [weak](MacReportProtocol::Connection connection, bool displayed,
                                 std::vector<MacReportProtocol::Device> devices) {
    if (auto self = weak.lock()) self->reportUsage(connection, displayed, std::move(devices));
  };
  events.nativeError = [weak](std::string text) {
    // Sets the text only; it appears with the next refresh, which this handler does not ask for.
    if (auto self = weak.lock()) self->statusMessage_ = nativeFailurePrefix() + text;
  };
  events.nativeListening = [weak] {
    auto self = weak.lock();
    if (!self) return;
    // rfind with position 0 is a starts-with test. It limits the clearing to a native-service
    // failure, so the text of a failed display start stays.
    if (self->statusMessage_.rfind(nativeFailurePrefix(), 0) == 0) self->statusMessage_.clear();
    self->requestRefresh();
  };
  events.streamFailure = [weak, trace](std::string key, std::string message) {
    if (auto self = weak.lock()) self->parts_.session->streamFailed(key, message);
    // The trace function was copied out of parts_, so this line is written even when the delegate
    // is gone. It shows at most the first eight characters of the key.
    if (trace) trace("Mirava screen " + key.substr(0, 8) + " stopped: " + message);
  };
  events.screensChanged = weakly(&AppDelegate::requestRefresh);
  parts_.session->connect(std::move(events));
}

void AppDelegate::terminate(std::function<void()> done) {
  // Can be called more than once. The first call does the stopping, calls made meanwhile only add
  // their callback to the list, and a call after the end runs its callback straight away.
  if (done) terminateWaiters_.push_back(std::move(done));
  if (terminated_) {
    // The list is emptied before the callbacks run, so one that calls terminate() again does not
    // change the vector being walked.
    auto waiters = std::exchange(terminateWaiters_, {});
    for (auto& waiter : waiters) waiter();
    return;
  }
  if (terminating_) return;
  terminating_ = true;
  // Cancelled before the stop, so that no tick, pending start or layout change reaches a session
  // that is shutting down.
  if (timer_) timer_->cancel();
  if (resumeWork_) resumeWork_->cancel();
  if (displayChangeWork_) displayChangeWork_->cancel();
  resuming_ = false;
  if (server_) server_->stop();
  // The screens go before the native server, so no virtual display outlives the program.
  auto self = shared_from_this();
  // The captured self keeps the delegate alive until the session has stopped. Callers are told
  // only after the native server has been stopped too.
  parts_.session->stop([self] {
    self->parts_.session->stopNative();
    self->running_ = false;
    self->terminated_ = true;
    auto waiters = std::exchange(self->terminateWaiters_, {});
    for (auto& waiter : waiters) waiter();
  });
}

void AppDelegate::timerTick() {
  auto addresses = parts_.desktop->localIPv4s();
  if (addresses != addresses_) {
    addresses_ = std::move(addresses);
    parts_.session->broadcastHostInfo();
  }
  // Checked on each tick while a server exists, because the port or the first local address may
  // have changed since the last one.
  if (server_) updateAddress();
  refreshUI();
}

void AppDelegate::showCallout(Callout callout) {
  callout_ = callout;
  // A new callout replaces the one showing and starts its time afresh. statusText() drops it at
  // the first refresh after this moment.
  calloutUntil_ = parts_.now() + calloutSeconds;
  refreshUI();
}

void AppDelegate::handle(const Action& action) {
  // The browser actions and the answers to requests are handled here, with the server and session
  // this object holds. The rest go to the carryOut service. Every case then ends in the refresh
  // below.
  switch (action.kind) {
    case Action::Case::browserPreview:
      startBrowserService();
      break;
    case Action::Case::disconnectBrowser:
      disconnectBrowser();
      break;
    case Action::Case::respondToConnectionRequest:
      if (auto answer = action.value<ConnectionViewValues::RequestAnswer>()) {
        parts_.session->respond(answer->requestID, answer->allow);
      }
      break;
    default:
      if (parts_.services.carryOut) parts_.services.carryOut(action);
      break;
  }
  refreshUI();
}

// ---- Display-session lifecycle ----

void AppDelegate::scheduleResume(double seconds) {
  // At most one resume waits: a later call replaces the earlier one and its delay. resuming_ stays
  // set until the work has started a session, found one running or given up, which keeps
  // applyStartRule() from scheduling another at each refresh.
  if (resumeWork_) resumeWork_->cancel();
  resuming_ = true;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  resumeWork_ = mainQueue().after(seconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->running_) {
      self->resuming_ = false;
    } else if (self->busy_) {
      // A start or stop is still under way, so the work looks again after a short wait and does
      // not drop the request.
      self->scheduleResume(busyDelay);
    } else {
      self->startExtension(true);
    }
  });
}

void AppDelegate::startExtension(bool) {
  if (busy_ || running_) return;
  if (terminating_ || parts_.session->connectedCount() < 1) {
    // Giving up clears the flag, so that a later refresh with a device connected can schedule a
    // start again.
    resuming_ = false;
    return;
  }
  if (!parts_.desktop->captureAccess()) {
    resuming_ = false;
    refreshUI();
    return;
  }
  // Set before the refresh below, which runs both the start and the stop rule; each of them holds
  // back while this is set.
  busy_ = true;
  statusMessage_.clear();
  refreshUI();
  auto self = shared_from_this();
  parts_.session->start([self](std::optional<std::string> error) {
    if (!error) {
      self->running_ = true;
      self->captureFailed_ = false;
      self->resuming_ = false;
      // The time and frame count at the start are what statusText() measures against when it looks
      // for a session without frames.
      self->startedAt_ = self->parts_.now();
      self->framesAtStart_ = self->parts_.session->totalFrames();
    } else {
      self->captureFailed_ = true;
      self->statusMessage_ = *error;
      // This sets resuming_ again, so the refresh below, which finds busy_ cleared, does not start
      // at once through applyStartRule(); the next try waits for the delay.
      self->scheduleResume(failedStartDelay);
    }
    self->busy_ = false;
    self->refreshUI();
  });
}

void AppDelegate::systemWoke() {
  // A running session restarts its screens in place. Otherwise a start is scheduled, and
  // startExtension() decides then whether a device and access are there.
  if (running_) {
    auto self = shared_from_this();
    parts_.session->restartAll([self] { self->refreshUI(); });
  } else {
    scheduleResume(wakeDelay);
  }
}

void AppDelegate::displayConfigurationChanged() {
  // Changes often come in bursts. Each one restarts the wait, so the session hears of the layout
  // once, after the last change has been followed by a quiet spell.
  if (displayChangeWork_) displayChangeWork_->cancel();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  displayChangeWork_ = mainQueue().after(displayChangeDelay, [weak] {
    if (auto self = weak.lock()) self->parts_.session->systemLayoutChanged();
  });
}

void AppDelegate::applyStartRule(bool access, const std::vector<NativeServer::ConnectedDevice>& devices) {
  if (terminating_) return;
  // Starts only with access, a device and nothing under way. Even a delay of 0 goes through the
  // main queue's timer, so the start is not called straight from the refresh that applies this
  // rule.
  if (access && !devices.empty() && !running_ && !busy_ && !resuming_) scheduleResume(0);
  if (running_) parts_.session->reconcile();
}

void AppDelegate::applyStopRule(bool access, const std::vector<NativeServer::ConnectedDevice>& devices) {
  if (terminating_ || !running_ || busy_) return;
  // The session goes on while access holds and there is a device or a screen left. With no device
  // but one screen still waiting to reconnect, infos() is not empty and nothing stops. Lost access
  // stops it in any case.
  if (access && !(devices.empty() && parts_.session->infos().empty())) return;
  // Set at once although the stop itself is posted, so a refresh in between neither starts nor
  // stops anything. Posting lets the current refresh finish first.
  busy_ = true;
  auto self = shared_from_this();
  mainQueue().async([self] {
    self->parts_.session->stop([self] {
      self->running_ = false;
      self->busy_ = false;
      self->refreshUI();
    });
  });
}

// ---- Browser viewer service ----

CapturePort& AppDelegate::capture() {
  // Made on first use and then kept, also across a stop and a new start of the viewer server.
  if (!browserCapture_) browserCapture_ = parts_.services.makeCapture(parts_.store);
  return *browserCapture_;
}

void AppDelegate::startBrowserService() {
  if (server_) return;
  browserServiceFailed_ = false;
  auto made = parts_.services.makeViewerServer(parts_.store);
  if (auto* error = std::get_if<std::string>(&made)) {
    browserServiceDidFail(*error);
    return;
  }
  auto server = std::move(std::get<std::unique_ptr<ViewerServerPort>>(made));
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The server is owned by this object, so its callbacks hold a weak reference; a strong one would
  // form a cycle and neither would be freed.
  server->onReady = [weak] {
    if (auto self = weak.lock()) {
      self->updateAddress();
      self->refreshUI();
    }
  };
  server->onError = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->browserServiceDidFail(text);
  };
  // Stored before start(), so that a failure or a ready call during the start finds the server in
  // its place.
  server_ = std::move(server);
  if (auto error = server_->start()) browserServiceDidFail(*error);
}

// Reached when the server could not be made, when its start failed and when it reports an error
// later. In the first case server_ is null, and only the failure state and the address are
// updated.
void AppDelegate::browserServiceDidFail(const std::string& text) {
  if (parts_.services.log) parts_.services.log("Mirava browser service failed: " + text);
  if (server_) {
    server_->stop();
    browserVisit_.reset();
    capture().select(std::nullopt);
    // The failure may be reported from inside the server's own callback, so
    // the server is destroyed once that callback has returned.
    std::shared_ptr<ViewerServerPort> retired = std::move(server_);
    mainQueue().async([retired] {});
  }
  browserServiceFailed_ = true;
  // The address and its picture point to the stopped server, so they go before the window is
  // refreshed.
  viewerURL_.reset();
  qrImage_ = Image();
  refreshUI();
}

void AppDelegate::disconnectBrowser() {
  // The server itself stays up. updateAddress() then reads its port and token again, so the window
  // has the values that hold after the disconnect.
  if (server_) server_->disconnectViewers();
  updateAddress();
}

std::string AppDelegate::viewerAddress(const std::string& ip, std::uint16_t port, const std::string& token) {
  return "http://" + ip + ":" + std::to_string(port) + "/?token=" + token;
}

void AppDelegate::updateAddress() {
  auto addresses = parts_.desktop->localIPv4s();
  std::optional<std::uint16_t> port = server_ ? server_->port() : std::nullopt;
  // Without a server, a port or a local address there is nothing to open, so the old address is
  // cleared. With several local addresses the first is used.
  if (!port || addresses.empty()) {
    viewerURL_.reset();
    qrImage_ = Image();
    return;
  }
  auto address = viewerAddress(addresses.front(), *port, server_->token());
  // An image that could not be made is tried again even for the same address.
  if (viewerURL_ == address && qrImage_) return;
  viewerURL_ = address;
  qrImage_ = parts_.services.makeQRCode(address);
}

void AppDelegate::selectCapture(bool access) {
  // Read again at each refresh while a server exists. The capture has a target, the main display,
  // only while a visit is active and access is granted; otherwise it is told to select nothing.
  browserVisit_ = parts_.store->activeVisit();
  if (browserVisit_ && access) {
    capture().select(BrowserCapture::Target{*browserVisit_, layout().mainID, StreamResolution::hd});
  } else {
    capture().select(std::nullopt);
  }
}

// ---- Window state ----

std::string AppDelegate::setupLink() {
  return serviceOrigin() + (currentAppLanguage() == AppLanguage::english ? "/en/open" : "/open") + "?from=qr";
}

bool AppDelegate::preferredModeIsLAN(UserDefaults& defaults) {
  return defaults.string(connectionModeKey) == std::optional<std::string>("lan");
}

std::string AppDelegate::statusText(double now, bool access) {
  // A callout hides statusMessage_ without changing it, so the earlier text returns when the
  // callout's time is over. The warning below replaces either of them.
  if (callout_ && now > calloutUntil_) callout_.reset();
  std::string status = callout_ ? calloutText(*callout_, refusedName_) : statusMessage_;
  // Frames are counted from the session's start, so a later session that
  // captures nothing is warned about as well.
  if (access && running_ && now - startedAt_ > noFramesWarningAfter &&
      parts_.session->totalFrames() == framesAtStart_) {
    status = L("No display frames yet. Check screen recording access in Settings.",
               "尚未收到画面，可在设置中检查录屏权限。");
  }
  return status;
}

void AppDelegate::requestRefresh() {
  // Any number of requests before the queued refresh runs lead to a single one.
  if (refreshRequested_) return;
  refreshRequested_ = true;
  mainQueue().async([weak = weak_from_this()] {
    auto self = weak.lock();
    // A direct refreshUI() in the meantime clears the flag, and the queued refresh is then no
    // longer needed.
    if (!self || !self->refreshRequested_) return;
    self->reuseLayout_ = true;
    self->refreshUI();
  });
}

const AppDelegate::Layout& AppDelegate::layout() {
  double time = parts_.now();
  // A reading made at 10.0 still counts at 10.9 but not at 11.0. A clock that has gone back also
  // makes it old, or the reading could be kept far too long.
  bool recent = layoutReadAt_ && time >= *layoutReadAt_ && time - *layoutReadAt_ < 1.0;
  if (!reuseLayout_ || !recent) {
    layout_ = Layout{parts_.desktop->monitors(), parts_.desktop->mainDisplayID()};
    layoutReadAt_ = time;
  }
  reuseLayout_ = true;  // the rest of this refresh reads the same layout
  return layout_;
}

void AppDelegate::refreshUI() {
  // Cleared first, so a request made while this refresh is running queues another and is not lost.
  refreshRequested_ = false;
  // The destructor clears the flag on every way out, so the next refresh reads the layout afresh
  // unless requestRefresh() sets it again.
  struct EndOfRefresh {
    bool& reuse;
    ~EndOfRefresh() { reuse = false; }
  } endOfRefresh{reuseLayout_};
  auto& session = *parts_.session;
  // A refresh the server asked for (reuseLayout_) reuses an answer under a
  // second old, as it reuses the layout; the shell's own refreshes ask afresh.
  if (!reuseLayout_) accessCheckedAt_.reset();
  const bool access = recentCaptureAccess();
  session.updateScreenRecordingPermission(access);
  if (access && defaults().boolValue(permissionRequestedKey) != std::optional<bool>(true)) {
    // Access that is granted counts as having been asked for. If it is withdrawn later,
    // reportUsage() gives denied and not notDetermined.
    defaults().set(permissionRequestedKey, true);
  }
  auto devices = session.devices();
  // Comes before buildState(), which reads the visit and the capture's error that this may change.
  if (server_) selectCapture(access);
  auto status = statusText(parts_.now(), access);
  auto requests = session.connectionRequests();
  parts_.window->update(buildState(access, devices, requests, status));

  auto connection = MacReportProtocol::Connection::none;
  if (!devices.empty()) {
    // One device without USB is enough for wifi: two on USB and one on the network are reported as
    // wifi.
    bool allUSB = std::all_of(devices.begin(), devices.end(), [](const auto& d) { return d.usb(); });
    connection = allUSB ? MacReportProtocol::Connection::usb : MacReportProtocol::Connection::wifi;
  }
  reportUsage(connection, session.hasDisplayedFrame(), session.reportDevices());

  // The rules come after the window update, with the access and devices it was built from. What
  // they change reaches the window through a later refresh.
  applyStartRule(access, devices);
  sendScreenSides();
  applyStopRule(access, devices);
}

AppDelegate::State AppDelegate::buildState(bool access, const std::vector<NativeServer::ConnectedDevice>& devices,
                                           const std::vector<NativeServer::ConnectionRequest>& requests,
                                           const std::string& status) {
  auto& session = *parts_.session;
  auto& registry = session.registry();
  State state;
  state.displayMode = session.mode();
  state.permissionGranted = access;
  if (!access) {
    state.permissionEntry = parts_.desktop->missingDesktopEntry();
    state.permissionNeedsGpu = parts_.desktop->captureNeedsGpu();
  }
  state.permissionRequested = defaults().boolValue(permissionRequestedKey).value_or(false);
  state.busy = busy_;
  state.running = running_;
  state.displayConfirmed = session.hasDisplayedFrame();
  state.browserConfirmed = server_ && parts_.store->hasDisplayedFrame();

  const auto& monitors = layout().monitors;
  const DesktopMonitor* main = findMonitor(monitors, layout().mainID);
  // An output's name ("DP-1", "screen") is no name for people: the window
  // says the main display as it does everywhere else.
  state.browserScreen = L("Main display", "主屏幕");
  state.browserError = server_ ? capture().errorMessage().value_or("") : "";
  state.browserServiceFailed = browserServiceFailed_;
  if (server_ && browserVisit_) state.browserVisit = static_cast<int>(*browserVisit_);
  if (access) state.qrImage = qrImage_;
  state.address = viewerURL_.value_or("");
  state.macName = session.macName().empty() ? L("Computer", "电脑") : session.macName();
  state.hasPairedDevices = !registry.all().empty();
  // The window gets the first request in full and the others only as a number. That number
  // includes the first, so three waiting requests give 3.
  if (!requests.empty()) {
    const auto& first = requests.front();
    state.connectionRequest = ConnectionViewValues::ConnectionRequest{
        first.id, first.name, first.mode, shownModelName(first.model), first.system, first.remembersApproval};
  }
  state.pendingRequestCount = static_cast<int>(requests.size());

  auto infos = session.infos();
  std::set<std::string> connectedKeys;
  for (const auto& d : devices) {
    ConnectionViewValues::Device row;
    row.id = d.id;
    row.name = d.name;
    row.mode = d.mode;
    row.initialized = d.initialized;
    row.model = shownModelName(d.model.value_or(""));
    row.system = d.system.value_or("");
    row.displayedFrame = d.displayedFrame;
    row.remoteZoom = d.remoteZoom;
    // A device whose screen the session does not list yet keeps the row's default screen value.
    if (auto info = infos.find(d.screen); info != infos.end()) {
      row.screen = screenState(info->second, session.encodedSize(d.screen));
    }
    std::vector<std::string> detail;
    if (d.model) detail.push_back(row.model);
    if (d.system) detail.push_back(*d.system);
    detail.push_back(running_ && d.displayedFrame ? L("Displaying", "画面显示中") : L("Waiting for display", "等待画面"));
    row.detail = joined(detail);
    if (d.display) {
      row.display = std::to_string(d.display->pointWidth()) + " × " + std::to_string(d.display->pointHeight());
    }
    state.devices.push_back(std::move(row));
    connectedKeys.insert(d.screen);
  }

  for (const auto& [key, info] : infos) {
    // A screen whose device is connected already has its row above. One without a registry record
    // is left out, as there is no name to show.
    if (!info.reconnecting || connectedKeys.count(key)) continue;
    auto record = registry.record(key);
    if (!record) continue;
    state.reconnecting.push_back({key, record->name, info.desktop});
  }
  std::sort(state.reconnecting.begin(), state.reconnecting.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  state.mainDisplay = main ? main->rect : ScreenRect{0, 0, 0, 0};
  auto virtualIDs = session.displayIDs();
  for (const auto& monitor : monitors) {
    // The main display has its own field, and the session's virtual displays are the devices'
    // screens, so neither belongs among the external ones.
    if (monitor.id == layout().mainID || virtualIDs.count(monitor.id)) continue;
    state.externalDisplays.push_back({std::to_string(monitor.id), monitor.name, monitor.rect});
  }

  for (const auto& usb : session.usbDevices()) {
    state.usbDevices.push_back({usb.udid.value_or(std::to_string(usb.id)), usb.name(), usb.version.value_or("")});
  }
  state.preferredMode = preferredModeIsLAN(defaults()) ? ConnectionMode::lan : ConnectionMode::direct;

  std::set<std::string> online;
  for (const auto& d : session.devices()) online.insert(d.id);
  for (const auto& record : registry.all()) {
    state.rememberedDevices.push_back({record.id, record.name, online.count(record.id) > 0, false,
                                       record.autoReconnect});
  }
  // Blocked devices share the list with the remembered ones but are entered as not online,
  // whatever the session says.
  for (const auto& blocked : registry.blockedDevices()) {
    state.rememberedDevices.push_back({blocked.id, blocked.name, false, true, true});
  }
  for (const auto& declined : registry.declinedDevices()) {
    state.declinedDevices.push_back({declined.name, declined.lastDeclinedAt});
  }
  state.status = status;
  state.autoUpdates = parts_.services.autoUpdates ? parts_.services.autoUpdates() : true;
  auto menuBar = defaults().value(showMenuBarKey);
  // A missing value or one that is not a Boolean shows the menu-bar item. The type is checked
  // first, because get<bool>() throws on another type.
  state.showMenuBar = menuBar && menuBar->is_boolean() ? menuBar->get<bool>() : true;
  state.language = currentAppLanguage();

  auto link = setupLink();
  // A picture that could not be made is tried again at the next refresh.
  if (link != setupQRLink_ || !setupQRImage_) {
    setupQRLink_ = link;
    setupQRImage_ = parts_.services.makeQRCode(link);
  }
  state.setupLink = setupQRLink_;
  state.setupQRImage = setupQRImage_;
  return state;
}

void AppDelegate::reportUsage(MacReportProtocol::Connection connection, bool displayed,
                              std::vector<MacReportProtocol::Device> devices) {
  using namespace MacReportProtocol;
  // Also called from the reportSnapshot event, outside a refresh, so it takes the answer that may
  // be up to a second old and does not ask the desktop each time.
  bool access = recentCaptureAccess();
  Permission permission = access ? Permission::granted
                          : defaults().boolValue(permissionRequestedKey).value_or(false) ? Permission::denied
                                                                                           : Permission::notDetermined;
  bool viewerActive = server_ && parts_.store->snapshot(false).viewerActive;
  // An active browser viewer is reported as wifi, even when all the devices are on USB.
  if (viewerActive) connection = Connection::wifi;
  Display display = Display::idle;
  // Streaming needs access and a frame shown, either by the running session or to an active
  // viewer. It is tested before the error, so a working viewer outweighs a failed session start.
  if (access && ((running_ && displayed) || (viewerActive && parts_.store->hasDisplayedFrame()))) {
    display = Display::streaming;
  } else if (captureFailed_ || (viewerActive && capture().errorMessage())) {
    display = Display::error;
  }
  if (parts_.services.report) parts_.services.report(permission, connection, display, std::move(devices));
}

bool AppDelegate::recentCaptureAccess() {
  double time = parts_.now();
  // An answer from 5.0 serves until just before 6.0. A clock that has gone back asks again, as in
  // layout().
  if (!accessCheckedAt_ || time - *accessCheckedAt_ >= 1.0 || time < *accessCheckedAt_) {
    access_ = parts_.desktop->captureAccess();
    accessCheckedAt_ = time;
  }
  return access_;
}

void AppDelegate::sendScreenSides() {
  const auto& monitors = layout().monitors;
  const DesktopMonitor* main = findMonitor(monitors, layout().mainID);
  ScreenRect mainRect = main ? main->rect : ScreenRect{0, 0, 0, 0};
  std::map<std::string, std::string> sides;
  for (const auto& [key, info] : parts_.session->infos()) {
    // Only live screens with a known place on the desktop get a side. The map is built from
    // nothing each time, so a screen that has stopped being live drops out of it.
    if (!info.phase.isLive() || !info.desktop) continue;
    if (auto side = ScreenGeometry::dockSide(*info.desktop, mainRect)) sides[key] = *side;
  }
  parts_.session->updateScreenSides(sides);
}

}  // namespace mirava
