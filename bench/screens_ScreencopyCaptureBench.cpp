// The wlr-screencopy capture path on a headless sway started by this
// program (pixman rendering, as a user of its own): a headless output at
// 1366 x 1024 made through sway's IPC, consumed by ScreencopyCaptureStream
// (a ScreencopyClient's copies with damage into the kept picture), and the
// test painter fullscreen on it. The same measures as the PipeWire capture
// benchmark beside it:
//
// BM_ChangeToPicture: time from the painter's commit of a change (a 64 x 64
// block of a new colour) to the capture stream's frame that shows it, each
// after the stream went idle; what sway takes is inside, and told apart
// (compositor_median_ms: the commit to the copy in our hands), with the
// copies sway answered per change and on a still screen.
// BM_CapturePerStreamedSecond: the capturing process's CPU seconds per
// second while the painter changes the block as fast as sway shows it, and
// the pictures delivered a second. See bench/README.md for the command and
// the figures.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/wlroots/SwayClient.h"
#include "screens/systems/ScreencopyCaptureStream.h"
#include "support/wayland/SwaySession.h"
#include "support/wayland/WaylandPainter.h"
#include "CaptureWatch.h"
#include "Measures.h"

namespace mirava {
namespace {

constexpr int kWidth = 1366;
constexpr int kHeight = 1024;
// The session's own output is HEADLESS-1; the one made here is the next.
const char* const kOutput = "HEADLESS-2";

// The session, its new output, the painter on it and the stream over it.
struct Rig {
  std::unique_ptr<test::SwaySession> session;
  std::unique_ptr<test::SwaySession::Scope> scope;
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("Mirava.capture.bench");
  std::shared_ptr<ScreencopyCaptureStream> stream;
  std::unique_ptr<test::WaylandPainter> painter;
  bench::FrameWatch watch;

  ~Rig() {
    if (stream) stream->stop();
  }

  bool start(std::string& why) {
    session = test::SwaySession::start({}, &why);
    if (!session) return false;
    scope = std::make_unique<test::SwaySession::Scope>(*session);
    // Settings are kept by name: the output comes at its size and place.
    if (session->swaymsg(wlroots::outputSetUp(kOutput, kWidth, kHeight, 1440, 0)).empty() ||
        session->swaymsg("create_output").empty()) {
      why = "no headless output";
      return false;
    }
    painter = test::WaylandPainter::start(session->environment(), kOutput, &why);
    if (!painter || !painter->paint("fill 202020")) return false;
    StreamConfiguration configuration;
    configuration.width = kWidth;
    configuration.height = kHeight;
    stream = std::make_shared<ScreencopyCaptureStream>(1, configuration, kOutput,
                                                       [] { return ScreenRect{1440, 0, kWidth, kHeight}; });
    stream->onFrame = [this](const CapturedFrame& frame) { watch.frame(frame); };
    if (auto error = stream->start(queue)) {
      why = *error;
      return false;
    }
    return true;
  }
};

void BM_ChangeToPicture(benchmark::State& state) {
  Rig rig;
  if (!bench::startOrSkip(rig, state, "no sway session: ")) return;
  const std::uint64_t before = rig.stream->copies();
  bench::changesToPicture(state, *rig.painter, rig.watch);
  // Copies sway answered per change, and a second later, a still screen's a second.
  state.counters["copies_per_change"] =
      static_cast<double>(rig.stream->copies() - before) / static_cast<double>(state.iterations());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t still = rig.stream->copies();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  state.counters["still_copies_per_s"] = static_cast<double>(rig.stream->copies() - still) / 2;
}
BENCHMARK(BM_ChangeToPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// One iteration: one second of streaming under load.
void BM_CapturePerStreamedSecond(benchmark::State& state) {
  Rig rig;
  if (!bench::startOrSkip(rig, state, "no sway session: ")) return;
  bench::capturePerStreamedSecond(state, *rig.painter, rig.watch);
}
BENCHMARK(BM_CapturePerStreamedSecond)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace mirava
