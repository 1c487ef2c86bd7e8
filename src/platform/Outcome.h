#pragma once
// A value or the failure that kept it from being made: what a platform
// client's asynchronous request answers. Plain value; copied onto whichever
// queue receives it.

#include <utility>
#include <variant>

namespace mirava {

template <class T, class F>
class Outcome {
 public:
  Outcome(T value) : state_(std::move(value)) {}
  Outcome(F failure) : state_(std::move(failure)) {}
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  T take() { return std::move(std::get<0>(state_)); }
  const T& value() const { return std::get<0>(state_); }
  const F& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, F> state_;
};

}  // namespace mirava
