#include "screens/ExtendedDesktop.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>

#include "model/AppLanguage.h"
#include "platform/Random.h"
#include "platform/Trace.h"
#include "platform/mutter/MutterClient.h"
#include "platform/x11/MonitorLayout.h"
#include "screens/DisplaySpace.h"
#include "screens/systems/X11CaptureStream.h"

namespace mirava::ExtendedDesktop {

namespace {

constexpr int kLookupAttempts = 12;
// Displays considered by activeDisplayRects, in the server's order.
constexpr std::size_t kMaxListedDisplays = 32;
constexpr double kLookupPause = 0.2;

DisplayFailure failure(std::string message) { return DisplayFailure{"Mirava", 1, std::move(message)}; }

// What a new display's settling looks at to see the desktop's answer to its
// output: when a CRTC configuration was last set once ours was, how often the
// primary flag had been put back after a desktop dropped it, and the output
// with the place it shows (X coordinates) and whether it was connected before.
// Main thread.
struct AwaitedAnswer {
  unsigned long configured = 0;
  std::uint64_t primaryRestorations = 0;
  std::string output;
  bool outputSeenBefore = false;
  x11::Rect place;
};

std::map<std::uint32_t, AwaitedAnswer>& awaitedAnswers() {
  static std::map<std::uint32_t, AwaitedAnswer> answers;
  return answers;
}

std::optional<DisplaySpace> readSpace(std::shared_ptr<x11::Connection>& connection) {
  connection = x11::Connection::shared();
  if (!connection) return std::nullopt;
  return DisplaySpace::read(*connection);
}

std::uint32_t randomRetrySerial() {
  std::uint32_t value = 0;
  if (auto bytes = secureRandomBytes(sizeof value)) std::copy(bytes->begin(), bytes->end(), reinterpret_cast<std::uint8_t*>(&value));
  return 0x30000000u + (value % 0x10000000u);
}

// Puts the display at `origin`: done, or why not. A place the framebuffer
// cannot hold (beyond X's coordinates or the largest framebuffer) is
// cannotGrow.
x11::LayoutResult place(std::uint32_t displayID, DisplayOrigin origin) {
  auto connection = x11::Connection::shared();
  if (!connection) return x11::LayoutResult::refused;
  // One reading and one change under the connection's lock.
  std::lock_guard<std::recursive_mutex> guard(connection->lock());
  DisplaySpace space = DisplaySpace::read(*connection);
  const x11::Monitor* monitor = space.find(displayID);
  if (!monitor || monitor->automatic) return x11::LayoutResult::refused;
  auto target = space.toX(origin.x, origin.y, monitor->rect.width, monitor->rect.height);
  if (!target) return x11::LayoutResult::cannotGrow;
  x11::LayoutResult result = x11::MonitorLayout::move(*connection, displayID, *target);
  if (result != x11::LayoutResult::done) return result;
  ScreenRect now = rect(displayID);
  return now.x == origin.x && now.y == origin.y ? x11::LayoutResult::done : x11::LayoutResult::refused;
}

// The text for a display that could not be put at its origin.
DisplayFailure placementFailure(x11::LayoutResult result) {
  switch (result) {
    case x11::LayoutResult::cannotGrow:
      return arrangementFailure();
    case x11::LayoutResult::outputRefused:
      return failure(L("Could not enable the HiDPI display mode.", "无法启用 HiDPI 副屏模式。"));
    default:
      return failure(L("Could not configure the extended desktop.", "无法将副屏设为扩展桌面。"));
  }
}

std::optional<DisplayFailure> configure(const VDHandle& handle, std::int64_t width, std::int64_t height,
                                        DisplayOrigin origin) {
  if (handle.displayID == 0) return creationFailure(handle.statusCode);
  // The monitor is its one mode: it must have exactly the asked size.
  ScreenRect current = rect(handle.displayID);
  if (current.width != width || current.height != height) return modeUnavailable(width, height);
  x11::LayoutResult placed = place(handle.displayID, origin);
  if (placed != x11::LayoutResult::done) return placementFailure(placed);
  return std::nullopt;
}

}  // namespace

std::string displayUnavailable() { return L("The selected display is unavailable.", "所选屏幕暂不可用。"); }

DisplayFailure creationFailure(std::int64_t statusCode) {
  if (statusCode == 1)
    return failure(L("This desktop does not provide the required virtual display interface.",
                     "当前桌面不提供所需的虚拟显示接口。"));
  std::string stage = std::to_string(statusCode);
  return failure(L("Could not create the virtual display (stage " + stage + "). Try again after this computer wakes.",
                   "无法创建虚拟显示器（阶段 " + stage + "）。请在电脑唤醒后重试。"));
}

DisplayFailure modeUnavailable(std::int64_t width, std::int64_t height) {
  std::string w = std::to_string(width), h = std::to_string(height);
  return failure(L("The " + w + " × " + h + " HiDPI display mode is unavailable.",
                   "系统未提供 " + w + " × " + h + " HiDPI 副屏模式。"));
}

DisplayFailure arrangementFailure() { return failure(L("Could not arrange the displays.", "无法排列显示器。")); }

namespace {

DisplayResult<VDHandle> made(const std::string& name, std::uint32_t serial, std::int64_t width, std::int64_t height,
                             DisplayOrigin origin) {
  const unsigned long primary = primaryFound();
  auto size = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  VDHandle handle = VDCreateVirtualDisplaySized(name, serial, true, size(width), size(height));
  if (handle.displayID == 0 && (handle.statusCode == 3 || handle.statusCode == 5)) {
    std::uint32_t retrySerial = randomRetrySerial();
    syslog(LOG_NOTICE, "Mirava virtual display recovery: serial=%u stage=%ld retrySerial=%u", serial,
           static_cast<long>(handle.statusCode), retrySerial);
    handle = VDCreateVirtualDisplaySized(name, retrySerial, true, size(width), size(height));
    syslog(LOG_NOTICE, "Mirava virtual display recovery result: display=%u stage=%ld", handle.displayID,
           static_cast<long>(handle.statusCode));
  }
  if (auto failed = configure(handle, width, height, origin)) return *failed;  // the handle goes, and its display
  auto connection = x11::Connection::shared();
  AwaitedAnswer& awaited = awaitedAnswers()[handle.displayID];
  awaited.configured = connection ? x11::MonitorLayout::configurationTime(*connection) : 0;
  awaited.primaryRestorations = x11::MonitorLayout::primaryRestorations();
  awaited.output = handle.output;
  awaited.outputSeenBefore = handle.outputSeenBefore;
  if (connection) {
    const DisplaySpace space = DisplaySpace::read(*connection);
    if (const x11::Monitor* monitor = space.find(handle.displayID)) awaited.place = monitor->rect;
  }
  // xfsettingsd answers a new output by dropping the main output's primary
  // flag, and its panel then goes to the first monitor (the iPad's, left or
  // above): the flag found comes back.
  keepPrimaryFound(primary);
  return handle;
}

}  // namespace

Creation create(const std::string& name, std::uint32_t serial, std::int64_t width, std::int64_t height,
                DisplayOrigin origin) {
  const std::uint64_t before = x11::MonitorLayout::changesGivenUp();
  Creation creation{made(name, serial, width, height, origin)};
  creation.givenUp =
      std::holds_alternative<DisplayFailure>(creation.result) && x11::MonitorLayout::changesGivenUp() != before;
  return creation;
}

DisplayResult<VDHandle> createSized(const std::string& name, std::uint32_t serial, std::int64_t width,
                                    std::int64_t height, DisplayOrigin origin) {
  return create(name, serial, width, height, origin).result;
}

bool move(std::uint32_t displayID, DisplayOrigin origin) { return place(displayID, origin) == x11::LayoutResult::done; }

std::vector<ScreenRect> activeDisplayRects(const std::set<std::uint32_t>& excluding) {
  std::shared_ptr<x11::Connection> connection;
  auto space = readSpace(connection);
  if (!space) return {};
  std::vector<const x11::Monitor*> order;
  for (const auto& m : space->monitors) {
    if (order.size() == kMaxListedDisplays) break;
    order.push_back(&m);
  }
  std::uint32_t mainID = space->mainID;
  std::stable_sort(order.begin(), order.end(), [mainID](const x11::Monitor* a, const x11::Monitor* b) {
    if ((a->id == mainID) != (b->id == mainID)) return a->id == mainID;
    return a->id < b->id;
  });
  std::vector<ScreenRect> rects;
  for (const x11::Monitor* m : order) {
    if (!excluding.count(m->id)) rects.push_back(space->toGlobal(m->rect));
  }
  return rects;
}

ScreenRect rect(std::uint32_t displayID) {
  std::shared_ptr<x11::Connection> connection;
  auto space = readSpace(connection);
  if (!space) return {};
  const x11::Monitor* monitor = space->find(displayID);
  return monitor ? space->toGlobal(monitor->rect) : ScreenRect{};
}

ScreenRect follow(std::uint32_t displayID) {
  if (auto connection = x11::Connection::shared()) {
    std::lock_guard<std::recursive_mutex> guard(connection->lock());
    x11::MonitorLayout::followOutput(*connection, displayID);
    return rect(displayID);
  }
  return {};
}

std::uint32_t mainDisplayID() {
  std::shared_ptr<x11::Connection> connection;
  auto space = readSpace(connection);
  return space ? space->mainID : 0;
}

bool isActive(std::uint32_t displayID) {
  std::shared_ptr<x11::Connection> connection;
  auto space = readSpace(connection);
  return space && displayID != 0 && space->find(displayID);
}

std::shared_ptr<Cancellable> repeatOnQueue(Queue& queue, double pause, std::function<bool()> step) {
  auto token = std::make_shared<Cancellable>();
  struct Repeat : std::enable_shared_from_this<Repeat> {
    Queue* queue = nullptr;
    double pause = 0;
    std::function<bool()> step;
    std::shared_ptr<Cancellable> token;

    void run() {
      if (token->isCancelled() || step()) return;
      queue->after(pause, [self = shared_from_this()] { self->run(); });
    }
  };
  auto repeat = std::make_shared<Repeat>();
  repeat->queue = &queue;
  repeat->pause = pause;
  repeat->step = std::move(step);
  repeat->token = token;
  queue.after(0, [repeat] { repeat->run(); });
  return token;
}

namespace {

constexpr double kSettlePause = 0.05;
constexpr int kSettleChecks = 40;

// Window managers whose desktops give a newly connected output a mode of
// their own choosing.
bool arrangesNewOutputs(const std::string& windowManager) {
  return windowManager == "Mutter" || windowManager == "GNOME Shell" || windowManager == "Xfwm4";
}

// Those whose display settings (mutter's DisplayConfig on the session bus)
// show what they have taken in of the outputs, a known one given a mode again
// included.
bool showsDisplaySettings(const std::string& windowManager) {
  return windowManager == "Mutter" || windowManager == "GNOME Shell";
}

// Time-out of one question to the desktop's display settings.
constexpr double kSettingsQuestionLimit = 1.0;

// Whether mutter's display settings show the output lit at the size and place
// it was given: mutter has read the output in as it is now (it reads an
// output's coming and sets its own configuration in one go).
bool settingsShow(const mutter::DisplayConfigState& state, const AwaitedAnswer& awaited) {
  const mutter::Monitor* monitor = state.monitor(awaited.output);
  const mutter::MonitorMode* mode = monitor ? monitor->currentMode() : nullptr;
  const mutter::LogicalMonitor* logical = state.logicalMonitorOf(awaited.output);
  return mode && logical && mode->width == awaited.place.width && mode->height == awaited.place.height &&
         logical->x == awaited.place.x && logical->y == awaited.place.y;
}

// Asks the desktop's display settings, one question at a time, until they
// show the output; the answers come on the queue given.
class SettingsWatch {
 public:
  SettingsWatch(Queue& queue, AwaitedAnswer awaited)
      : client_(std::make_unique<mutter::MutterClient>(queue, kSettingsQuestionLimit)),
        awaited_(std::move(awaited)) {}
  // Asks again unless a question is out; true once an answer showed the output.
  bool shown() {
    if (!*shown_ && !*asking_) {
      *asking_ = true;
      std::weak_ptr<bool> asking = asking_, shown = shown_;
      client_->getCurrentState([asking, shown, awaited = awaited_](mutter::Result<mutter::DisplayConfigState> state) {
        auto out = asking.lock();
        auto seen = shown.lock();
        if (!out || !seen) return;
        *out = false;
        if (state && settingsShow(state.value(), awaited)) *seen = true;
      });
    }
    return *shown_;
  }

