#pragma once
// What the end-to-end benchmarks measure with: bounded waits, percentiles,
// CPU seconds of this process or of a child, and the luma a decoded picture
// shows at its centre. Header only; any thread.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peer/H264Decoder.h"

namespace mirava::bench {

// Polls `done` every millisecond; false after `limit`.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// CPU seconds of every thread of this process.
inline double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds a child has used so far, from /proc (fields 14 and 15, user
// and system time, counted after the parenthesised name).
inline double childCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Mean luma of the picture's central 16 x 16 pixels, and what a grey level
// becomes in the picture's range.
inline double centreLuma(const test::DecodedPicture& picture) {
  double sum = 0;
  for (int y = picture.height / 2 - 8; y < picture.height / 2 + 8; ++y) {
    for (int x = picture.width / 2 - 8; x < picture.width / 2 + 8; ++x) {
      sum += picture.y[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                       static_cast<std::size_t>(x)];
    }
  }
  return sum / 256;
}
inline double lumaOf(int grey, bool fullRange) { return fullRange ? grey : 16 + grey * 219.0 / 255; }

}  // namespace mirava::bench
