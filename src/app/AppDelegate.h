#pragma once
// The application's one delegate: launches and wires every component, starts
// and stops the display session by itself, runs the browser viewer's service,
// and rebuilds the window's whole state after every change and once a second.
// Main thread only; its timers and delayed work run on the main queue, and
// every closure handed to a component holds the delegate weakly. It knows the
// components only through the ports of ShellPorts.h, so it runs without Qt.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ShellPorts.h"
#include "native/MainDeliveries.h"
#include "platform/Clock.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Queue.h"

namespace mirava {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  using State = ConnectionViewValues::State;
  using Action = ConnectionViewValues::Action;
  enum class Callout { refusedFull, refusedBlocked };

  struct Parts {
    std::shared_ptr<DisplaySessionPort> session;
    std::shared_ptr<DesktopPort> desktop;
    std::shared_ptr<WindowPort> window;
    ShellServices services;
    std::shared_ptr<FrameStore> store;
    // Null: the standard user defaults.
    std::shared_ptr<UserDefaults> defaults;
    Clock now = uptimeClock;
  };

  static constexpr double tickInterval = 1.0;
  static constexpr double calloutSeconds = 60;
  static constexpr double displayChangeDelay = 0.4;
  static constexpr double wakeDelay = 2;
  static constexpr double busyDelay = 2;
  static constexpr double failedStartDelay = 5;
  static constexpr double noFramesWarningAfter = 5;
  static constexpr const char* noVirtualDisplaySwitch = "--no-virtual-display";

  static std::shared_ptr<AppDelegate> make(Parts parts);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch without its window-system steps: capability switch, reporter,
  // callbacks, updater, permission, native server, first refresh, the tick.
  void launch(const std::vector<std::string>& arguments);
  // Stops the tick, the viewer's server, every screen and then the native
  // server; `done` runs once the screens are gone. A second call only waits.
  void terminate(std::function<void()> done);

  void handle(const Action& action);
  void refreshUI();
  // One refreshUI() on the main queue for every request made before it runs,
  // so a burst of component changes costs the window one refresh.
  void requestRefresh();
  void timerTick();
  void showCallout(Callout callout);

  // Display-session lifecycle.
  void scheduleResume(double seconds);
  void startExtension(bool automatic);
  void systemWoke();
  void displayConfigurationChanged();

  // Browser viewer service.
  void startBrowserService();
  void browserServiceDidFail(const std::string& text);
  void disconnectBrowser();
  void updateAddress();

  void reportUsage(MacReportProtocol::Connection connection, bool displayed,
                   std::vector<MacReportProtocol::Device> devices);
  // The capture-access check (X round trips) at most once a second; each
  // refresh checks afresh.
  bool recentCaptureAccess();

  // The viewer address for a first IPv4 address, a port and a token.
  static std::string viewerAddress(const std::string& ip, std::uint16_t port, const std::string& token);
  // The setup link in the current language.
  static std::string setupLink();
  static bool preferredModeIsLAN(UserDefaults& defaults);

  // Read-only views of the delegate's fields.
  bool busy() const { return busy_; }
  bool running() const { return running_; }
  bool resuming() const { return resuming_; }
  bool captureFailed() const { return captureFailed_; }
  double startedAt() const { return startedAt_; }
  const std::string& statusMessage() const { return statusMessage_; }
  const std::optional<std::string>& viewerURL() const { return viewerURL_; }
  const Image& qrImage() const { return qrImage_; }
  bool hasViewerServer() const { return server_ != nullptr; }
  bool browserServiceFailed() const { return browserServiceFailed_; }
  const std::optional<std::int64_t>& browserVisit() const { return browserVisit_; }
  const std::optional<Callout>& callout() const { return callout_; }
  bool terminating() const { return terminating_; }

 private:
  struct Token {};

 public:
  AppDelegate(Token, Parts parts);

 private:
  UserDefaults& defaults() const;
  std::function<void()> weakly(void (AppDelegate::*method)());
  void connectSession();
  void selectCapture(bool access);
  std::string statusText(double now, bool access);
  State buildState(bool access, const std::vector<NativeServer::ConnectedDevice>& devices,
                   const std::vector<NativeServer::ConnectionRequest>& requests, const std::string& status);
  void applyStartRule(bool access, const std::vector<NativeServer::ConnectedDevice>& devices);
  void applyStopRule(bool access, const std::vector<NativeServer::ConnectedDevice>& devices);
  void sendScreenSides();
  CapturePort& capture();
  // The monitors and the main display's id. A refresh that a server delivery
  // asked for reuses a reading younger than a second (reading costs X round
  // trips and a flooding peer can ask for refreshes without end); every
  // other refresh, the timer's included, reads afresh.
  struct Layout {
    std::vector<DesktopMonitor> monitors;
    std::uint32_t mainID = 0;
  };
  const Layout& layout();

  Parts parts_;
  std::unique_ptr<CapturePort> browserCapture_;
  std::optional<std::int64_t> browserVisit_;
  std::unique_ptr<ViewerServerPort> server_;
  std::optional<std::string> viewerURL_;
  Image qrImage_;
  bool browserServiceFailed_ = false;
  bool busy_ = false;
  bool running_ = false;
  bool resuming_ = false;
  double startedAt_ = 0;
  // The backend's frame count when the session last started.
  std::int64_t framesAtStart_ = 0;
  std::shared_ptr<Cancellable> timer_;
  std::vector<std::string> addresses_;
  std::string setupQRLink_;
  Image setupQRImage_;
  std::string statusMessage_;
  bool captureFailed_ = false;
  std::optional<Callout> callout_;
  std::string refusedName_;
  double calloutUntil_ = 0;
  std::shared_ptr<Cancellable> displayChangeWork_;
  std::shared_ptr<Cancellable> resumeWork_;
  bool refreshRequested_ = false;
  bool reuseLayout_ = false;
  Layout layout_;
  std::optional<double> layoutReadAt_;
  // The server queue's hops to the main queue, folded per screen.
  std::shared_ptr<MainDeliveries> hops_ = MainDeliveries::make();
  // The capture-access answer of the last check, and when it was made.
  bool access_ = false;
  std::optional<double> accessCheckedAt_;
  bool terminating_ = false;
  bool terminated_ = false;
  std::vector<std::function<void()>> terminateWaiters_;
};

}  // namespace mirava
