/*
 * Limits repeated output by keeping a Fold for each kind of line: when its window began, how many
 * lines were written and how many were held back. A call to trace first sweeps out finished
 * windows, then finds or makes the fold for its line and either writes the line or counts it. The
 * one TraceState is shared under its mutex, which stays locked while the clock and the sink run,
 * so neither may call back into these functions.
 */
#include "platform/Trace.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace mirava {

namespace {

constexpr double foldWindow = 1.0;
// Kinds followed at once; past it, lines of new kinds count as one kind.
constexpr std::size_t maxKinds = 256;
constexpr std::string_view otherKind = "(other lines)";

struct Fold {
  double start = 0;
  int written = 0;
  std::size_t held = 0;
};

struct TraceState {
  std::mutex mutex;
  std::function<void(std::string_view)> sink;
  std::function<double()> clock;
  std::map<std::string, Fold, std::less<>> folds;
  double nextSweep = std::numeric_limits<double>::infinity();
};

TraceState& state() {
  static TraceState instance;
  return instance;
}

double now(const TraceState& s) {
  if (s.clock) return s.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write(TraceState& s, std::string_view line) {
  if (s.sink) {
    s.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The first three words: "Mirava native: closed", "Mirava http: listening".
std::string_view kindOf(std::string_view line) {
  std::size_t at = 0;
  // From the second search on, the start moves one past the space just found. A line with fewer
  // than three spaces is a kind of its own.
  for (int words = 0; words < 3; ++words) {
    at = line.find(' ', at + (words > 0));
    if (at == std::string_view::npos) return line;
  }
  return line.substr(0, at);
}

// Writes the count of every kind whose second is over and forgets it.
void sweep(TraceState& s, double time) {
  // nextSweep is the earliest time a window can end, so calls before it skip the walk over the
  // map.
  if (time < s.nextSweep) return;
  s.nextSweep = std::numeric_limits<double>::infinity();
  for (auto it = s.folds.begin(); it != s.folds.end();) {
    auto& fold = it->second;
    if (time - fold.start < foldWindow) {
      s.nextSweep = std::min(s.nextSweep, fold.start + foldWindow);
      ++it;
      continue;
    }
    if (fold.held > 0) {
      write(s, it->first + " … (" + std::to_string(fold.held) + " more lines of this kind in the last second)");
    }
    it = s.folds.erase(it);
  }
}

}  // namespace

void trace(std::string_view line) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const double time = now(s);
  // Sweeping before the lookup lets a line that comes after its window start a new one. Of 14
  // lines in one window, 10 are written and the sweep then reports 4.
  sweep(s, time);
  std::string_view kind = kindOf(line);
  auto found = s.folds.find(kind);
  if (found == s.folds.end()) {
    if (s.folds.size() >= maxKinds) kind = otherKind;
    found = s.folds.try_emplace(std::string(kind), Fold{time, 0, 0}).first;
    s.nextSweep = std::min(s.nextSweep, time + foldWindow);
  }
  auto& fold = found->second;
  if (fold.written < traceLinesPerKind) {
    ++fold.written;
    write(s, line);
  } else {
    ++fold.held;
  }
}

void traceUnfolded(std::string_view line) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  write(s, line);
}

void flushTrace() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  sweep(s, now(s));
}

void setTraceSink(std::function<void(std::string_view)> sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Counts still held for the old output are dropped, not written.
  s.sink = std::move(sink);
  // A new output starts with nothing folded.
  s.folds.clear();
  s.nextSweep = std::numeric_limits<double>::infinity();
}

void setTraceClock(std::function<double()> clock) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
  s.folds.clear();
  s.nextSweep = std::numeric_limits<double>::infinity();
}

}  // namespace mirava
