#include "platform/Trace.h"

#include <cstdio>
#include <mutex>

namespace mirava {

namespace {
std::mutex traceMutex;
std::function<void(std::string_view)>& sinkSlot() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void trace(std::string_view line) {
  std::lock_guard lock(traceMutex);
  if (auto& sink = sinkSlot()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void setTraceSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(traceMutex);
  sinkSlot() = std::move(sink);
}

}  // namespace mirava
