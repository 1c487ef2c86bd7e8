#pragma once
// Collects what an encoder hands out (frames and failure statuses) from its
// output thread, and lets a test wait for a number of them. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "model/WireFrame.h"

namespace mirava::test {

class EncodedFrames {
 public:
  // Wires both callbacks of an encoder-like object (onFrame, onError).
  template <class Encoder>
  void attach(Encoder& encoder) {
    encoder.onFrame = [this](const WireFrame& frame) {
      std::lock_guard<std::mutex> guard(lock_);
      frames_.push_back(frame);
      changed_.notify_all();
    };
    encoder.onError = [this](std::int32_t status) {
      std::lock_guard<std::mutex> guard(lock_);
      errors_.push_back(status);
      changed_.notify_all();
    };
  }

  // True once frames + errors reach `count`; false after `timeout`.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return frames_.size() + errors_.size() >= count; });
  }
  std::vector<WireFrame> frames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
  }
  std::vector<std::int32_t> errors() const {
    std::lock_guard<std::mutex> guard(lock_);
    return errors_;
  }
  std::size_t total() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_.size() + errors_.size();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<WireFrame> frames_;
  std::vector<std::int32_t> errors_;
};

}  // namespace mirava::test
