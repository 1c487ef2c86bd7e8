#pragma once
// Steps for tests of a compositor's client: the client answers on a manual
// queue that the test steps until an answer came. Test thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/dispatch/ManualQueue.h"

namespace mirava::test {

// Steps the queue until `done` holds, for at most `seconds` (a generous bound
// for a loaded machine); false when it never did.
inline bool waitUntil(ManualQueue& queue, const std::function<bool()>& done, double seconds = 90) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    queue.runPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Starts a request and steps the queue until its answer arrives; empty when none did.
template <class T>
std::optional<T> answer(ManualQueue& queue, const std::function<void(std::function<void(T)>)>& call) {
  auto got = std::make_shared<std::optional<T>>();
  call([got](T value) { got->emplace(std::move(value)); });
  waitUntil(queue, [&] { return got->has_value(); });
  return std::move(*got);
}

}  // namespace mirava::test
