#pragma once
// What every compositor's display system shares: the outputs as the
// compositor last told them (plain values, read from any thread under a
// lock), their ids, the main display, virtual displays made one at a time as
// screen casts, placement, change notices and the capture of a display. A
// compositor's system derives from it, turns its client's answers into a
// CompositorState and implements the hooks. Made and driven on the main
// thread, where the compositor's client answers; the hooks are called there
// and answer there.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pipewire/StreamPlace.h"
#include "screens/systems/CastCaptureStream.h"
#include "screens/DisplaySystem.h"
#include "screens/systems/NoticeWatch.h"
#include "screens/systems/SettleWaits.h"

namespace mirava {

class PipeWireCaptureStream;

// One output as the compositor describes it.
struct CompositorOutput {
  // The compositor's own name for it ("Meta-0", "Virtual-1"), stable while it exists.
  std::string connector;
  // What the desktop shows as its name.
  std::string name;
  // Its rectangle in the compositor's coordinates; empty while it shows nothing.
  std::optional<ScreenRect> area;
  // The output that shows the same area first, where this one mirrors it; else empty.
  std::string mirrors;
  // The main output (at most one).
  bool primary = false;
  int pixelWidth = 0;
  int pixelHeight = 0;
  double scale = 1;
  bool operator==(const CompositorOutput&) const = default;
};

struct CompositorState {
  // In the compositor's order.
  std::vector<CompositorOutput> outputs;
  bool operator==(const CompositorState&) const = default;
};

// An output's new top-left in the compositor's coordinates.
struct OutputPlace {
  std::string connector;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const OutputPlace&) const = default;
};

// How the compositor answered a layout.
enum class LayoutAnswer {
  Applied,
  Refused,
  // Refused as based on an older state: worth once more on the newest one.
  Stale,
};

// The virtual display a creation asks the compositor for.
struct VirtualRequest {
  std::string name;
  std::uint32_t serial = 0;
  int width = 0;
  int height = 0;
};

class CompositorDisplaySystem : public DisplaySystem, public std::enable_shared_from_this<CompositorDisplaySystem> {
 public:
  bool virtualDisplayAvailable() override { return available_; }
  bool captureAccess() override { return available_; }
  std::vector<DesktopDisplay> displays() override;
  std::uint32_t mainDisplayID() override;
  std::vector<ScreenRect> activeDisplayRects(const std::set<std::uint32_t>& excluding) override;
  ScreenRect rect(std::uint32_t displayID) override;
  // The compositor's state is where a desktop tool put the display already.
  ScreenRect follow(std::uint32_t displayID) override { return rect(displayID); }
  bool isActive(std::uint32_t displayID) override { return rect(displayID).width > 0; }
  void createExtended(const std::string& name, std::uint32_t serial, int width, int height, DisplayOrigin origin,
                      std::function<void(DisplayResult<VDHandle>)> done) override;
  void move(std::uint32_t displayID, DisplayOrigin origin, std::function<void(bool)> done) override;
  std::shared_ptr<Cancellable> screen(std::uint32_t displayID,
                                      std::function<void(DisplayResult<CapturableDisplay>)> completion,
                                      Queue& queue) override;
  std::shared_ptr<CaptureStream> stream(const CapturableDisplay& display, int width, int height,
                                        const FloatRect& sourceRect) override;
  // The compositor removes a cast's output when its client goes, so nothing
  // of an ended run stays; at exit every cast of this one ends.
  void removeStale() override;
  std::unique_ptr<DisplayWatch> watch(Queue& queue) override { return watches_.make(queue); }

 protected:
  // A cast of an output that gives no picture within `firstPictureLimit`
  // seconds ends as the display being unavailable; 0 for no such limit.
  explicit CompositorDisplaySystem(double firstPictureLimit);

  // --- hooks ---
  // Asks for a fresh reading, which comes back through stateRead(); a
  // compositor that tells of every change itself does nothing.
  virtual void readState() = 0;
  // A cast of a new virtual output; `done` with null when it failed.
  virtual void castVirtual(const VirtualRequest& request, std::function<void(std::unique_ptr<CastLease>)> done) = 0;
  // A cast of the existing output `connector`; `done` with null when it failed.
  virtual void castOutput(const std::string& connector, std::function<void(std::unique_ptr<CastLease>)> done) = 0;
  // Puts every listed output at its place, in one configuration.
  virtual void applyLayout(std::vector<OutputPlace> layout, std::function<void(LayoutAnswer)> done) = 0;
  // Whether a virtual output's picture comes over PipeWire from the cast
  // that made it (a consumer is connected at creation); else captureOf()
  // captures it like any output.
  virtual bool castsOverPipeWire() const { return true; }
  // Whether a virtual output's cast paces its pictures by the rate its
  // output was made at (PipeWireSource::unpaceOnceMade).
  virtual bool pacesVirtualCasts() const { return false; }
  // The capture of display `id`, the output `connector`: by default a cast of
  // it (castOutput()) read over PipeWire.
  virtual std::shared_ptr<CaptureStream> captureOf(std::uint32_t id, const std::string& connector,
                                                   const StreamConfiguration& configuration);
  // Where display `id` sits in the global display space, from any thread.
  std::function<ScreenRect()> rectOf(std::uint32_t id);

