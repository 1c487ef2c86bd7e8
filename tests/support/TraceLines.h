#pragma once
// The trace lines written while it lives, kept for a test to look through
// (the trace sink is set at construction and cleared at destruction). Lines
// come from any thread.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Trace.h"

namespace mirava::test {

class TraceLines {
 public:
  TraceLines() {
    setTraceSink([this](std::string_view line) {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.emplace_back(line);
    });
  }
  ~TraceLines() { setTraceSink(nullptr); }
  TraceLines(const TraceLines&) = delete;
  TraceLines& operator=(const TraceLines&) = delete;

  // Whether a line holds `part`.
  bool has(std::string_view part) const {
    std::lock_guard<std::mutex> guard(lock_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace mirava::test
