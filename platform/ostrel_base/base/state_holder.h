// A state value behind its own mutex, for objects whose state is changed from
// several threads. Every step that moves the state does so in one locked
// operation, so that two racing steps cannot both act on the same state.
#pragma once

#include <mutex>
#include <utility>

namespace base {

template <typename State, typename Mutex = std::mutex>
class StateHolder {
 public:
  explicit StateHolder(State initial = State()) : state_(std::move(initial)) {}
  StateHolder(const StateHolder&) = delete;
  StateHolder& operator=(const StateHolder&) = delete;

  State GetState() const {
    std::lock_guard<Mutex> lock(state_mutex_);
    return state_;
  }

  bool IsState(const State& state) const {
    std::lock_guard<Mutex> lock(state_mutex_);
    return state_ == state;
  }

  // Stores `state` and returns the state it replaced.
  State SetState(State state) {
    std::lock_guard<Mutex> lock(state_mutex_);
    std::swap(state_, state);
    return state;
  }

  // Stores `state` when it differs from the current one; returns whether it
  // did.
  bool SetStateIfDifferent(const State& state) {
    std::lock_guard<Mutex> lock(state_mutex_);
    if (state_ == state)
      return false;
    state_ = state;
    return true;
  }

  // Moves from `expected` to `desired` only when the state is `expected`;
  // returns whether it did.
  bool CompareAndSetState(const State& expected, const State& desired) {
    std::lock_guard<Mutex> lock(state_mutex_);
    if (!(state_ == expected))
      return false;
    state_ = desired;
    return true;
  }

 private:
  mutable Mutex state_mutex_;
  State state_;
};

}  // namespace base
