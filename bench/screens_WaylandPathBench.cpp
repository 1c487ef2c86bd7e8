// The capture path on GNOME's mutter without X, started by this program in a
// headless session of its own: a virtual display made as an iPad's is (a
// RecordVirtual cast at 1366 x 1024), its pictures captured over PipeWire and
// encoded by a ScreenPipeline, each encoded picture decoded here again.
//
// BM_ChangeAfterIdle: from a change the painter has handed to mutter to the
// decoded picture that shows it, after the screen was still for 100 ms and
// more. BM_StreamCpu: CPU seconds per streamed second while the painter
// redraws a page of text 30 times a second, this program's pipeline beside
// GStreamer's (`pipewiresrc ! videoconvert ! x264enc speed-preset=ultrafast
// tune=zerolatency ! fakesink`) on the same monitor and content, one after
// the other. See bench/README.md for the command and the figures.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "platform/mutter/MutterClient.h"
#include "screens/DisplaySystem.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "screens/ScreenPipeline.h"
#include "support/ChildProcess.h"
#include "support/peer/H264Decoder.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"
#include "DecodedWatch.h"
#include "Measures.h"

namespace mirava {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::centreLuma;
using bench::childCpu;
using bench::percentile;
using bench::processCpu;

template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit = 20s) {
  return bench::waitUntil(done, limit);
}

constexpr int kWidth = 1366;
constexpr int kHeight = 1024;

// The session, one virtual display of ours and its pipeline, a painter
// fullscreen on it, and what the pipeline encoded, decoded.
class Path {
 public:
  static std::unique_ptr<Path> open(std::string* why) {
    std::unique_ptr<Path> path(new Path);
    if (!path->start(why)) return nullptr;
    return path;
  }
  ~Path() { close(); }

  test::WaylandPainter& painter() { return *painter_; }
  test::MutterSession& session() { return *session_; }
  const std::string& connector() const { return connector_; }

  bench::DecodedWatch& watch() { return watch_; }

  // A cast of the display's monitor for another consumer, held until the
  // path closes: its PipeWire node, or 0.
  std::uint32_t castForPeer() {
    std::optional<mutter::Result<std::unique_ptr<mutter::ScreenCast>>> result;
    main_->sync([&] {
      client_ = std::make_unique<mutter::MutterClient>(*main_);
      client_->recordMonitor(connector_, mutter::CursorMode::Embedded,
                             [&](mutter::Result<std::unique_ptr<mutter::ScreenCast>> r) { result = std::move(r); });
    });
    if (!waitUntil([&] {
          std::optional<bool> done;
          main_->sync([&] { done = result.has_value(); });
          return *done;
        }) ||
        !*result)
      return 0;
    peerCast_ = result->take();
    return peerCast_->nodeId();
  }

  // Stops the pipeline; the display (and its monitor) stay.
  void stopPipeline() {
    main_->sync([&] {
      if (pipeline_) pipeline_->stop();
      pipeline_.reset();
    });
  }

 private:
  Path() = default;

  bool start(std::string* why) {
    session_ = test::MutterSession::start(why);
    if (!session_) return false;
    scope_ = std::make_unique<test::MutterSession::Scope>(*session_);
    main_ = std::make_shared<SerialQueue>("Mirava.bench.main");
    setMainQueue(main_);
    main_->sync([&] {
      system_ = makeMutterDisplaySystem();
      setDisplaySystem(system_);
    });
    if (!waitUntil([&] { return system_->virtualDisplayAvailable(); })) return fail(why, "mutter did not answer");
    std::optional<DisplayResult<VDHandle>> made;
    main_->sync([&] {
      system_->createExtended("Bench iPad", 1, kWidth, kHeight, DisplayOrigin{1440, 0},
                              [&](DisplayResult<VDHandle> r) { made = std::move(r); });
    });
    if (!waitUntil([&] { return made.has_value(); })) return fail(why, "no virtual display");
    if (auto* failure = std::get_if<DisplayFailure>(&*made)) return fail(why, "no virtual display: " + failure->message);
    handle_ = std::get<VDHandle>(*made);
    const VDHandle& handle = handle_;
      // The session's own monitor is Meta-0; the cast's is the next.
    connector_ = "Meta-1";
    painter_ = test::WaylandPainter::start(*session_, connector_, why);
    if (!painter_ || !painter_->paint("fill 303030")) return fail(why, "no painter on the display");
    main_->sync([&] {
      pipeline_ = ScreenPipeline::make("BEAC0001-0000-4000-8000-000000000001");
      pipeline_->encoder().onFrame = [this](const WireFrame& frame) { watch_.encoded(frame); };
      const CapturableDisplay target{handle.displayID, kWidth, kHeight};
      started_ = !pipeline_->start(handle, target, kWidth, kHeight, kWidth, kHeight, FloatRect{});
    });
    if (!started_) return fail(why, "the pipeline did not start");
    if (!waitUntil([&] { return watch_.pictures() > 0; })) return fail(why, "no picture decoded");
    return true;
  }

