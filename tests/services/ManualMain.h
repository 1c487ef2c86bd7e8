#pragma once
// Installs a ManualQueue as the main queue for one test and puts a fresh,
// unstepped one back afterwards (the state before any application queue).

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/dispatch/ManualQueue.h"

namespace mirava::test {

class ManualMain {
 public:
  ManualMain() : queue_(std::make_shared<ManualQueue>()) { setMainQueue(queue_); }
  ~ManualMain() { setMainQueue(std::make_shared<ManualQueue>()); }
  ManualMain(const ManualMain&) = delete;
  ManualMain& operator=(const ManualMain&) = delete;

  ManualQueue& queue() { return *queue_; }
  // Runs main-queue work as it arrives from other threads until `done` holds
  // (false after 10 s).
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      queue_->runPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::shared_ptr<ManualQueue> queue_;
};

}  // namespace mirava::test
