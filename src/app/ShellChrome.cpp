/*
 * Ties the menus, status item, request notification, update commands and permission guide to the
 * main window and the display session. State flows in through the port from windowPort(): each
 * update goes to the wrapped window port and then to stateShown(), which refreshes the connections
 * menu, closes the guide and posts or withdraws the notification. Actions flow out through
 * carryOut() to the dispatcher, which reaches back here through commands(). The application
 * delegate is held weakly, so commands that need it do nothing before attach() or after it is
 * gone.
 */
#include "app/ShellChrome.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenuBar>
#include <QWidget>
#include <QWindow>

#include "app/AppDelegate.h"
#include "app/ConnectionsMenu.h"
#include "app/MainMenu.h"
#include "app/RequestNotifier.h"
#include "app/ScreenRecordingGuide.h"
#include "app/StatusItem.h"
#include "app/UpdateCommands.h"
#include "platform/defaults/UserDefaults.h"
#include "window/ConnectionView.h"

namespace mirava {

namespace {

// Wraps another window port so that the chrome sees the same states. The inner port may be null;
// the chrome is still told.
class ChromeWindowPort final : public WindowPort {
 public:
  ChromeWindowPort(std::shared_ptr<WindowPort> inner, ShellChrome& chrome) : inner_(std::move(inner)), chrome_(chrome) {}
  void update(const ConnectionViewValues::State& state) override {
    if (inner_) inner_->update(state);
    chrome_.stateShown(state);
  }
  void updateZoomViewports(const std::map<std::string, ZoomViewport>& viewports) override {
    if (inner_) inner_->updateZoomViewports(viewports);
  }

