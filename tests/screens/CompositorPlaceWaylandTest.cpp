// Where a compositor's display system tells its captures that a display sits
// in the compositor's coordinates, against the real PipeWire daemon: a
// compositor of the test's own (its state set by the test, its casts video
// nodes of the test's) gives damage in its desktop's coordinates, as mutter
// 48 does, and a display made right of the main one, one below and left of
// it (the whole layout shifted) and an output of scale 2 whose area counts
// points are each read only where the damage falls, which holds only when
// the display's place and scale were told as the layout left them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/pipewire/StreamPlace.h"
#include "screens/systems/CompositorDisplaySystem.h"
#include "support/screens/ScreenChecks.h"
#include "support/wayland/DamageChecks.h"
#include "support/wayland/PipeWireOnly.h"
#include "support/wayland/PipeWireProducer.h"

namespace mirava {
namespace {

using test::PipeWireProducer;

// A cast of the test compositor: the node stays until the compositor goes.
class ProducerLease final : public CastLease {
 public:
  explicit ProducerLease(std::shared_ptr<PipeWireProducer> producer) : producer_(std::move(producer)) {}
  std::uint32_t node() const override { return producer_->node(); }
  void stop() override {}

 private:
  std::shared_ptr<PipeWireProducer> producer_;
};

// A compositor whose outputs are the state the test gives it; a new virtual
// output shows right of the others once its cast is asked for, each cast is
// a node of the test's at the output's pixels, and a layout is applied as
// asked. Answers on the main queue.
class TestCompositor final : public CompositorDisplaySystem {
 public:
  explicit TestCompositor(CompositorState state) : CompositorDisplaySystem(0), state_(std::move(state)) {}
  std::string name() const override { return "test"; }
  void begin() { servicesChanged(true); }

  const CompositorOutput* output(const std::string& name) const {
    auto found = std::find_if(state_.outputs.begin(), state_.outputs.end(),
                              [&](const CompositorOutput& o) { return o.name == name; });
    return found == state_.outputs.end() ? nullptr : &*found;
  }
  // The node of the cast of `connector`; null before one was asked for.
  PipeWireProducer* producer(const std::string& connector) const {
    auto found = producers_.find(connector);
    return found == producers_.end() ? nullptr : found->second.get();
  }

 protected:
  void readState() override {
    std::weak_ptr<CompositorDisplaySystem> weak = weak_from_this();
    mainQueue().async([weak, this] {
      if (weak.lock()) stateRead(state_);
    });
  }
  void castVirtual(const VirtualRequest& request, std::function<void(std::unique_ptr<CastLease>)> done) override {
    std::int64_t right = 0;
    for (const auto& o : state_.outputs)
      if (o.area) right = std::max(right, o.area->maxX());
    const std::string connector = "Virtual-" + std::to_string(state_.outputs.size());
    auto lease = cast(connector, request.width, request.height);
    if (lease)
      state_.outputs.push_back(CompositorOutput{connector, request.name, ScreenRect{right, 0, request.width, request.height},
                                                "", false, request.width, request.height, 1});
    done(std::move(lease));
  }
  void castOutput(const std::string& connector, std::function<void(std::unique_ptr<CastLease>)> done) override {
    for (const auto& o : state_.outputs)
      if (o.connector == connector) return done(cast(connector, o.pixelWidth, o.pixelHeight));
    done(nullptr);
  }
  void applyLayout(std::vector<OutputPlace> layout, std::function<void(LayoutAnswer)> done) override {
    for (const auto& place : layout)
      for (auto& o : state_.outputs)
        if (o.connector == place.connector && o.area) {
          o.area->x = place.x;
          o.area->y = place.y;
        }
    done(LayoutAnswer::Applied);
  }

 private:
  std::unique_ptr<CastLease> cast(const std::string& connector, int width, int height) {
    auto producer = std::shared_ptr<PipeWireProducer>(PipeWireProducer::start({width, height, 4}));
    if (!producer) return nullptr;
    producers_[connector] = producer;
    return std::make_unique<ProducerLease>(producer);
  }

