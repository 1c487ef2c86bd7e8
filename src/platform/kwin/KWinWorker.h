#pragma once
// The thread behind KWinClient: one Wayland connection to KWin, its objects
// and every pending request with its deadline. Calls come from any thread and
// are handed to the worker's thread; answers go to the delivery queue, and
// none runs after shutdown(). Nothing here waits on KWin: writes that KWin
// does not take stay buffered, and each request fails at its deadline.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/kwin/KWinClient.h"

namespace mirava::kwin {

// The newest version of the output device registry whose events this client
// handles, and those of the devices and modes it hands out, which take the
// registry's version (Plasma 6.7's). A newer protocol file adds events that
// would meet no handler, on which libwayland aborts: raise it only with the
// listeners.
constexpr std::uint32_t kDeviceRegistryHandled = 23;

// The version the output device registry is bound at, of the one KWin offers
// and the one the build's protocol file knows.
constexpr std::uint32_t deviceRegistryVersion(std::uint32_t offered, std::uint32_t known) {
  return std::min({offered, known, kDeviceRegistryHandled});
}

class KWinWorker : public std::enable_shared_from_this<KWinWorker> {
 public:
  struct Events {
    std::function<void(const OutputState&)> outputs;
    std::function<void(Availability)> availability;
  };
  // A new virtual output (virtualName set) or an existing output's cast.
  struct CastRequest {
    std::string virtualName;
    std::string output;
    int width = 0;
    int height = 0;
    double scale = 1;
    Pointer pointer = Pointer::Embedded;
  };

  static std::shared_ptr<KWinWorker> start(Queue& deliverOn, double timeoutSeconds, Events events);
  ~KWinWorker();

  // Ends the thread and every delivery; on the delivery queue's thread.
  void shutdown();

  void stream(CastRequest request, std::function<void(Result<std::unique_ptr<Cast>>)> done);
  void apply(std::vector<Placement> placements, std::function<void(std::optional<Failure>)> done);

  // A cast handed over (adopt) and closed by its owner (close); delivery queue only.
  void adopt(std::uint64_t id, Cast* cast);
  void close(std::uint64_t id);

  struct Impl;

 private:
  KWinWorker() = default;
  // Runs `work` on the delivery queue unless shut down by then.
  void deliver(std::function<void()> work);
  void castClosed(std::uint64_t id);

  Queue* deliverOn_ = nullptr;
  Events events_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<Impl> impl_;
  // Delivery queue only.
  std::map<std::uint64_t, Cast*> casts_;
};

}  // namespace mirava::kwin
