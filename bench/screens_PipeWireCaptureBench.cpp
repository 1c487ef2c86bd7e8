// The PipeWire capture path on a headless GNOME session started by this
// program (mutter without X, pipewire, wireplumber): a RecordVirtual cast at
// 1366 x 1024 consumed by PipeWireCaptureStream, and the test painter
// fullscreen on its monitor.
//
// BM_ChangeToPicture: time from a change asked of the painter (a 64 x 64
// block of a new colour) to the capture stream's frame that shows it, each
// after the stream went idle; what the painter and mutter take is inside.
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
#include <thread>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/SerialQueue.h"
#include "screens/systems/PipeWireCaptureStream.h"
#include "support/ChildProcess.h"
#include "support/wayland/MutterScreenCast.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"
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

  std::mutex lock;
  std::condition_variable arrived;
  // The newest picture's pixel at the block, when it came; idle frames seen.
  std::uint32_t blockPixel = 0;
  Clock::time_point pictureAt;
  std::uint64_t pictures = 0;
  std::uint64_t idles = 0;
  // Changes the painter has shown under load().
  std::atomic<std::uint64_t> changes{0};

  bool start(std::string& why, bool consume = true) {
    session = test::MutterSession::start(&why);
    if (!session) return false;
    scope = std::make_unique<test::MutterSession::Scope>(*session);
    cast = test::MutterScreenCast::recordVirtual(session->busAddress(), 1, &why);
    if (!cast) return false;
    StreamConfiguration configuration;
    configuration.width = kWidth;
    configuration.height = kHeight;
    stream = std::make_shared<PipeWireCaptureStream>(1, configuration, PipeWireSource{cast->node(), kWidth, kHeight},
                                                     [] { return ScreenRect{1440, 0, kWidth, kHeight}; });
    stream->onFrame = [this](const CapturedFrame& frame) {
      std::lock_guard<std::mutex> guard(lock);
      if (frame.status == FrameStatus::idle) {
        ++idles;
      } else {
        blockPixel = *reinterpret_cast<const std::uint32_t*>(frame.picture.row(32) + 32 * 4);
        pictureAt = Clock::now();
        ++pictures;
      }
      arrived.notify_all();
    };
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

  // Waits for the idle frame after the last picture.
  bool waitIdle() {
    std::unique_lock<std::mutex> guard(lock);
    const auto seen = idles;
    return arrived.wait_for(guard, 10s, [&] { return idles > seen; });
  }

  // Changes the block from another thread, as fast as mutter shows it,
  // until the returned flag is cleared and the thread joined.
  std::thread load(std::atomic<bool>& running) {
    return std::thread([this, &running] {
      // A new colour each time, so that every picture mutter sends differs.
      for (unsigned turn = 0; running; ++turn) {
        char command[64];
        std::snprintf(command, sizeof command, "rect 0 0 64 64 %02x%02x80", turn & 0xFF, (turn >> 8) & 0xFF);
        if (!painter->paint(command)) break;
        ++changes;
      }
    });
  }

  std::optional<Clock::duration> change(std::uint32_t bgrx, const char* rgb) {
    const auto asked = Clock::now();
    if (!painter->paint(std::string("rect 0 0 64 64 ") + rgb)) return std::nullopt;
    std::unique_lock<std::mutex> guard(lock);
    if (!arrived.wait_for(guard, 10s, [&] { return (blockPixel | 0xFF000000u) == (bgrx | 0xFF000000u); }))
      return std::nullopt;
    return pictureAt - asked;
  }
};

void BM_ChangeToPicture(benchmark::State& state) {
  Rig rig;
  std::string why;
  if (!rig.start(why)) {
    state.SkipWithError(("no GNOME session: " + why).c_str());
    return;
  }
  const struct {
    std::uint32_t bgrx;
    const char* rgb;
  } colours[] = {{0xFFFF0000u, "ff0000"}, {0xFF0000FFu, "0000ff"}};
  std::size_t turn = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    if (!rig.waitIdle()) {
      state.SkipWithError("the stream did not go idle");
      break;
    }
    const auto& colour = colours[turn++ % 2];
    const double cpuBefore = bench::processCpu();
    const auto wallBefore = Clock::now();
    auto took = rig.change(colour.bgrx, colour.rgb);
    if (!took) {
      state.SkipWithError("the change did not arrive");
      break;
    }
    cpu += bench::processCpu() - cpuBefore;
    wall += std::chrono::duration<double>(Clock::now() - wallBefore).count();
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
  state.counters["cpu_per_s"] = wall > 0 ? cpu / wall : 0;
  state.counters["node"] = rig.cast ? rig.cast->node() : 0;
  rig.stream->stop();
}
BENCHMARK(BM_ChangeToPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// One iteration: one second of streaming under load.
void BM_CapturePerStreamedSecond(benchmark::State& state) {
  Rig rig;
  std::string why;
  if (!rig.start(why)) {
    state.SkipWithError(("no GNOME session: " + why).c_str());
    return;
  }
  std::atomic<bool> running{true};
  std::thread load = rig.load(running);
  std::this_thread::sleep_for(500ms);
  double cpu = 0;
  std::uint64_t pictures = 0;
  const std::uint64_t changesBefore = rig.changes;
  for (auto _ : state) {
    const double before = bench::processCpu();
    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> guard(rig.lock);
      seen = rig.pictures;
    }
    std::this_thread::sleep_for(1s);
    cpu += bench::processCpu() - before;
    std::lock_guard<std::mutex> guard(rig.lock);
    pictures += rig.pictures - seen;
  }
  running = false;
  load.join();
  rig.stream->stop();
  state.counters["cpu_per_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["pictures_per_s"] = static_cast<double>(pictures) / static_cast<double>(state.iterations());
  state.counters["changes_per_s"] =
      static_cast<double>(rig.changes - changesBefore) / static_cast<double>(state.iterations());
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
  std::thread load = rig.load(running);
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
