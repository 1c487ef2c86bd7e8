// The PipeWire capture path on a headless GNOME session started by this
// program (mutter without X, pipewire, wireplumber): a RecordVirtual cast at
// 1366 x 1024 consumed by PipeWireCaptureStream, and the test painter
// fullscreen on its monitor.
//
// BM_ChangeToPicture: time from a change asked of the painter (a 64 x 64
// block of a new colour) to the capture stream's frame that shows it, each
// after the stream went idle; what the painter and mutter take is inside.
// The capture process's CPU seconds per second of it are a counter.
// The peer to compare with is GStreamer on the same cast:
//   pipewiresrc path=NODE ! videoconvert ! x264enc speed-preset=ultrafast tune=zerolatency ! fakesink
// See bench/README.md for the command and the figures.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/SerialQueue.h"
#include "screens/PipeWireCaptureStream.h"
#include "support/wayland/MutterScreenCast.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1366;
constexpr int kHeight = 1024;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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

  bool start(std::string& why) {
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
    if (auto error = stream->open()) {
      why = *error;
      return false;
    }
    // The cast's monitor is the one mutter adds once the consumer is there.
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
    if (!painter || !painter->paint("fill 202020")) return false;
    if (auto error = stream->start(queue)) {
      why = *error;
      return false;
    }
    return true;
  }

  // Waits for the idle frame after the last picture.
  bool waitIdle() {
    std::unique_lock<std::mutex> guard(lock);
    const auto seen = idles;
    return arrived.wait_for(guard, 10s, [&] { return idles > seen; });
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
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = Clock::now();
    auto took = rig.change(colour.bgrx, colour.rgb);
    if (!took) {
      state.SkipWithError("the change did not arrive");
      break;
    }
    cpu += cpuSeconds() - cpuBefore;
    wall += std::chrono::duration<double>(Clock::now() - wallBefore).count();
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
  state.counters["cpu_per_s"] = wall > 0 ? cpu / wall : 0;
  state.counters["node"] = rig.cast ? rig.cast->node() : 0;
  rig.stream->stop();
}
BENCHMARK(BM_ChangeToPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace mirava
