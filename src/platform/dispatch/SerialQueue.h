#pragma once
// A serial queue: one thread running one Asio io_context. Sockets and timers
// of the component that owns the queue are bound to context(). Destroying the
// queue stops the thread; work still pending is dropped.

#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/dispatch/Queue.h"

namespace asio {
class io_context;
}

namespace mirava {

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  asio::io_context& context();

  void async(std::function<void()> work) override;
  std::shared_ptr<Cancellable> after(double seconds, std::function<void()> work) override;
  std::shared_ptr<Cancellable> every(double interval, std::function<void()> work) override;
  bool isCurrent() const override;
  // True when called from work of any serial queue.
  static bool onAnyQueue();

  // Runs work on the queue and waits for it. Calling it from the queue itself
  // would deadlock, so that aborts.
  void sync(const std::function<void()>& work);

  template <class F>
  auto syncResult(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      sync(std::forward<F>(f));
    } else {
      std::optional<R> result;
      sync([&] { result.emplace(f()); });
      return std::move(*result);
    }
  }

 private:
  struct Impl;
  std::string label_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirava

