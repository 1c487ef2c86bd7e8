/*
 * Feeds the shared compositor system from mutter's client: which monitors there are, whether casts
 * can be had, and casts and layouts on request. A change notice leads to a reading of mutter's
 * state, which is kept here in mutter's own form and passed to the base class as plain outputs.
 * The kept form is needed again for a layout, because a new configuration is built from it and
 * carries its serial. Client callbacks hold the system weakly, so an answer that comes after its
 * end is dropped.
 */
#include "screens/systems/MutterDisplaySystem.h"

#include <optional>

#include "platform/Trace.h"
#include "platform/mutter/MutterClient.h"
#include "screens/systems/CompositorDisplaySystem.h"

namespace mirava {

namespace {

using mutter::DisplayConfigState;
using mutter::LogicalMonitor;

// Seconds a cast of a monitor may take to give its first picture: a stream
// that the session manager never links gives none, and no error either, and
// mutter gives a still monitor's picture at once.
constexpr double kFirstPictureLimit = 5.0;

// Mutter numbers the turns by 0, 90, 180 and 270 degrees 0 to 3, and the same turns flipped 4 to
// 7, so the odd ones swap width and height.
bool turned(std::uint32_t transform) { return transform % 2 == 1; }

// The logical monitor's rectangle in mutter's coordinates.
std::optional<ScreenRect> areaOf(const DisplayConfigState& state, const LogicalMonitor& logical) {
  // Monitors grouped in one logical monitor show the same area, so the first one's mode gives the
  // size for all. Without a current mode there is no size, and the output gets no area.
  if (logical.connectors.empty()) return std::nullopt;
  const mutter::Monitor* monitor = state.monitor(logical.connectors.front());
  const mutter::MonitorMode* mode = monitor ? monitor->currentMode() : nullptr;
  if (!mode) return std::nullopt;
  double width = mode->width, height = mode->height;
  if (turned(logical.transform)) std::swap(width, height);
  // In the logical layout a monitor's size is its pixels over its scale.
  if (state.layoutMode == mutter::LayoutMode::Logical && logical.scale > 0) {
    width /= logical.scale;
    height /= logical.scale;
  }
  // Adding 0.5 before the cut rounds to the nearest whole unit: 2560x1440 at scale 1.5 in the
  // logical layout is 1706.67x960 and becomes 1707x960. Turned by 90 degrees it becomes 960x1707.
  return ScreenRect{logical.x, logical.y, static_cast<std::int64_t>(width + 0.5),
                    static_cast<std::int64_t>(height + 0.5)};
}

// Mutter's monitors as outputs: each shows the area of its logical monitor,
// the main one is the primary logical monitor's first (else the first
// logical monitor's).
CompositorState outputsOf(const DisplayConfigState& state) {
  const LogicalMonitor* main = state.primary();
  if (!main && !state.logicalMonitors.empty()) main = &state.logicalMonitors.front();
  CompositorState outputs;
  for (const auto& monitor : state.monitors) {
    CompositorOutput output;
    output.connector = monitor.connector;
    output.name = monitor.displayName.empty() ? monitor.connector : monitor.displayName;
    if (const auto* mode = monitor.currentMode()) {
      output.pixelWidth = mode->width;
      output.pixelHeight = mode->height;
    }
    // A monitor that belongs to no logical monitor is still listed, but keeps an empty area and
    // scale 1.
    if (const LogicalMonitor* logical = state.logicalMonitorOf(monitor.connector)) {
      output.scale = logical->scale;
      output.area = areaOf(state, *logical);
      const std::string& first = logical->connectors.front();
      if (first != monitor.connector) output.mirrors = first;
      // Both conditions are needed: with two monitors mirrored in the main logical monitor, only
      // the first is primary, which keeps the rule of at most one main output.
      output.primary = logical == main && first == monitor.connector;
    }
    outputs.outputs.push_back(std::move(output));
  }
  return outputs;
}

// Turns a failed cast into the null that the hooks promise; a null `what` leaves the failure
// untraced.
std::unique_ptr<CastLease> leaseOrTrace(mutter::Result<std::unique_ptr<mutter::ScreenCast>> cast, const char* what) {
  if (cast) return leaseOf(cast.take());
  if (what) trace(std::string("Mirava: mutter's ") + what + " failed: " + cast.failure().message);
  return nullptr;
}

class MutterDisplaySystem final : public CompositorDisplaySystem {
 public:
  MutterDisplaySystem()
      : CompositorDisplaySystem(kFirstPictureLimit), client_(std::make_unique<mutter::MutterClient>(mainQueue())) {}