 private:
  std::shared_ptr<WindowPort> inner_;
  // A plain reference: the port is shared, but it must not be updated after the chrome is
  // destroyed.
  ShellChrome& chrome_;
};

int liveScreens(const std::map<std::string, ScreenInfo>& infos) {
  int live = 0;
  // isLive() counts as 0 or 1, so the sum is the number of live screens.
  for (const auto& [key, info] : infos) live += info.phase.isLive();
  return live;
}

}  // namespace

// The updater, desktop and targets in `parts` must be set, as they are dereferenced here; the
// window, view, store and session may be missing. The order matters: the status item takes a
// reference to the connections menu, and the main menu one to the update commands.
ShellChrome::ShellChrome(Parts parts) : parts_(std::move(parts)) {
  UpdateCommands::Hooks updateHooks;
  updateHooks.refresh = [this] { refresh(); };
  // A guarded pointer, so the hook yields null once the window has been destroyed.
  updateHooks.window = [window = QPointer<QWidget>(parts_.window)] { return window.data(); };
  updates_ = std::make_unique<UpdateCommands>(*parts_.updater, *parts_.desktop, updateHooks);
  connections_ = std::make_unique<ConnectionsMenu>();
  statusItem_ = std::make_unique<StatusItem>(*connections_, StatusItem::Hooks{[this] { showMainWindow(); }, {}});
  RequestNotifier::Hooks notifierHooks;
  notifierHooks.oldestRequestID = [this] { return oldestRequestID(); };
  notifierHooks.windowVisible = [this] { return connectionWindowIsVisible(); };
  notifierHooks.requestAttention = [this] {
    if (parts_.window) QApplication::alert(parts_.window);
  };
  notifierHooks.openRequest = [this](const std::string& id) { openRequest(id); };
  // Built without a bus; useSessionBus() supplies it later.
  notifier_ = std::make_unique<RequestNotifier>(notifierHooks);
  dispatcher_ = std::make_unique<ActionDispatcher>(*parts_.targets, *parts_.desktop, UserDefaults::standard(), commands());
  // The menu bar needs both window and view, because makeMainMenu() moves the one and resizes the
  // other.
  if (parts_.window && parts_.view) {
    bar_ = new QMenuBar(parts_.window);
    mainMenu_ = std::make_unique<MainMenu>(bar_, *updates_, MainMenu::Hooks{[this] { showSettings(); }, parts_.quit});
  }
}

ShellChrome::~ShellChrome() = default;

// The notifier gets the bus in either case; `tray` decides only whether the status item does.
void ShellChrome::useSessionBus(const QDBusConnection& bus, bool tray) {
  notifier_->useBus(bus);
  if (tray) statusItem_->useBus(bus);
}

void ShellChrome::attach(std::weak_ptr<AppDelegate> delegate) { delegate_ = std::move(delegate); }

std::shared_ptr<WindowPort> ShellChrome::windowPort(std::shared_ptr<WindowPort> inner) {
  return std::make_shared<ChromeWindowPort>(std::move(inner), *this);
}

// The constructor calls this while members are still being set up. That works because the lambdas
// capture `this` and look at the members only when they run.
ShellCommands ShellChrome::commands() {
  ShellCommands c;
  c.refresh = [this] { refresh(); };
  c.rebuildMenus = [this] {
    makeMainMenu();
    makeMenuBar();
    connections_->forget();
  };
  c.setMenuBarVisible = [this](bool visible) { statusItem_->setVisible(visible); };
  c.setAutoCheck = [this](bool on) { updates_->setAutoCheck(on); };
  c.checkForUpdates = [this] { updates_->checkForUpdates(); };
  c.startBrowserService = [this] {
    if (auto delegate = delegate_.lock()) delegate->startBrowserService();
  };
  c.disconnectBrowser = [this] {
    if (auto delegate = delegate_.lock()) delegate->disconnectBrowser();
  };
  // Holds a guarded pointer to the view instead of `this`, and does nothing once the view is gone.
  c.finishScreenMove = [view = QPointer<ConnectionView>(parts_.view)] {
    if (view) view->finishScreenMove();
  };
  c.captureAccess = parts_.captureAccess;
  // X11 shows no system prompt for capture access.
  c.viewerURL = [this]() -> std::optional<std::string> {
    auto delegate = delegate_.lock();
    return delegate ? delegate->viewerURL() : std::nullopt;
  };
  c.showPermissionGuide = [this] { showPermissionGuide(); };
  return c;
}

void ShellChrome::carryOut(const ConnectionViewValues::Action& action) { dispatcher_->carryOut(action); }

void ShellChrome::refresh() const {
  if (auto delegate = delegate_.lock()) delegate->refreshUI();
}

void ShellChrome::makeMainMenu() {
  if (!mainMenu_ || !bar_) return;
  // Built before the bar is measured, since its height depends on its entries. With a bar 24 high,
  // the view moves to y = 24 and the window becomes viewHeight + 24 tall. The sizes are set from
  // constants, so building again does not add the height twice.
  mainMenu_->build();
  // The bar sits above the view; the window grows by its height.
  const int height = bar_->sizeHint().height();
  bar_->setGeometry(0, 0, ConnectionView::viewWidth, height);
  parts_.view->move(0, height);
  parts_.window->setFixedSize(ConnectionView::viewWidth, ConnectionView::viewHeight + height);
}

void ShellChrome::makeMenuBar() { statusItem_->build(ActionDispatcher::showsMenuBar(UserDefaults::standard())); }

void ShellChrome::updateAvailable(const UpdateProtocol::Response& reply) { updates_->updateAvailable(reply); }

void ShellChrome::terminate() {
  // Passing true sends the close before this returns, as no event loop may run afterwards to
  // deliver it.
  if (presented_) notifier_->removeConnectionNotification(*presented_, true);
  // Cleared so that a second call has no notification to withdraw.
  presented_.reset();
  if (guide_) guide_->close();
}

void ShellChrome::showMainWindow() {
  QWidget* window = parts_.window;
  if (!window) return;
  // show() alone would leave a minimized window minimized.
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
}

void ShellChrome::showSettings() {
  showMainWindow();
  if (parts_.view) parts_.view->showSettings();
}

// True only when the user can be expected to see the window: the application is active, and the
// window is shown, not minimized and exposed. A window open behind another application therefore
// counts as not visible, and a new request gets a notification.
bool ShellChrome::connectionWindowIsVisible() const {
  QWidget* window = parts_.window;
  if (!window || QGuiApplication::applicationState() != Qt::ApplicationActive) return false;
  if (!window->isVisible() || window->isMinimized()) return false;
  // Exposure is what the window system tells of covering.
  return window->windowHandle() && window->windowHandle()->isExposed();
}

std::optional<std::string> ShellChrome::oldestRequestID() const {
  if (!parts_.session) return std::nullopt;
  auto requests = parts_.session->connectionRequests();
  if (requests.empty()) return std::nullopt;
  return requests.front().id;
}

void ShellChrome::openRequest(const std::string& requestID) {
  showMainWindow();
  refresh();
  if (parts_.view) parts_.view->showConnectionRequest(requestID);
}

// Without a way to locate the settings window there is nothing to attach to, so no guide appears.
// An existing guide is reused, and following again also brings back one that was closed.
void ShellChrome::showPermissionGuide() {
  if (!parts_.settingsWindow) return;
  if (!guide_)
    guide_ = std::make_unique<ScreenRecordingGuide>(QCoreApplication::applicationFilePath(), parts_.settingsWindow);
  guide_->followSystemSettings();
}

// Runs after every state update, so each part must cope with being given the same state again.
void ShellChrome::stateShown(const ConnectionViewValues::State& state) {
  ConnectionSummary summary;
  summary.running = state.running;
  summary.captureAccess = state.permissionGranted;
  summary.browserVisitActive = parts_.store && parts_.store->activeVisit().has_value();
  for (const auto& device : state.devices) summary.devices.push_back({device.name, device.mode});
  summary.liveScreens = parts_.session ? liveScreens(parts_.session->infos()) : 0;
  connections_->update(connectionMenuLines(summary));

  // Once capture is allowed the guide is dropped; a later showPermissionGuide() would build a new
  // one.
  if (state.permissionGranted && guide_) {
    guide_->close();
    guide_.reset();
  }

  std::optional<std::string> oldest;
  if (state.connectionRequest) oldest = state.connectionRequest->id;
  // The same request in a further state changes nothing, so it is not announced twice. When "a" is
  // followed by "b", "a" is withdrawn and "b" takes its place; when no request is left, the old
  // one is only withdrawn.
  if (oldest == presented_) return;
  if (presented_) notifier_->removeConnectionNotification(*presented_);
  // Recorded even when the window is visible and nothing is posted, so hiding the window later
  // does not make this method announce the same request.
  presented_ = oldest;
  if (state.connectionRequest && !connectionWindowIsVisible()) notifier_->notifyAboutConnection(*state.connectionRequest);
}

}  // namespace mirava
