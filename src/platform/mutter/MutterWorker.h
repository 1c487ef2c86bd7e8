#pragma once
// The thread behind MutterClient and its casts: one GMainContext on a thread
// of its own, one GDBusConnection to the session bus made there, mutter's
// names watched, every call asynchronous with the client's time-out. Public
// members may be called from any thread; results and notices go to the
// delivery queue, through a lifeline that shutdown() cuts, so nothing is
// delivered once shutdown() has returned. Internal to platform/mutter.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/mutter/DisplayConfigState.h"
#include "platform/mutter/Failure.h"

typedef struct _GMainContext GMainContext;

namespace mirava::mutter {

enum class CursorMode : uint32_t { Hidden = 0, Embedded = 1, Metadata = 2 };

struct Availability {
  bool screenCast = false;     // org.gnome.Mutter.ScreenCast has an owner
  bool displayConfig = false;  // org.gnome.Mutter.DisplayConfig has an owner
  bool both() const { return screenCast && displayConfig; }
  bool operator==(const Availability&) const = default;
};

// What a cast shares between the worker and its ScreenCast object.
struct CastState {
  std::string sessionPath;
  std::string streamPath;
  uint32_t nodeId = 0;
  // Tells the ScreenCast object that the session closed by itself; cleared
  // (under the lock) when that object stops the cast or goes.
  std::recursive_mutex lock;
  std::function<void()> closed;
};

class MutterWorker {
 public:
  struct Events {
    std::function<void()> monitorsChanged;
    std::function<void(Availability)> availabilityChanged;
  };
  MutterWorker(Queue& deliverOn, double timeoutSeconds, Events events);
  ~MutterWorker();
  MutterWorker(const MutterWorker&) = delete;
  MutterWorker& operator=(const MutterWorker&) = delete;

  // Cuts the lifeline, ends the thread and closes the connection. Returns
  // promptly whatever the bus or mutter do; idempotent.
  void shutdown();

  void availability(std::function<void(Result<Availability>)> done);
  void currentState(std::function<void(Result<DisplayConfigState>)> done);
  void applyMonitorsConfig(uint32_t serial, std::vector<LogicalMonitorConfig> logical,
                           std::function<void(std::optional<Failure>)> done);
  // An empty connector records a new virtual monitor, else that monitor.
  void record(std::string connector, CursorMode cursor, std::function<void(Result<std::shared_ptr<CastState>>)> done);
  // Session.Stop without waiting for the answer; the cast then gives no more notices.
  void stopCast(std::shared_ptr<CastState> cast);

 private:
  struct Impl;
  // Runs work on the thread; dropped after shutdown.
  void post(std::function<void(Impl&)> work);

  std::shared_ptr<Impl> impl_;
  std::mutex postLock_;
  bool running_ = true;
  std::thread thread_;
};

}  // namespace mirava::mutter