  // Must run after the object is owned by a shared_ptr, since self() uses shared_from_this(),
  // which throws in a constructor. The handlers are set before availability is asked for, so a
  // change that comes while the answer is out is heard too.
  void begin() {
    std::weak_ptr<MutterDisplaySystem> weak = self();
    client_->onMonitorsChanged = [weak] {
      if (auto self = weak.lock()) self->readState();
    };
    client_->onAvailabilityChanged = [weak](mutter::Availability now) {
      if (auto self = weak.lock()) self->availabilityChanged(now);
    };
    client_->availability([weak](mutter::Result<mutter::Availability> now) {
      if (auto self = weak.lock()) self->availabilityChanged(now ? now.value() : mutter::Availability{});
    });
  }

  std::string name() const override { return "mutter"; }

 protected:
  bool pacesVirtualCasts() const override { return kMutterPacesVirtualCasts; }

  // Folded: a change while a reading is out asks for one more after it.
  void readState() override {
    // However many changes arrive during one reading, they cost a single further one: three
    // notices set the same flag, and read() asks once more.
    if (reading_) {
      readAgain_ = true;
      return;
    }
    reading_ = true;
    std::weak_ptr<MutterDisplaySystem> weak = self();
    client_->getCurrentState([weak](mutter::Result<DisplayConfigState> state) {
      if (auto self = weak.lock()) self->read(std::move(state));
    });
  }

  // The request goes unused: its name, serial and size are not passed to mutter with the cast.
  void castVirtual(const VirtualRequest&, std::function<void(std::unique_ptr<CastLease>)> done) override {
    client_->recordVirtual(mutter::CursorMode::Embedded,
                           [done](mutter::Result<std::unique_ptr<mutter::ScreenCast>> cast) {
                             done(leaseOrTrace(std::move(cast), "virtual display cast"));
                           });
  }

  void castOutput(const std::string& connector, std::function<void(std::unique_ptr<CastLease>)> done) override {
    client_->recordMonitor(connector, mutter::CursorMode::Embedded,
                           [done](mutter::Result<std::unique_ptr<mutter::ScreenCast>> cast) {
                             done(leaseOrTrace(std::move(cast), nullptr));
                           });
  }

  // A temporary configuration based on the state last read.
  void applyLayout(std::vector<OutputPlace> layout, std::function<void(LayoutAnswer)> done) override {
    // Without a state there is neither a configuration to start from nor a serial to send.
    if (!state_) return done(LayoutAnswer::Refused);
    auto config = mutter::configOf(*state_);
    for (auto& logical : config)
      for (const auto& assigned : logical.monitors)
        for (const auto& place : layout)
          if (place.connector == assigned.connector) {
            // The place belongs to the logical monitor, so moving one of its monitors moves those
            // that mirror it as well. Logical monitors that no listed place names stay where the
            // last reading had them.
            logical.x = place.x;
            logical.y = place.y;
          }
    client_->applyMonitorsConfig(state_->serial, std::move(config), [done](std::optional<mutter::Failure> failure) {
      if (!failure) return done(LayoutAnswer::Applied);
      trace("Mirava: mutter refused the arrangement: " + failure->message);
      // A rejected configuration counts as built on an older state, so the caller may try again
      // after a new reading; other failures are final.
      done(failure->kind == mutter::Failure::Kind::Rejected ? LayoutAnswer::Stale : LayoutAnswer::Refused);
    });
  }

 private:
  std::weak_ptr<MutterDisplaySystem> self() {
    return std::static_pointer_cast<MutterDisplaySystem>(shared_from_this());
  }

  void availabilityChanged(mutter::Availability now) {
    // Read first, because servicesChanged() below may alter it. Only a change from up to down
    // drops the state, and from then on applyLayout() refuses until a new reading succeeds.
    const bool was = servicesUp();
    trace(std::string("Mirava: mutter's screen casts ") + (now.both() ? "answer" : "do not answer"));
    servicesChanged(now.both());
    if (was && !now.both()) {
      state_.reset();
      stateLost();
    }
  }

  void read(mutter::Result<DisplayConfigState> state) {
    // Cleared first, else the readState() at the end would only set readAgain_ again and no
    // reading would ever start.
    reading_ = false;
    std::optional<CompositorState> outputs;
    if (state) {
      // Stored before stateRead() tells the base class, so a layout that follows from this reading
      // is built on its serial. A failed reading leaves the former state in place and passes on an
      // empty one.
      state_ = state.take();
      outputs = outputsOf(*state_);
    }
    stateRead(std::move(outputs));
    if (readAgain_) {
      readAgain_ = false;
      readState();
    }
  }

  std::unique_ptr<mutter::MutterClient> client_;
  // Main thread only: the state last read, for the next configuration.
  std::optional<DisplayConfigState> state_;
  // True from the request in readState() until its answer reaches read(), so at most one reading
  // is out at a time.
  bool reading_ = false;
  bool readAgain_ = false;
};

}  // namespace

std::shared_ptr<DisplaySystem> makeMutterDisplaySystem() {
  auto system = std::make_shared<MutterDisplaySystem>();
  system->begin();
  return system;
}

}  // namespace mirava
