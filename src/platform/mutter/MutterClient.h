#pragma once
// Client of mutter's display services on the session bus (address from
// DBUS_SESSION_BUS_ADDRESS): DisplayConfig (state, placement, change notices)
// and ScreenCast (casts of a new virtual monitor or of an existing one).
// Owns a thread with its own GLib main context and bus connection. Every call
// returns at once and answers later on the queue given at construction, a
// failure after the time-out at the latest, whatever mutter does (absent,
// restarted, stalled). Callbacks and answers run on that queue and never after
// destruction, which may happen at any time and returns promptly. Set the
// on<Event> members on that queue's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/mutter/DisplayConfigState.h"
#include "platform/mutter/Failure.h"
#include "platform/mutter/MutterWorker.h"
#include "platform/mutter/ScreenCast.h"

namespace mirava::mutter {

class MutterClient {
 public:
  static constexpr double kDefaultTimeout = 5;  // seconds per call, and per step of a cast

  explicit MutterClient(Queue& deliverOn, double timeoutSeconds = kDefaultTimeout);
  ~MutterClient();
  MutterClient(const MutterClient&) = delete;
  MutterClient& operator=(const MutterClient&) = delete;

  // Whether mutter's ScreenCast and DisplayConfig names have owners.
  void availability(std::function<void(Result<Availability>)> done);

  void getCurrentState(std::function<void(Result<DisplayConfigState>)> done);
  // A temporary configuration (method 1) based on the state of `serial`;
  // empty when mutter took it, else mutter's error (Failure::Rejected, its text).
  void applyMonitorsConfig(uint32_t serial, std::vector<LogicalMonitorConfig> logicalMonitors,
                           std::function<void(std::optional<Failure>)> done);

  // A cast of a new virtual monitor. Mutter adds the monitor (connector
  // "Meta-N") only once a consumer connects to the node, at the size the
  // consumer asks for, and removes it when the cast stops.
  void recordVirtual(CursorMode cursorMode, std::function<void(Result<std::unique_ptr<ScreenCast>>)> done);
  // A cast of the monitor on `connector`.
  void recordMonitor(const std::string& connector, CursorMode cursorMode,
                     std::function<void(Result<std::unique_ptr<ScreenCast>>)> done);

  // DisplayConfig's MonitorsChanged.
  std::function<void()> onMonitorsChanged;
  // Either name gained or lost its owner, or the bus connection closed (both false).
  std::function<void(Availability)> onAvailabilityChanged;

 private:
  void record(std::string connector, CursorMode cursorMode, std::function<void(Result<std::unique_ptr<ScreenCast>>)> done);

  std::shared_ptr<MutterWorker> worker_;
};

}  // namespace mirava::mutter
