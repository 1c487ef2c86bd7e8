#pragma once
// What the Wayland path benchmarks share: a watch of a pipeline's encoded
// pictures (decoded again, or only counted) that tells when a picture of a
// given centre luma came, and the change-after-idle measurement over a
// painter, with where each change's time went. Header only; the watch is fed
// on the encoder's thread and read on the benchmark's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Measures.h"
#include "PictureStageLog.h"
#include "support/peer/H264Decoder.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava::bench {

class DecodedWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Until the next decoded picture whose centre has `luma`: when it came.
  void await(double luma) {
    std::lock_guard<std::mutex> guard(lock_);
    awaited_ = luma;
    seenAt_.reset();
  }
  std::optional<Clock::time_point> waitSeen(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    seen_.wait_for(guard, limit, [&] { return seenAt_.has_value(); });
    return seenAt_;
  }
  std::int64_t pictures() const { return pictures_.load(); }
  // Whether encoded pictures are decoded again (a latency is measured) or
  // only counted (a cost is: the iPad decodes, not this program).
  void decodeAll(bool on) { decode_ = on; }

  // On the encoder's thread.
  void encoded(const WireFrame& frame) {
    if (!decode_) {
      pictures_.fetch_add(1);
      return;
    }
    auto picture = decoder_.decode(frame);
    if (!picture) return;
    pictures_.fetch_add(1);
    std::lock_guard<std::mutex> guard(lock_);
    if (!awaited_ || seenAt_) return;
    if (std::abs(centreLuma(*picture) - *awaited_) <= 12) {
      seenAt_ = Clock::now();
      seen_.notify_all();
    }
  }

 private:
  test::H264Decoder decoder_;
  std::atomic<std::int64_t> pictures_{0};
  std::atomic<bool> decode_{true};
  std::mutex lock_;
  std::condition_variable seen_;
  std::optional<double> awaited_;
  std::optional<Clock::time_point> seenAt_;
};

// A 240 x 240 block of another grey in the middle of a width x height
// display, painted after 100 to 133 ms of a still screen, until it is
// decoded; each iteration's time is that wait, from the painter's commit.
// The counters: see StageFigures.
inline void changesAfterIdle(benchmark::State& state, test::WaylandPainter& painter, DecodedWatch& watch, int width,
                             int height) {
  using namespace std::chrono_literals;
  constexpr int kGreys[] = {48, 208, 128, 88, 168};
  PictureStageLog log;
  StageFigures figures;
  int change = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(100ms + std::chrono::milliseconds((change * 7) % 34));
    const int grey = kGreys[change % 5];
    // Limited range: what a grey becomes in the encoder's luma.
    watch.await(lumaOf(grey, false));
    log.clear();
    char colour[8];
    std::snprintf(colour, sizeof colour, "%02x%02x%02x", grey, grey, grey);
    if (!painter.paint("rect " + std::to_string(width / 2 - 120) + " " + std::to_string(height / 2 - 120) +
                       " 240 240 " + colour)) {
      state.SkipWithError("the painter stopped");
      break;
    }
    const auto committed = painter.committed();
    const auto seen = watch.waitSeen(3s);
    if (!seen) {
      state.SkipWithError("a change never reached the decoder");
      break;
    }
    const PictureWay way = log.way(steadySeconds(committed), steadySeconds(*seen));
    state.SetIterationTime(std::max(0.0, way.seen - way.change));
    figures.add(way);
    ++change;
  }
  figures.report(state, true);
}

}  // namespace mirava::bench
