/*
 * Hooks the shared CastState's closed callback for the object's lifetime and, unless the session
 * has already closed, has the worker end it on stop().
 */
#include "platform/mutter/ScreenCast.h"

#include "platform/mutter/MutterWorker.h"

namespace mirava::mutter {

ScreenCast::ScreenCast(std::shared_ptr<MutterWorker> worker, std::shared_ptr<CastState> state)
    : worker_(std::move(worker)), state_(std::move(state)) {
  std::lock_guard<std::recursive_mutex> hold(state_->lock);
  state_->closed = [this] {
    stopped_ = true;
    // A copy: the callback may destroy this object.
    if (auto notify = onClosed) notify();
  };
}

ScreenCast::~ScreenCast() { stop(); }

uint32_t ScreenCast::nodeId() const { return state_->nodeId; }

const std::string& ScreenCast::sessionPath() const { return state_->sessionPath; }

void ScreenCast::stop() {
  {
    std::lock_guard<std::recursive_mutex> hold(state_->lock);
    // The hook captured a raw this, so it must be gone before the object is.
    state_->closed = nullptr;
  }
  // True after a close or an earlier stop(): stopCast runs at most once.
  if (stopped_) return;
  stopped_ = true;
  worker_->stopCast(state_);
}

}  // namespace mirava::mutter