 private:
  std::unique_ptr<mutter::MutterClient> client_;
  AwaitedAnswer awaited_;
  std::shared_ptr<bool> asking_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(false);
};

}  // namespace

std::shared_ptr<Cancellable> screen(std::uint32_t displayID,
                                    std::function<void(DisplayResult<CapturableDisplay>)> completion, Queue& queue) {
  int attempt = 0;
  bool exhausted = false;
  return repeatOnQueue(queue, kLookupPause, [=]() mutable {
    // The error comes one pause after the last miss.
    std::shared_ptr<x11::Connection> connection;
    auto space = exhausted ? std::nullopt : readSpace(connection);
    if (!space) {
      completion(failure(displayUnavailable()));
      return true;
    }
    if (const x11::Monitor* m = space->find(displayID)) {
      completion(CapturableDisplay{displayID, m->rect.width, m->rect.height});
      return true;
    }
    exhausted = ++attempt >= kLookupAttempts;
    return false;
  });
}

// How the desktop answered the new output, if it did: it set a mode of its
// own on it (ours is shown again), set up the outputs (mutter applying its
// configuration), dropped the primary flag (xfsettingsd), or its display
// settings show the output as it was given (mutter, for an output it knew).
// What X shows is looked at first: mutter sets its own configuration before
// it answers a question, so a change of its own is in the server by the time
// an answer comes, even where the answer still shows the output as it was.
std::optional<std::string> answer(x11::Connection& c, std::uint32_t displayID, const AwaitedAnswer& awaited,
                                  SettingsWatch* settings) {
  if (!x11::MonitorLayout::showsOwnMode(c, displayID, kVirtualModeNamePrefix)) {
    x11::MonitorLayout::reapplyOwnMode(c, displayID, kVirtualModeNamePrefix);
    return "set a mode of its own";
  }
  if (awaited.configured != 0 && x11::MonitorLayout::configurationTime(c) != awaited.configured)
    return "set up the outputs";
  if (x11::MonitorLayout::primaryRestorations() != awaited.primaryRestorations) return "dropped the primary flag";
  if (settings && settings->shown()) return "shows the output in its display settings";
  return std::nullopt;
}

std::shared_ptr<Cancellable> settle(std::uint32_t displayID, std::function<void()> completion, Queue& queue) {
  AwaitedAnswer awaited;
  if (auto found = awaitedAnswers().extract(displayID)) awaited = std::move(found.mapped());
  int checks = 0;
  std::shared_ptr<SettingsWatch> settings;
  return repeatOnQueue(queue, kSettlePause, [=, &queue]() mutable {
    auto connection = x11::Connection::shared();
    bool done = !connection;
    if (!done && checks == 0) {
      const std::string windowManager = x11::MonitorLayout::windowManagerName(*connection);
      const bool settingsKnown = showsDisplaySettings(windowManager) && !awaited.output.empty();
      done = !arrangesNewOutputs(windowManager);
      if (!done && awaited.outputSeenBefore && !settingsKnown) {
        // The output was connected before it drove this display: the desktop
        // saw no output come, and answers none (xfsettingsd).
        trace("Mirava: display " + std::to_string(displayID) + " came on output " + awaited.output +
              ", known to the desktop already: nothing new for it to answer");
        done = true;
      }
      if (!done && settingsKnown) settings = std::make_shared<SettingsWatch>(queue, awaited);
    }
    if (!done) {
      if (auto how = answer(*connection, displayID, awaited, settings.get())) {
        trace("Mirava: the desktop answered display " + std::to_string(displayID) + ": it " + *how + " (check " +
              std::to_string(checks + 1) + ")");
        done = true;
      } else if (++checks >= kSettleChecks) {
        // It left the output as it was, or answers in a way not seen here.
        trace("Mirava: no answer from the desktop to display " + std::to_string(displayID) + " in " +
              std::to_string(std::lround(kSettleChecks * kSettlePause)) + " s");
        done = true;
      }
    }
    if (done) completion();
    return done;
  });
}

std::shared_ptr<CaptureStream> stream(const CapturableDisplay& display, int width, int height,
                                      const FloatRect& sourceRect) {
  return std::make_shared<X11CaptureStream>(display.displayID, configuration(width, height, sourceRect));
}

StreamConfiguration configuration(int width, int height, const FloatRect& sourceRect) {
  StreamConfiguration c;
  if (!sourceRect.isEmpty()) c.sourceRect = sourceRect;
  c.width = width;
  c.height = height;
  c.minimumFrameInterval = 1.0 / 30;
  c.queueDepth = 3;
  c.showsCursor = true;
  return c;
}

bool preflightScreenCaptureAccess() {
  auto connection = x11::Connection::shared();
  return connection && !x11::MonitorLayout::isXWayland(*connection);
}

}  // namespace mirava::ExtendedDesktop