  CompositorState state_;
  std::map<std::string, std::shared_ptr<PipeWireProducer>> producers_;
};

constexpr int kWidth = 320;
constexpr int kHeight = 240;
const CompositorOutput kMain{"Meta-0", "Built-in", ScreenRect{0, 0, 1440, 900}, "", true, 1440, 900, 1};
// 640 x 480 pixels at scale 2, right of the main output. A new display is
// made at the size asked in the layout's units, so the scaled one is an
// output that was there, cast when it is captured.
const CompositorOutput kScaled{"DP-2", "DP-2", ScreenRect{1440, 0, 320, 240}, "", false, 640, 480, 2};

struct PlaceCase {
  const char* name;
  // The outputs beside the main one.
  std::vector<CompositorOutput> others;
  // Where a new display of kWidth x kHeight goes, from the main display's top-left.
  DisplayOrigin origin;
  // The output captured, by name: the new display ("iPad") or one of the others.
  std::string captured;
  // Where the captured output then sits in the compositor's coordinates.
  pipewire::StreamPlace place;
};

std::ostream& operator<<(std::ostream& out, const PlaceCase& c) { return out << c.name; }

// A rectangle of the picture's pixels in the compositor's coordinates, rounded outwards to its units.
PixelRect inDesktop(const PixelRect& r, const pipewire::StreamPlace& place) {
  const int scale = static_cast<int>(place.scale);
  const int left = r.x / scale, top = r.y / scale;
  const int right = (r.maxX() + scale - 1) / scale, bottom = (r.maxY() + scale - 1) / scale;
  return PixelRect{static_cast<int>(place.x) + left, static_cast<int>(place.y) + top, right - left, bottom - top};
}

class CompositorPlaceWaylandTest : public ::testing::TestWithParam<PlaceCase> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(pipewire_.start(&why)) << why;
    setMainQueue(main_);
  }
  void TearDown() override {
    if (stream_) stream_->stop();
    stream_.reset();
    made_.reset();
    main_->runPending();
    if (system_) system_->removeStale();
    main_->runPending();
    system_.reset();
    main_->runPending();
    setMainQueue(nullptr);
  }
  template <class Done>
  bool pump(Done done) {
    return test::pumpUntil(*main_, done, std::chrono::seconds(20));
  }

  test::PipeWireOnly pipewire_;
  std::shared_ptr<ManualQueue> main_ = std::make_shared<ManualQueue>();
  std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("Mirava.capture.test");
  std::shared_ptr<TestCompositor> system_;
  std::optional<DisplayResult<VDHandle>> made_;
  std::shared_ptr<CaptureStream> stream_;
  test::Frames frames_;
};

TEST_P(CompositorPlaceWaylandTest, DamageInTheDesktopIsReadWhereTheDisplaySits) {
  const PlaceCase& c = GetParam();
  CompositorState state{{kMain}};
  state.outputs.insert(state.outputs.end(), c.others.begin(), c.others.end());
  system_ = std::make_shared<TestCompositor>(state);
  system_->begin();
  ASSERT_TRUE(pump([&] { return system_->virtualDisplayAvailable(); }));

  system_->createExtended("iPad", 1, kWidth, kHeight, c.origin, [&](DisplayResult<VDHandle> r) { made_ = std::move(r); });
  ASSERT_TRUE(pump([&] { return made_.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<VDHandle>(*made_)) << std::get<DisplayFailure>(*made_).message;
  ASSERT_TRUE(system_->output(c.captured) && system_->output(c.captured)->area);
  const CompositorOutput shown = *system_->output(c.captured);
  ASSERT_EQ((std::pair{shown.area->x, shown.area->y}), (std::pair{c.place.x, c.place.y})) << "the layout the case means";

  std::uint32_t id = 0;
  for (const auto& display : system_->displays())
    if (display.name == c.captured) id = display.id;
  std::optional<DisplayResult<CapturableDisplay>> found;
  auto lookup = system_->screen(id, [&](DisplayResult<CapturableDisplay> r) { found = std::move(r); }, *main_);
  ASSERT_TRUE(pump([&] { return found.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<CapturableDisplay>(*found));
  stream_ = system_->stream(std::get<CapturableDisplay>(*found), shown.pixelWidth, shown.pixelHeight, {});
  ASSERT_TRUE(stream_);
  frames_.attach(*stream_);
  ASSERT_EQ(stream_->start(queue_), std::nullopt);
  ASSERT_TRUE(pump([&] { return system_->producer(shown.connector) != nullptr; })) << "the output was cast";
  PipeWireProducer& producer = *system_->producer(shown.connector);
  ASSERT_TRUE(producer.awaitLinked()) << "the capture linked to the cast";

  test::expectDamageReadOnlyThere(producer, frames_, {shown.pixelWidth, shown.pixelHeight, std::nullopt},
                                  [&](const PixelRect& r) { return inDesktop(r, c.place); });
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CompositorPlaceWaylandTest,
    ::testing::Values(PlaceCase{"rightOfTheMainDisplay", {}, {1440, 0}, "iPad", {1440, 0, 1}},
                      // Left of the main display the layout shifts right to start at 0.
                      PlaceCase{"belowAndLeftOfTheMainDisplay", {}, {-kWidth, 900}, "iPad", {0, 900, 1}},
                      PlaceCase{"anOutputOfScale2", {kScaled}, {-kWidth, 0}, "DP-2", {1440 + kWidth, 0, 2}}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava
