// The PipeWire capture path on a headless GNOME session started by this
// program (mutter without X, pipewire, wireplumber): a RecordVirtual cast at
// 1366 x 1024 consumed by PipeWireCaptureStream, and the test painter
// fullscreen on its monitor.
//
// BM_ChangeToPicture: time from the painter's commit of a change (a 64 x 64
// block of a new colour) to the capture stream's frame that shows it, each
// after the stream went idle; what mutter takes is inside, and told apart
// (compositor_median_ms: the commit to the buffer in our hands).
// BM_CapturePerStreamedSecond: the capturing process's CPU seconds per
// second while the painter changes the block as fast as mutter shows it, and
// the pictures delivered a second. BM_GStreamerPeerPerStreamedSecond: the
// same for GStreamer on the same kind of cast and load:
//   gst-launch-1.0 pipewiresrc path=NODE ! video/x-raw,width=1366,height=1024 ! videoconvert
//     ! x264enc speed-preset=ultrafast tune=zerolatency ! fakesink
// See bench/README.md for the command and the figures.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "screens/systems/PipeWireCaptureStream.h"
#include "support/ChildProcess.h"
#include "support/wayland/MutterScreenCast.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"
#include "CaptureWatch.h"
#include "Measures.h"

namespace mirava {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1366;
constexpr int kHeight = 1024;

// The session, the cast, the painter on its monitor and the stream over it.
struct Rig {
  std::unique_ptr<test::MutterSession> session;
  std::unique_ptr<test::MutterSession::Scope> scope;
  std::unique_ptr<test::MutterScreenCast> cast;
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("Mirava.capture.bench");
  std::shared_ptr<PipeWireCaptureStream> stream;
  std::unique_ptr<test::WaylandPainter> painter;
  bench::FrameWatch watch;

  bool start(std::string& why, bool consume = true) {
    session = test::MutterSession::start(&why);
    if (!session) return false;
    scope = std::make_unique<test::MutterSession::Scope>(*session);
    cast = test::MutterScreenCast::recordVirtual(session->busAddress(), 1, &why);
    if (!cast) return false;
    StreamConfiguration configuration;
    configuration.width = kWidth;
    configuration.height = kHeight;
    stream = std::make_shared<PipeWireCaptureStream>(1, configuration,
                                                     PipeWireSource{cast->node(), kWidth, kHeight, -1,
                                                                    kMutterPacesVirtualCasts},
                                                     [] { return ScreenRect{1440, 0, kWidth, kHeight}; });
    stream->onFrame = [this](const CapturedFrame& frame) { watch.frame(frame); };
    if (!consume) {
      stream.reset();
      return true;
    }
    if (auto error = stream->open()) {
      why = *error;
      return false;
    }
    return showPainter(why) && !stream->start(queue);
  }

  // The cast's monitor is the one mutter adds once a consumer is there.
  bool showPainter(std::string& why) {
    std::string connector;
    for (auto deadline = Clock::now() + 20s; connector.empty() && Clock::now() < deadline;) {
      const std::string state = session->currentState();
      const auto mode = state.find("'1366x1024@");
      const auto open = mode == std::string::npos ? std::string::npos : state.rfind("(('", mode);
      if (open != std::string::npos) connector = state.substr(open + 3, state.find('\'', open + 3) - open - 3);
    }
    if (connector.empty()) {
      why = "no monitor for the cast";
      return false;
    }
    painter = test::WaylandPainter::start(*session, connector, &why);
    return painter && painter->paint("fill 202020");
  }
};

void BM_ChangeToPicture(benchmark::State& state) {
  Rig rig;
  if (!bench::startOrSkip(rig, state, "no GNOME session: ")) return;
  bench::changesToPicture(state, *rig.painter, rig.watch);
  state.counters["node"] = rig.cast ? rig.cast->node() : 0;
  rig.stream->stop();
}
BENCHMARK(BM_ChangeToPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// One iteration: one second of streaming under load.
void BM_CapturePerStreamedSecond(benchmark::State& state) {
  Rig rig;
  if (!bench::startOrSkip(rig, state, "no GNOME session: ")) return;
  bench::capturePerStreamedSecond(state, *rig.painter, rig.watch);
  rig.stream->stop();
}
BENCHMARK(BM_CapturePerStreamedSecond)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GStreamerPeerPerStreamedSecond(benchmark::State& state) {
  Rig rig;
  std::string why;
  if (!rig.start(why, false)) {
    state.SkipWithError(("no GNOME session: " + why).c_str());
    return;
  }
  pid_t peer = test::spawn({"gst-launch-1.0", "pipewiresrc", "path=" + std::to_string(rig.cast->node()), "!",
                            "video/x-raw,width=1366,height=1024", "!", "videoconvert", "!", "x264enc",
                            "speed-preset=ultrafast", "tune=zerolatency", "!", "fakesink"},
                           rig.session->environment());
  if (peer <= 0 || !rig.showPainter(why)) {
    test::stop(peer);
    state.SkipWithError(("no GStreamer peer: " + why).c_str());
    return;
  }
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> changes{0};
  std::thread load = bench::changeBlock(*rig.painter, running, changes);
  std::this_thread::sleep_for(500ms);
  double cpu = 0;
  for (auto _ : state) {
    const double before = bench::childCpu(peer);
    std::this_thread::sleep_for(1s);
    cpu += bench::childCpu(peer) - before;
  }
  running = false;
  load.join();
  test::stop(peer);
  state.counters["cpu_per_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GStreamerPeerPerStreamedSecond)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace mirava
