#pragma once
// Moves the pointer through XTest on a connection and thread of its own, about
// once a millisecond, back and forth along a line, until destroyed. Each step
// is a real motion event for every client that watches the pointer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace mirava::test {

class PointerDriver {
 public:
  // Empty when the server cannot be reached or has no XTest.
  static std::unique_ptr<PointerDriver> start(const std::string& displayName, int fromX, int toX, int y);
  ~PointerDriver();
  PointerDriver(const PointerDriver&) = delete;
  PointerDriver& operator=(const PointerDriver&) = delete;

  // Motion events sent so far.
  std::uint64_t steps() const { return steps_.load(); }

 private:
  PointerDriver() = default;
  void run(void* display, int fromX, int toX, int y);

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> steps_{0};
  std::thread thread_;
};

}  // namespace mirava::test
