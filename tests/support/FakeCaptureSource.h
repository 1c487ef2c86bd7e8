#pragma once
// A capture stream driven by the test: deliver() hands a frame to onFrame on
// the queue the stream was started with, finish() ends it by itself (onStop),
// as a real stream does when its display goes away. stop() is honoured as the
// interface promises: once it returns no callback runs. Header-only.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "screens/CaptureStream.h"

namespace mirava::test {

class FakeCaptureSource : public CaptureStream, public std::enable_shared_from_this<FakeCaptureSource> {
 public:
  explicit FakeCaptureSource(StreamConfiguration configuration, std::uint32_t displayID = 0,
                             std::optional<std::string> startError = std::nullopt)
      : configuration_(std::move(configuration)), displayID_(displayID), startError_(std::move(startError)) {}

  std::optional<std::string> start(std::shared_ptr<Queue> queue) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    queue_ = std::move(queue);
    started_ = true;
    return startError_;
  }
  void stop() override {
    std::lock_guard<std::recursive_mutex> guard(lock_);  // waits for a callback in progress
    stopped_ = true;
  }
  void updateConfiguration(const StreamConfiguration& configuration) override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    configuration_ = configuration;
    ++updates_;
  }
  StreamConfiguration configuration() const override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return configuration_;
  }
  std::uint32_t displayID() const override { return displayID_; }

  // A complete frame with `picture`, or an idle one when it is empty.
  void deliver(PixelFrame picture, ScreenRect screenRect = {}, ChangedRegion changed = ChangedRegion::everything()) {
    CapturedFrame frame;
    frame.status = picture.empty() ? FrameStatus::idle : FrameStatus::complete;
    frame.picture = std::move(picture);
    frame.screenRect = screenRect;
    frame.changed = std::move(changed);
    post([this, frame] {
      if (onFrame) onFrame(frame);
    });
  }
  // The stream ends by itself with `message`.
  void finish(std::string message) {
    post([this, message] {
      if (onStop) onStop(message);
      stopped_ = true;
    });
  }

  // Waits until everything posted to the stream's queue so far has run.
  void drain() {
    std::shared_ptr<Queue> queue;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      queue = queue_;
    }
    if (!queue) return;
    std::promise<void> done;
    auto future = done.get_future();
    queue->async([&done] { done.set_value(); });
    future.wait();
  }

  bool started() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return started_;
  }
  bool stopped() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return stopped_;
  }
  int updates() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return updates_;
  }

 private:
  template <class Work>
  void post(Work work) {
    std::shared_ptr<Queue> queue;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      queue = queue_;
    }
    if (!queue) return;
    queue->async([weak = weak_from_this(), work] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::recursive_mutex> guard(self->lock_);
      if (!self->stopped_) work();
    });
  }

  mutable std::recursive_mutex lock_;
  StreamConfiguration configuration_;
  std::uint32_t displayID_;
  std::optional<std::string> startError_;
  std::shared_ptr<Queue> queue_;
  bool started_ = false;
  bool stopped_ = false;
  int updates_ = 0;
};

}  // namespace mirava::test
