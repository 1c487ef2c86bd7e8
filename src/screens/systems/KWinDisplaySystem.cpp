#include "screens/systems/KWinDisplaySystem.h"

#include "model/AppLanguage.h"
#include "platform/Trace.h"
#include "platform/kwin/KWinClient.h"
#include "screens/systems/CompositorDisplaySystem.h"

namespace mirava {

namespace {

using kwin::OutputState;

// KWin's outputs in its output order's terms: the main one is the first
// shown output of the order.
CompositorState outputsOf(const OutputState& state) {
  const kwin::Output* main = state.primary();
  CompositorState outputs;
  for (const auto& output : state.outputs) {
    CompositorOutput described;
    described.connector = output.name;
    described.name = output.model.empty() ? output.name : output.model;
    if (auto area = kwin::areaOf(output)) described.area = ScreenRect{area->x, area->y, area->width, area->height};
    described.primary = &output == main;
    described.pixelWidth = output.pixelWidth;
    described.pixelHeight = output.pixelHeight;
    described.scale = output.scale;
    outputs.outputs.push_back(std::move(described));
  }
  return outputs;
}

std::unique_ptr<CastLease> leaseOrTrace(kwin::Result<std::unique_ptr<kwin::Cast>> cast, const char* what) {
  if (cast) return leaseOf(cast.take());
  trace(std::string("Mirava: KWin's ") + what + " failed: " + cast.failure().message);
  return nullptr;
}

class KWinDisplaySystem final : public CompositorDisplaySystem {
 public:
  // No first-picture limit: a cast of a still output of a headless KWin with
  // software compositing gives no picture at all, and would count as gone.
  KWinDisplaySystem() : CompositorDisplaySystem(0), client_(std::make_unique<kwin::KWinClient>(mainQueue())) {}

  void begin() {
    // KWin tells its outputs as they change; none is known yet.
    stateRead(CompositorState{});
    std::weak_ptr<KWinDisplaySystem> weak = std::static_pointer_cast<KWinDisplaySystem>(shared_from_this());
    client_->onOutputs = [weak](const OutputState& state) {
      if (auto self = weak.lock()) self->outputsChanged(state);
    };
    client_->onAvailability = [weak](kwin::Availability now) {
      if (auto self = weak.lock()) self->availabilityChanged(now);
    };
  }

  std::string name() const override { return "kwin"; }
  std::string missingDesktopEntry() override { return notGranted_ ? kwinDesktopEntryName() : std::string{}; }
  std::string limitation() override {
    if (!withoutOpenGL_) return {};
    return L("Mirava cannot record the screen here: KDE Plasma records the screen only while it composites with a "
             "GPU (OpenGL), and this desktop composites without one. Start Plasma on a computer with a working "
             "graphics driver.",
             "Mirava 无法在此录屏：KDE Plasma 只有在用 GPU（OpenGL）合成画面时才允许录屏，而当前桌面没有 GPU 合成。"
             "请在显卡驱动正常的电脑上启动 Plasma。");
  }

 protected:
  // KWin tells of every change itself.
  void readState() override {}

  void castVirtual(const VirtualRequest& request, std::function<void(std::unique_ptr<CastLease>)> done) override {
    // The output's name as Plasma's display settings show it.
    client_->streamVirtualOutput("Mirava-" + std::to_string(request.serial), request.width, request.height, 1.0,
                                 kwin::Pointer::Embedded, [done](kwin::Result<std::unique_ptr<kwin::Cast>> cast) {
                                   done(leaseOrTrace(std::move(cast), "virtual output cast"));
                                 });
  }

  void castOutput(const std::string& connector, std::function<void(std::unique_ptr<CastLease>)> done) override {
    client_->streamOutput(connector, kwin::Pointer::Embedded, [done](kwin::Result<std::unique_ptr<kwin::Cast>> cast) {
      done(leaseOrTrace(std::move(cast), "cast of an output"));
    });
  }

  void applyLayout(std::vector<OutputPlace> layout, std::function<void(LayoutAnswer)> done) override {
    std::vector<kwin::Placement> placements;
    for (const auto& place : layout) placements.push_back({place.connector, place.x, place.y});
    client_->applyPlacement(std::move(placements), [done](std::optional<kwin::Failure> failure) {
      if (!failure) return done(LayoutAnswer::Applied);
      trace("Mirava: KWin refused the arrangement: " + failure->message);
      done(LayoutAnswer::Refused);
    });
  }

 private:
  void outputsChanged(const OutputState& state) {
    stateRead(outputsOf(state));
    firstOutput_ = state.outputs.empty() ? std::string{} : state.outputs.front().name;
    probe();
  }

  void availabilityChanged(kwin::Availability now) {
    notGranted_ = now.connected && !now.screencast;
    // A new connection may be to another KWin: what it casts is asked again.
    if (!(now == availability_)) {
      ++probeGeneration_;
      probed_ = false;
      withoutOpenGL_ = false;
    }
    availability_ = now;
    if (notGranted_)
      trace("Mirava: KWin does not offer its screen casts to this program; the desktop entry " + kwinDesktopEntryName() +
            " must name this executable and list " + kwinWaylandInterfaces());
    if (!now.all()) return offer(false);
    probe();
  }

  // KWin offers its casts to a program it grants them to, yet may refuse
  // every one (KWin 6 composites without a GPU): one cast of an output, ended
  // at once, tells which before capture is offered.
  void probe() {
    if (probed_ || !availability_.all() || firstOutput_.empty()) return;
    probed_ = true;
    std::weak_ptr<KWinDisplaySystem> weak = std::static_pointer_cast<KWinDisplaySystem>(shared_from_this());
    client_->streamOutput(firstOutput_, kwin::Pointer::Hidden,
                          [weak, generation = probeGeneration_](kwin::Result<std::unique_ptr<kwin::Cast>> cast) {
                            auto self = weak.lock();
                            if (!self || generation != self->probeGeneration_) return;
                            if (!cast && cast.failure().kind == kwin::Failure::Kind::NeedsOpenGL) {
                              self->withoutOpenGL_ = true;
                              trace("Mirava: KWin refuses screen casts, as it composites without a GPU: " +
                                    cast.failure().message);
                              return self->offer(false);
                            }
                            // A cast that failed otherwise tells nothing of the next.
                            self->offer(true);
                          });
  }

  void offer(bool up) {
    servicesChanged(up);
    trace(std::string("Mirava: KWin's screen casts ") + (up ? "answer" : "do not answer"));
  }

  std::unique_ptr<kwin::KWinClient> client_;
  std::atomic<bool> notGranted_{false};
  std::atomic<bool> withoutOpenGL_{false};
  // Main thread only.
  kwin::Availability availability_;
  std::string firstOutput_;
  bool probed_ = false;
  std::uint64_t probeGeneration_ = 0;
};

}  // namespace

std::string kwinDesktopEntryName() { return "mirava.desktop"; }

std::string kwinWaylandInterfaces() {
  return "zkde_screencast_unstable_v1,kde_output_management_v2,kde_output_device_v2";
}

std::shared_ptr<DisplaySystem> makeKWinDisplaySystem() {
  auto system = std::make_shared<KWinDisplaySystem>();
  system->begin();
  return system;
}

}  // namespace mirava