  // --- told by the compositor's system ---
  // A reading of the state; empty when it failed (the last one stays).
  void stateRead(std::optional<CompositorState> state);
  // The compositor's services came or went. Casts and displays are offered
  // once they answer and their state has been read, so that a new output is
  // told apart from the ones before it.
  void servicesChanged(bool up);
  bool servicesUp() const { return servicesUp_; }
  // The state is no longer known (the compositor left).
  void stateLost();

 private:
  struct Creation {
    std::string name;
    std::uint32_t serial = 0;
    int width = 0;
    int height = 0;
    DisplayOrigin origin;
    std::function<void(DisplayResult<VDHandle>)> done;
  };

  // One virtual display of ours, kept while a handle holds it.
  struct Virtual {
    std::unique_ptr<CastLease> cast;
    // The consumer connected at creation (a compositor may make the output
    // only for one), until a capture takes it.
    std::shared_ptr<PipeWireCaptureStream> stream;
    std::string connector;
  };

  // What a VDHandle holds: the display goes when the last copy does.
  struct Keeper {
    std::weak_ptr<CompositorDisplaySystem> system;
    std::uint32_t id = 0;
    ~Keeper();
  };

  // --- state (lock_ held) ---
  const CompositorOutput* mainLocked() const;
  ScreenRect mainOrigin() const;
  std::uint32_t idLocked(const std::string& connector);
  const CompositorOutput* outputLocked(std::uint32_t id) const;
  ScreenRect rectLocked(std::uint32_t id) const;
  // Where display `id` sits in the compositor's own coordinates, as last told
  // (for damage given in them); any thread.
  std::function<std::optional<pipewire::StreamPlace>()> placeOf(std::uint32_t id);
  // Every display's place from the state, for the captures (lock_ held).
  void postPlacesLocked();

  // `done(true)` once a reading satisfies `ready`, `done(false)` after the limit.
  void await(std::function<bool()> ready, std::function<void(bool)> done);

  // --- virtual displays, made one at a time so that each new output is known ---
  void createNext();
  void finishCreation(DisplayResult<VDHandle> result);
  void castReady(std::unique_ptr<CastLease> cast, std::set<std::string> before);
  // Binds the output `named` (where the cast named it), else the first that
  // appeared since `before`, to display `id`.
  bool claimNewOutput(std::uint32_t id, const std::set<std::string>& before, const std::string& named);
  void sized(std::uint32_t id, std::shared_ptr<Keeper> keeper);
  void release(std::uint32_t id);

  // The layout with the display at `origin` (global space): every other
  // output keeps its place relative to the main one, and all of them shift
  // together where the new place lies left of or above them, so that the
  // layout starts at (0, 0). Empty when there is no such display or the
  // place lies beyond any layout.
  std::optional<std::vector<OutputPlace>> layoutWith(std::uint32_t id, DisplayOrigin origin);
  void place(std::uint32_t id, DisplayOrigin origin, bool retry, std::function<void(bool)> done);

  const double firstPictureLimit_;
  // Main thread only.
  bool servicesUp_ = false;
  // Read from any thread.
  std::atomic<bool> available_{false};

  mutable std::mutex lock_;  // guards state_, ids_, nextID_, ours_
  std::optional<CompositorState> state_;
  std::map<std::string, std::uint32_t> ids_;
  std::uint32_t nextID_ = 1;
  std::set<std::string> ours_;

  // The displays' places as the captures read them, on their own threads.
  struct Places {
    std::mutex lock;
    std::map<std::uint32_t, pipewire::StreamPlace> byID;
  };
  const std::shared_ptr<Places> places_ = std::make_shared<Places>();

  // Main thread only.
  std::shared_ptr<SettleWaits> waits_;  // made with the system
  NoticeWatches watches_;
  std::deque<Creation> creations_;
  std::map<std::uint32_t, Virtual> virtuals_;
};

}  // namespace mirava
