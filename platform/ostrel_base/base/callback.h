// A move-only function wrapper for work that is handed over and run once:
// posted tasks, replies and continuations. Unlike std::function it accepts
// callables that own move-only state (unique_ptr, promises), so a task can
// carry what it needs instead of sharing it.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace base {

template <typename Signature>
class OnceCallback;

template <typename R, typename... Args>
class OnceCallback<R(Args...)> {
 public:
  OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}

  template <typename F,
            typename = std::enable_if_t<
                !std::is_same_v<std::decay_t<F>, OnceCallback> &&
                std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  OnceCallback(F&& f)
      : holder_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {
  }

  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  explicit operator bool() const { return holder_ != nullptr; }

  // Runs the callable. Meant to be called once; the callable stays owned
  // until this wrapper is destroyed or reset, so that the owner decides on
  // which thread it is freed.
  R operator()(Args... args) {
    return holder_->Invoke(std::forward<Args>(args)...);
  }

  void Reset() { holder_.reset(); }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual R Invoke(Args... args) = 0;
  };
  template <typename F>
  struct Holder final : HolderBase {
    template <typename G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    R Invoke(Args... args) override {
      return std::invoke(f, std::forward<Args>(args)...);
    }
    F f;
  };

  std::unique_ptr<HolderBase> holder_;
};

using OnceClosure = OnceCallback<void()>;

}  // namespace base
