#pragma once
// What the capture-alone benchmarks share (a capture stream over a
// compositor, no encoder): a watch of the stream's frames, the change from a
// painter's commit to the stream's frame that shows it (each after the
// stream went idle, with where the time went), and the stream's cost while
// the painter changes a block as fast as the compositor shows it. Header
// only; the watch is fed on the stream's output queue and read on the
// benchmark's thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Measures.h"
#include "PictureStageLog.h"
#include "screens/CaptureStream.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava::bench {

class FrameWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The stream's onFrame.
  void frame(const CapturedFrame& frame) {
    std::lock_guard<std::mutex> guard(lock_);
    if (frame.status == FrameStatus::idle) {
      ++idles_;
    } else {
      // The block's pixel: 32 rows and columns in.
      blockPixel_ = *reinterpret_cast<const std::uint32_t*>(frame.picture.row(32) + 32 * 4);
      pictureAt_ = Clock::now();
      ++pictures_;
    }
    arrived_.notify_all();
  }

  std::uint64_t pictures() {
    std::lock_guard<std::mutex> guard(lock_);
    return pictures_;
  }

  // Waits for the idle frame after the last picture.
  bool waitIdle() {
    std::unique_lock<std::mutex> guard(lock_);
    const auto seen = idles_;
    return arrived_.wait_for(guard, std::chrono::seconds(10), [&] { return idles_ > seen; });
  }

  // The 64 x 64 block at the corner painted `rgb` (`bgrx` in the picture):
  // the way from the painter's commit to the frame that shows it.
  std::optional<PictureWay> change(test::WaylandPainter& painter, PictureStageLog& log, std::uint32_t bgrx,
                                   const std::string& rgb) {
    log.clear();
    if (!painter.paint("rect 0 0 64 64 " + rgb)) return std::nullopt;
    std::unique_lock<std::mutex> guard(lock_);
    if (!arrived_.wait_for(guard, std::chrono::seconds(10),
                           [&] { return (blockPixel_ | 0xFF000000u) == (bgrx | 0xFF000000u); }))
      return std::nullopt;
    return log.way(steadySeconds(painter.committed()), steadySeconds(pictureAt_));
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::uint32_t blockPixel_ = 0;
  Clock::time_point pictureAt_;
  std::uint64_t pictures_ = 0;
  std::uint64_t idles_ = 0;
};

// Starts `rig` (its start(std::string& why)); false, with the benchmark
// skipped and `what` and the reason said, where it could not.
template <class Rig>
bool startOrSkip(Rig& rig, benchmark::State& state, const std::string& what) {
  std::string why;
  if (rig.start(why)) return true;
  state.SkipWithError((what + why).c_str());
  return false;
}

// Changes the block from another thread, a new colour each time (so that
// every picture the compositor sends differs), as fast as the compositor
// shows it, until `running` is cleared and the thread joined; `changes`
// counts them.
inline std::thread changeBlock(test::WaylandPainter& painter, std::atomic<bool>& running,
                               std::atomic<std::uint64_t>& changes) {
  return std::thread([&painter, &running, &changes] {
    for (unsigned turn = 0; running; ++turn) {
      char command[64];
      std::snprintf(command, sizeof command, "rect 0 0 64 64 %02x%02x80", turn & 0xFF, (turn >> 8) & 0xFF);
      if (!painter.paint(command)) break;
      ++changes;
    }
  });
}

// Each iteration: after the idle frame and a pause that varies over two
// frames of a 60 Hz compositor (so that the change does not always come
// just after the stream's own last ask), a change of the block to the
// stream's frame that shows it; counters as StageFigures gives them, and
// this process's CPU seconds per second meanwhile.
inline void changesToPicture(benchmark::State& state, test::WaylandPainter& painter, FrameWatch& watch) {
  const struct {
    std::uint32_t bgrx;
    const char* rgb;
  } colours[] = {{0xFFFF0000u, "ff0000"}, {0xFF0000FFu, "0000ff"}};
  PictureStageLog log;
  StageFigures figures;
  std::size_t turn = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    if (!watch.waitIdle()) {
      state.SkipWithError("the stream did not go idle");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds((turn * 7) % 34));
    const auto& colour = colours[turn++ % 2];
    const double cpuBefore = processCpu();
    const auto wallBefore = std::chrono::steady_clock::now();
    const auto way = watch.change(painter, log, colour.bgrx, colour.rgb);
    if (!way) {
      state.SkipWithError("the change did not arrive");
      break;
    }
    cpu += processCpu() - cpuBefore;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    state.SetIterationTime(std::max(0.0, way->seen - way->change));
    figures.add(*way);
  }
  figures.report(state, false);
  state.counters["cpu_per_s"] = wall > 0 ? cpu / wall : 0;
}

// One iteration: one second of streaming while the block changes as fast
// as the compositor shows it; this process's CPU seconds per second, the
// pictures delivered and the changes painted a second.
inline void capturePerStreamedSecond(benchmark::State& state, test::WaylandPainter& painter, FrameWatch& watch) {
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> changes{0};
  std::thread load = changeBlock(painter, running, changes);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu = 0;
  std::uint64_t pictures = 0;
  const std::uint64_t changesBefore = changes;
  for (auto _ : state) {
    const double before = processCpu();
    const std::uint64_t seen = watch.pictures();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu += processCpu() - before;
    pictures += watch.pictures() - seen;
  }
  running = false;
  load.join();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["cpu_per_s"] = cpu / iterations;
  state.counters["pictures_per_s"] = static_cast<double>(pictures) / iterations;
  state.counters["changes_per_s"] = static_cast<double>(changes - changesBefore) / iterations;
}

}  // namespace mirava::bench
