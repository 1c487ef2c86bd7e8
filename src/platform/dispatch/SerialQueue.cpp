/*
 * Runs posted work, timers and repeating ticks on one thread that sits in an io_context's run().
 * The constructor starts that thread and the destructor stops it, from outside or from the queue's
 * own work. A thread-local pointer tells which queue the current thread belongs to, and sync()
 * uses it to refuse a wait that could not end.
 */
#include "platform/dispatch/SerialQueue.h"

#include <asio.hpp>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace mirava {

namespace {
thread_local const SerialQueue* currentQueue = nullptr;

std::chrono::steady_clock::duration toDuration(double seconds) {
  // Written as a negation so that NaN also gives zero, as 0 and negative values do.
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

struct SerialQueue::Impl {
  asio::io_context context{1};
  // Keeps run() from returning while the queue is idle.
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
  // Set when the queue is destroyed from its own work: that work still runs
  // inside the context, so the thread frees this state once run() returns.
  bool orphaned = false;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
  // The thread uses this plain pointer because impl_ no longer holds the state once the destructor
  // has released it.
  Impl* impl = impl_.get();
  impl_->thread = std::thread([this, impl] {
    currentQueue = this;
    impl->context.run();
    currentQueue = nullptr;
    if (impl->orphaned) delete impl;
  });
}

SerialQueue::~SerialQueue() {
  impl_->guard.reset();
  impl_->context.stop();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      // Destroyed from its own work: let the thread unwind and free the state.
      impl_->thread.detach();
      // Set on the queue's own thread, which reads it only after run() returns, so it needs no
      // lock.
      impl_->orphaned = true;
      (void)impl_.release();
    } else {
      impl_->thread.join();
    }
  }
}

asio::io_context& SerialQueue::context() { return impl_->context; }

void SerialQueue::async(std::function<void()> work) { asio::post(impl_->context, std::move(work)); }

std::shared_ptr<Cancellable> SerialQueue::after(double seconds, std::function<void()> work) {
  auto handle = std::make_shared<Cancellable>();
  auto timer = std::make_shared<asio::steady_timer>(impl_->context, toDuration(seconds));
  // The handler owns the timer, which would otherwise be destroyed on return and abort the wait.
  // cancel() only sets a flag, so the timer still expires and then skips the work.
  timer->async_wait([timer, handle, work = std::move(work)](const asio::error_code& error) {
    if (!error && !handle->isCancelled()) work();
  });
  return handle;
}

std::shared_ptr<Cancellable> SerialQueue::every(double interval, std::function<void()> work) {
  auto handle = std::make_shared<Cancellable>();
  auto period = toDuration(interval);
  if (period == std::chrono::steady_clock::duration::zero()) period = std::chrono::milliseconds(1);
  auto timer = std::make_shared<asio::steady_timer>(impl_->context);
  using Tick = std::function<void(std::chrono::steady_clock::time_point)>;
  auto tick = std::make_shared<Tick>();
  // A strong pointer here would make the tick own itself and never be freed.
  std::weak_ptr<Tick> weakTick = tick;
  // Each pending wait holds the tick strongly; it ends when cancelled or when
  // the queue is destroyed. Re-arming from the previous deadline keeps the rate.
  *tick = [timer, handle, period, weakTick, work = std::move(work)](std::chrono::steady_clock::time_point deadline) {
    timer->expires_at(deadline);
    // The reference to work points into the tick's own closure, which self keeps alive until this
    // handler is gone.
    timer->async_wait([&work, timer, handle, period, self = weakTick.lock(), deadline](const asio::error_code& error) {
      if (error || handle->isCancelled()) return;
      auto next = deadline + period;
      auto now = std::chrono::steady_clock::now();
      // Missed ticks are dropped, not caught up. With a period of 10 ms and a deadline of 100, a
      // handler running at 103 re-arms for 110, but one running at 125 re-arms for 135.
      if (next < now) next = now + period;
      work();
      if (!handle->isCancelled()) (*self)(next);
    });
  };
  (*tick)(std::chrono::steady_clock::now() + period);
  return handle;
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

bool SerialQueue::onAnyQueue() { return currentQueue != nullptr; }

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    std::fprintf(stderr, "SerialQueue %s: sync called on its own queue\n", label_.c_str());
    std::abort();
  }
  std::promise<void> done;
  auto future = done.get_future();
  // Capturing locals by reference works because the caller stays in this frame until the promise
  // is set.
  asio::post(impl_->context, [&] {
    work();
    done.set_value();
  });
  future.wait();
}

}  // namespace mirava
