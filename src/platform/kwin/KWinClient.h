#pragma once
// Client of KWin's Wayland protocols on the display of WAYLAND_DISPLAY:
// outputs and their places (kde_output_device_v2, kde_output_order_v1),
// placement (kde_output_management_v2) and screen casts of a new virtual
// output or of an existing one (zkde_screencast_unstable_v1), each a PipeWire
// node. Owns a thread with its own Wayland connection, which reconnects while
// KWin is absent. Every call returns at once and answers later on the queue
// given at construction, a failure after the time-out at the latest, whatever
// KWin does (absent, restarted, stalled). Callbacks and answers run on that
// queue and never after destruction, which may happen at any time there and
// returns promptly. Set the on<Event> members on that queue's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/kwin/OutputState.h"
#include "platform/kwin/Result.h"

namespace mirava::kwin {

class KWinWorker;

// What KWin offers this program. KWin lists the screen cast interface only
// for a program whose executable an installed desktop entry names with
// X-KDE-Wayland-Interfaces.
struct Availability {
  bool connected = false;
  bool screencast = false;
  bool management = false;
  bool devices = false;
  bool all() const { return connected && screencast && management && devices; }
  bool operator==(const Availability&) const = default;
};

// Pointer modes of a cast.
enum class Pointer : std::uint32_t { Hidden = 1, Embedded = 2, Metadata = 4 };

// One screen cast, ready (its PipeWire node named) when the client hands it
// over. Owned on the client's delivery queue; stop() or destruction closes it
// (not waited for). onClosed runs on that queue when the cast ends by itself:
// KWin closed it or the connection broke.
class Cast {
 public:
  Cast(std::shared_ptr<KWinWorker> worker, std::uint64_t id, std::uint32_t node);
  ~Cast();
  Cast(const Cast&) = delete;
  Cast& operator=(const Cast&) = delete;

  std::uint32_t nodeId() const { return node_; }
  // Idempotent; onClosed does not follow.
  void stop();

  std::function<void()> onClosed;

 private:
  friend class KWinWorker;
  std::shared_ptr<KWinWorker> worker_;
  const std::uint64_t id_;
  const std::uint32_t node_;
  bool stopped_ = false;
};

// An output's new top-left in KWin's global space.
struct Placement {
  std::string output;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class KWinClient {
 public:
  static constexpr double kDefaultTimeout = 5;  // seconds per request

  explicit KWinClient(Queue& deliverOn, double timeoutSeconds = kDefaultTimeout);
  ~KWinClient();
  KWinClient(const KWinClient&) = delete;
  KWinClient& operator=(const KWinClient&) = delete;

  // A new output of width x height logical pixels at `scale`, named `name`,
  // cast while the Cast lives.
  void streamVirtualOutput(const std::string& name, int width, int height, double scale, Pointer pointer,
                           std::function<void(Result<std::unique_ptr<Cast>>)> done);
  // A cast of the output named `output`.
  void streamOutput(const std::string& output, Pointer pointer, std::function<void(Result<std::unique_ptr<Cast>>)> done);
  // One configuration moving each named output; empty when KWin applied it.
  void applyPlacement(std::vector<Placement> placements, std::function<void(std::optional<Failure>)> done);

  // Every change of the outputs, after KWin's batch of events (and once at
  // connection); empty outputs while disconnected.
  std::function<void(const OutputState&)> onOutputs;
  // When the connection or the offered interfaces changed.
  std::function<void(Availability)> onAvailability;

 private:
  std::shared_ptr<KWinWorker> worker_;
};

}  // namespace mirava::kwin
