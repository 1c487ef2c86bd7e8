#pragma once
// Holds a lock on a thread of its own, as a component waiting for a stalled
// server while it holds the lock would, until release() or the object goes
// (or a time only a hang crosses, so that a failing test ends). The
// constructor returns once the lock is held. Test thread only.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mirava::test {

template <class Lock>
class LockHolder {
 public:
  explicit LockHolder(Lock& held) {
    holder_ = std::thread([this, &held] {
      std::lock_guard<Lock> use(held);
      std::unique_lock<std::mutex> guard(lock_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(guard, std::chrono::seconds(60), [&] { return release_; });
      holding_ = false;
    });
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return holding_; });
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Still held: nobody was let in by a hang's time-out meanwhile.
  bool holding() {
    std::lock_guard<std::mutex> guard(lock_);
    return holding_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      release_ = true;
    }
    changed_.notify_all();
    if (holder_.joinable()) holder_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool release_ = false;
  std::thread holder_;
};

}  // namespace mirava::test
