#pragma once
// Where one picture's time goes, for the end-to-end benchmarks: the steps
// the program marks (platform/PictureStages.h) are logged with their times
// while a log listens, and after a change the marks of the picture that
// showed it are picked out (the first of each step after the one before,
// from the change on; the arrival and the compositor's time are those just
// before the kept picture, on the same thread). StageFigures turns many such
// ways into benchmark counters: the median of each step's own duration, and
// the compositor's part (change -> buffer in our hands) against the rest.
// Header only; the log is fed on the program's threads and read on the
// benchmark's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Measures.h"
#include "platform/PictureStages.h"

namespace mirava::bench {

inline double steadySeconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// The marks of one change's picture, in seconds on the steady clock; a step
// not seen stays empty.
struct PictureWay {
  double change = 0;
  std::optional<double> produced, arrived, kept, handedOut, converted, encoded, delivered;
  double seen = 0;
};

// Listens while it lives; one at a time.
class PictureStageLog {
 public:
  PictureStageLog() {
    {
      std::lock_guard<std::mutex> guard(lock());
      current() = this;
    }
    setPictureStageObserver(&PictureStageLog::observe);
  }
  ~PictureStageLog() {
    setPictureStageObserver(nullptr);
    // A mark under way finishes first.
    std::lock_guard<std::mutex> guard(lock());
    current() = nullptr;
  }
  PictureStageLog(const PictureStageLog&) = delete;
  PictureStageLog& operator=(const PictureStageLog&) = delete;

  // Forgets what came so far: the next change starts here.
  void clear() {
    std::lock_guard<std::mutex> guard(lock());
    marks_.clear();
  }

  // The way of the picture that showed a change made at `change` and seen
  // at `seen`.
  PictureWay way(double change, double seen) const {
    std::lock_guard<std::mutex> guard(lock());
    PictureWay way;
    way.change = change;
    way.seen = seen;
    auto first = [&](PictureStage stage, double from) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < marks_.size(); ++i)
        if (marks_[i].first == stage && marks_[i].second >= from && marks_[i].second <= seen) return i;
      return std::nullopt;
    };
    auto before = [&](PictureStage stage, std::size_t index) -> std::optional<std::size_t> {
      for (std::size_t i = index; i-- > 0;)
        if (marks_[i].first == stage) return i;
      return std::nullopt;
    };
    const auto kept = first(PictureStage::kept, change);
    if (!kept) return way;
    way.kept = marks_[*kept].second;
    if (const auto arrived = before(PictureStage::arrived, *kept); arrived && marks_[*arrived].second >= change) {
      way.arrived = marks_[*arrived].second;
      const auto produced = before(PictureStage::produced, *arrived);
      // A compositor's time on another clock, or from before the change, tells nothing.
      if (produced && marks_[*produced].second >= change && marks_[*produced].second <= *way.arrived)
        way.produced = marks_[*produced].second;
    }
    double from = *way.kept;
    for (auto [stage, slot] : {std::pair{PictureStage::handedOut, &way.handedOut},
                               std::pair{PictureStage::converted, &way.converted},
                               std::pair{PictureStage::encoded, &way.encoded},
                               std::pair{PictureStage::delivered, &way.delivered}}) {
      const auto at = first(stage, from);
      if (!at) break;
      *slot = from = marks_[*at].second;
    }
    return way;
  }

 private:
  // Guards the current log and its marks.
  static std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
  }
  static PictureStageLog*& current() {
    static PictureStageLog* log = nullptr;
    return log;
  }
  static void observe(PictureStage stage, double seconds) {
    std::lock_guard<std::mutex> guard(lock());
    PictureStageLog* log = current();
    if (log && log->marks_.size() < 4096) log->marks_.emplace_back(stage, seconds);
  }

  std::vector<std::pair<PictureStage, double>> marks_;
};

// Many changes' ways as counters, in milliseconds.
class StageFigures {
 public:
  void add(const PictureWay& way) {
    if (std::getenv("MIRAVA_BENCH_WAYS")) print(way);
    const double total = way.seen - way.change;
    totals_.push_back(total * 1000);
    auto step = [](std::vector<double>& into, const std::optional<double>& from, const std::optional<double>& to) {
      if (from && to) into.push_back((*to - *from) * 1000);
    };
    const std::optional<double> change = way.change, seen = way.seen;
    step(compositor_, change, way.arrived);
    step(frame_, change, way.produced);
    step(handOver_, way.produced, way.arrived);
    step(keep_, way.arrived, way.kept);
    step(handOut_, way.kept, way.handedOut);
    step(convert_, way.handedOut, way.converted);
    step(encode_, way.converted, way.encoded);
    step(deliver_, way.encoded, way.delivered);
    step(decode_, way.delivered, seen);
    step(program_, way.arrived, seen);
  }

  // `encoded`: the way went on through the encoder to a decoded picture;
  // else it ended at the capture stream's frame.
  void report(benchmark::State& state, bool encoded) const {
    state.counters["median_ms"] = percentile(totals_, 0.5);
    state.counters["p95_ms"] = percentile(totals_, 0.95);
    put(state, "compositor_median_ms", compositor_, 0.5);
    put(state, "compositor_p95_ms", compositor_, 0.95);
    put(state, "program_median_ms", program_, 0.5);
    put(state, "program_p95_ms", program_, 0.95);
    put(state, "s1_frame_ms", frame_, 0.5);
    put(state, "s2_handover_ms", handOver_, 0.5);
    put(state, "s3_keep_ms", keep_, 0.5);
    put(state, "s4_handout_ms", handOut_, 0.5);
    if (!encoded) return;
    put(state, "s5_convert_ms", convert_, 0.5);
    put(state, "s6_encode_ms", encode_, 0.5);
    put(state, "s7_deliver_ms", deliver_, 0.5);
    put(state, "s8_decode_ms", decode_, 0.5);
  }

 private:
  // One line per change on standard error: each mark in ms from the change.
  static void print(const PictureWay& way) {
    auto at = [&](const std::optional<double>& t) { return t ? (*t - way.change) * 1000 : -1.0; };
    std::fprintf(stderr, "way produced %.2f arrived %.2f kept %.2f out %.2f converted %.2f encoded %.2f "
                 "delivered %.2f seen %.2f\n",
                 at(way.produced), at(way.arrived), at(way.kept), at(way.handedOut), at(way.converted),
                 at(way.encoded), at(way.delivered), (way.seen - way.change) * 1000);
  }

  static void put(benchmark::State& state, const std::string& name, const std::vector<double>& values,
                  double fraction) {
    if (!values.empty()) state.counters[name] = percentile(values, fraction);
  }

  std::vector<double> totals_, compositor_, frame_, handOver_, keep_, handOut_, convert_, encode_, deliver_, decode_,
      program_;
};

}  // namespace mirava::bench