  bool fail(std::string* why, const std::string& text) {
    if (why && why->empty()) *why = text;
    close();
    return false;
  }

  void close() {
    painter_.reset();
    if (main_) {
      main_->sync([&] {
        peerCast_.reset();
        client_.reset();
        handle_ = VDHandle{};
      });
      stopPipeline();
      main_->sync([&] {
        setDisplaySystem(nullptr);
        if (system_) system_->removeStale();
        system_.reset();
      });
      setMainQueue(nullptr);
      main_.reset();
    }
    scope_.reset();
    session_.reset();
  }

  std::unique_ptr<test::MutterSession> session_;
  std::unique_ptr<test::MutterSession::Scope> scope_;
  std::shared_ptr<SerialQueue> main_;
  std::shared_ptr<DisplaySystem> system_;
  std::shared_ptr<ScreenPipeline> pipeline_;
  std::unique_ptr<test::WaylandPainter> painter_;
  std::unique_ptr<mutter::MutterClient> client_;
  std::unique_ptr<mutter::ScreenCast> peerCast_;
  std::string connector_;
  // Keeps the display while the pipeline is stopped for the peer.
  VDHandle handle_;
  bool started_ = false;
  bench::DecodedWatch watch_;
};

std::unique_ptr<Path> openOrSkip(benchmark::State& state) {
  std::string why;
  auto path = Path::open(&why);
  if (!path) state.SkipWithError(("no Wayland path: " + why).c_str());
  return path;
}

void BM_ChangeAfterIdle(benchmark::State& state) {
  auto path = openOrSkip(state);
  if (!path) return;
  bench::changesAfterIdle(state, path->painter(), path->watch(), kWidth, kHeight);
}
BENCHMARK(BM_ChangeAfterIdle)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// Args: 0 this program's pipeline, 1 GStreamer's. Five seconds of a page of
// text redrawn 30 times a second; the pictures are counted, not decoded.
void BM_StreamCpu(benchmark::State& state) {
  const bool peer = state.range(0) != 0;
  auto path = openOrSkip(state);
  if (!path) return;
  path->watch().decodeAll(false);
  if (!path->painter().paint("animate")) return state.SkipWithError("the painter stopped");
  pid_t gst = -1;
  if (peer) {
    path->stopPipeline();
    // GStreamer reads a cast of the same monitor.
    const std::uint32_t node = path->castForPeer();
    if (node == 0) return state.SkipWithError("no cast for the peer");
    gst = test::spawn({"gst-launch-1.0", "-q", "pipewiresrc", "path=" + std::to_string(node), "!",
                       "video/x-raw,width=" + std::to_string(kWidth) + ",height=" + std::to_string(kHeight), "!",
                       "videoconvert", "!", "x264enc", "speed-preset=ultrafast", "tune=zerolatency", "!", "fakesink"},
                      path->session().environment());
  }
  double seconds = 0, cpu = 0;
  std::int64_t pictures = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(1s);  // settled
    const double cpu0 = peer ? childCpu(gst) : processCpu();
    const std::int64_t pictures0 = path->watch().pictures();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    cpu = (peer ? childCpu(gst) : processCpu()) - cpu0;
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    pictures = path->watch().pictures() - pictures0;
  }
  if (gst > 0) test::stop(gst);
  state.SetLabel(peer ? "GStreamer peer" : "ScreenPipeline");
  state.counters["cpu_per_s"] = cpu / seconds;
  if (!peer) state.counters["pictures_per_s"] = static_cast<double>(pictures) / seconds;
}
BENCHMARK(BM_StreamCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mirava
