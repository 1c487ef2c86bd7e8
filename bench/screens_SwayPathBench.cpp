// The capture path on sway, started by this program headless (pixman
// rendering, as a user of its own): a virtual display made as an iPad's is (a
// headless output at 1366 x 1024), its pictures captured through
// wlr-screencopy with damage and encoded by a ScreenPipeline, each encoded
// picture decoded here again.
//
// BM_ChangeAfterIdle: from a change the painter has handed to sway to the
// decoded picture that shows it, after the screen was still for 100 ms and
// more. BM_StreamCpu: CPU seconds per streamed second while the painter
// redraws a page of text 30 times a second, this program's pipeline beside
// wf-recorder's (`-c libx264 -p preset=ultrafast -p tune=zerolatency`, into
// the null muxer) on the same output and content, one after the other, with
// sway's own CPU beside each. See bench/README.md for the command and the figures.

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
#include "screens/DisplaySystem.h"
#include "screens/systems/SwayDisplaySystem.h"
#include "screens/ScreenPipeline.h"
#include "support/ChildProcess.h"
#include "support/peer/H264Decoder.h"
#include "support/TempDir.h"
#include "support/wayland/SwaySession.h"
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
  test::SwaySession& session() { return *session_; }
  const std::string& connector() const { return connector_; }

  bench::DecodedWatch& watch() { return watch_; }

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
    session_ = test::SwaySession::start({}, why);
    if (!session_) return false;
    scope_ = std::make_unique<test::SwaySession::Scope>(*session_);
    main_ = std::make_shared<SerialQueue>("Mirava.bench.main");
    setMainQueue(main_);
    main_->sync([&] {
      system_ = makeSwayDisplaySystem(session_->ipcSocket());
      setDisplaySystem(system_);
    });
    if (!waitUntil([&] { return system_->virtualDisplayAvailable(); })) return fail(why, "sway did not answer");
    std::optional<DisplayResult<VDHandle>> made;
    main_->sync([&] {
      system_->createExtended("Bench iPad", 1, kWidth, kHeight, DisplayOrigin{1440, 0},
                              [&](DisplayResult<VDHandle> r) { made = std::move(r); });
    });
    if (!waitUntil([&] { return made.has_value(); })) return fail(why, "no virtual display");
    if (auto* failure = std::get_if<DisplayFailure>(&*made)) return fail(why, "no virtual display: " + failure->message);
    handle_ = std::get<VDHandle>(*made);
    const VDHandle& handle = handle_;
    // The session's own output is HEADLESS-1; ours is the next.
    connector_ = "HEADLESS-2";
    painter_ = test::WaylandPainter::start(session_->environment(), connector_, why);
    if (!painter_ || !painter_->paint("fill 101010")) return fail(why, "no painter on the display");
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
      main_->sync([&] { handle_ = VDHandle{}; });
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

  std::unique_ptr<test::SwaySession> session_;
  std::unique_ptr<test::SwaySession::Scope> scope_;
  std::shared_ptr<SerialQueue> main_;
  std::shared_ptr<DisplaySystem> system_;
  std::shared_ptr<ScreenPipeline> pipeline_;
  std::unique_ptr<test::WaylandPainter> painter_;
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

// Args: 0 this program's pipeline, 1 wf-recorder's. Five seconds of a page of
// text redrawn 30 times a second; the pictures are counted, not decoded.
void BM_StreamCpu(benchmark::State& state) {
  const bool peer = state.range(0) != 0;
  auto path = openOrSkip(state);
  if (!path) return;
  path->watch().decodeAll(false);
  if (!path->painter().paint("animate")) return state.SkipWithError("the painter stopped");
  test::TempDir out;
  pid_t recorder = -1;
  if (peer) {
    path->stopPipeline();
    // wf-recorder copies the same output through wlr-screencopy, with damage.
    recorder = test::spawn({"wf-recorder", "-o", path->connector(), "-c", "libx264", "-p", "preset=ultrafast", "-p",
                            "tune=zerolatency", "-m", "null", "-f", out.file("peer.null")},
                           path->session().environment());
  }
  const pid_t sway = path->session().swayPid();
  double seconds = 0, cpu = 0, swayCpu = 0;
  std::int64_t pictures = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(1s);  // settled
    const double cpu0 = peer ? childCpu(recorder) : processCpu();
    const double sway0 = childCpu(sway);
    const std::int64_t pictures0 = path->watch().pictures();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    cpu = (peer ? childCpu(recorder) : processCpu()) - cpu0;
    swayCpu = childCpu(sway) - sway0;
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    pictures = path->watch().pictures() - pictures0;
  }
  if (recorder > 0) {
    ::kill(recorder, SIGINT);
    int status = 0;
    ::waitpid(recorder, &status, 0);
  }
  state.SetLabel(peer ? "wf-recorder peer" : "ScreenPipeline");
  state.counters["cpu_per_s"] = cpu / seconds;
  state.counters["sway_cpu_per_s"] = swayCpu / seconds;
  if (!peer) state.counters["pictures_per_s"] = static_cast<double>(pictures) / seconds;
}
BENCHMARK(BM_StreamCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mirava
