/*
 * Passes one notify() on to each running watch: the owner keeps a Held, which holds the inner
 * Watch, while the list refers to it only weakly and changed() posts the owner's onChange to that
 * watch's own queue.
 */
#include "screens/systems/NoticeWatch.h"

#include <atomic>

namespace mirava {

class NoticeWatches::Watch final : public std::enable_shared_from_this<NoticeWatches::Watch> {
 public:
  explicit Watch(Queue& queue) : queue_(queue) {}
  std::function<void()> onChange;
  std::atomic<bool> running{false};

  void changed() {
    if (!running) return;
    std::weak_ptr<Watch> weak = weak_from_this();
    // The weak reference lets a queued notice lapse once the watch is gone, and running is read
    // again because stop() may come between the post and the run.
    queue_.async([weak] {
      auto watch = weak.lock();
      if (watch && watch->running && watch->onChange) watch->onChange();
    });
  }

 private:
  Queue& queue_;
};

namespace {

// What the owner holds; the list only tells the inner watch of changes.
class Held final : public DisplayWatch {
 public:
  explicit Held(std::shared_ptr<NoticeWatches::Watch> inner) : inner_(std::move(inner)) {}
  bool start() override {
    // The owner's onChange is looked up at each notice, so it may also be set after start().
    inner_->onChange = [this] {
      if (onChange) onChange();
    };
    inner_->running = true;
    return true;
  }
  void stop() override { inner_->running = false; }
  // The server tells of every change itself.
  bool poll() override { return false; }

 private:
  std::shared_ptr<NoticeWatches::Watch> inner_;
};

}  // namespace

std::unique_ptr<DisplayWatch> NoticeWatches::make(Queue& queue) {
  auto watch = std::make_shared<Watch>(queue);
  watches_.push_back(watch);
  return std::make_unique<Held>(std::move(watch));
}

void NoticeWatches::notify() {
  std::erase_if(watches_, [](const std::weak_ptr<Watch>& w) { return w.expired(); });
  for (auto& weak : watches_)
    if (auto watch = weak.lock()) watch->changed();
}

}  // namespace mirava
