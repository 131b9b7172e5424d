// Observable values. A state holds an immutable snapshot of its value; its
// owner replaces the snapshot and every observer is called synchronously, on
// the setting thread, first when it registers and then after each change.
// A state can follow another state (SetFrom) or be computed from one
// (MakeTransformedState).
//
// Dispatch rules, which callers rely on:
// - Each pass hands every active observer the same snapshot. A value set from
//   inside an observer is delivered in one further pass, as the newest value;
//   several sets during one pass still give one further pass.
// - An observer removed during a dispatch is not called again, even later in
//   the same pass; its entry goes when the dispatch ends.
// - Registering while the state dispatches is refused (logged at level 1).
// - One key names one observer: registering again under a key that is in use
//   replaces the older observer, which is never called again.
//
// A state belongs to one thread at a time and takes no lock. State objects
// must be owned by a std::shared_ptr (the handles see to that).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kevda/framework/mvvm/typed_data.h"

namespace kevda {

namespace state_internal {

// Value kinds whose equal values are not dispatched again. Records (and
// Configuration) are dispatched on every set: comparing them field by field
// would cost more than the observers save.
template <typename T>
inline constexpr bool kSkipsEqualValues =
    std::is_arithmetic_v<T> || std::is_enum_v<T> ||
    std::is_same_v<T, std::string>;

void LogObserveWhileDispatching();
void LogCircularBinding();

template <typename T>
uint64_t KeyOf(const T* object) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
}

}  // namespace state_internal

// The state object behind the handles.
template <typename T>
class StateImpl : public BaseState,
                  public std::enable_shared_from_this<StateImpl<T>> {
 public:
  using Observer = std::function<void(const T&)>;

  ~StateImpl() override = default;

  virtual const T& value() const = 0;
  virtual void Observe(uint64_t key, Observer observer) = 0;
  // Removing a key that is not registered does nothing.
  virtual void RemoveObserver(uint64_t key) = 0;
  // Appends the state this one follows or is computed from, then that
  // state's own sources: the upstream chain, nearest first.
  virtual void CollectSources(
      std::vector<std::shared_ptr<void>>& out) const = 0;

  // The current value; valid until the next change of this state.
  const T& GetValue() const { return value(); }
};

// A state whose value is set by its owner or copied from a source.
template <typename T>
class MutableStateImpl final : public StateImpl<T> {
 public:
  using Observer = typename StateImpl<T>::Observer;
  using Callback = std::function<void(const std::shared_ptr<T>&)>;

  explicit MutableStateImpl(T initial)
      : value_(std::make_shared<T>(std::move(initial))) {}
  ~MutableStateImpl() override { DetachSource(); }

  MutableStateImpl(const MutableStateImpl&) = delete;
  MutableStateImpl& operator=(const MutableStateImpl&) = delete;

  std::shared_ptr<void> GetSharedValue() const override { return value_; }
  void ObserveSharedValue(uint64_t key,
                          BaseState::SharedObserver observer) override {
    AddObserver(key, [observer = std::move(observer)](
                         const std::shared_ptr<T>& value) { observer(value); });
  }
  const T& value() const override { return *value_; }
  void Observe(uint64_t key, Observer observer) override {
    AddObserver(
        key, [observer = std::move(observer)](const std::shared_ptr<T>& value) {
          observer(*value);
        });
  }

  void RemoveObserver(uint64_t key) override {
    auto found = observer_index_.find(key);
    if (found == observer_index_.end() || !found->second->active)
      return;  // unknown, or already waiting for the end of the dispatch
    found->second->active = false;
    if (dispatching_) {
      pending_removals_.push_back(key);
      return;
    }
    observers_.erase(found->second);
    observer_index_.erase(found);
  }

  void CollectSources(std::vector<std::shared_ptr<void>>& out) const override {
    if (!source_)
      return;
    out.push_back(source_);
    source_->CollectSources(out);
  }

  // Stores the value and calls the observers; an equal value of a comparable
  // kind changes nothing.
  void SetValue(T value) {
    if constexpr (state_internal::kSkipsEqualValues<T>) {
      if (*value_ == value)
        return;
    }
    value_ = std::make_shared<T>(std::move(value));
    DispatchValue();
  }

  void DispatchValue() {
    if (dispatching_) {
      redispatch_ = true;
      return;
    }
    // No observer can destroy the state under the running dispatch.
    auto self = this->weak_from_this().lock();
    dispatching_ = true;
    do {
      redispatch_ = false;
      std::shared_ptr<T> snapshot = value_;
      // Entries stay in place during a dispatch: removals wait and
      // registrations are refused, so the walk is safe.
      for (Entry& entry : observers_) {
        if (entry.active)
          (*entry.callback)(snapshot);
      }
    } while (redispatch_);
    dispatching_ = false;
    for (uint64_t key : std::exchange(pending_removals_, {})) {
      auto found = observer_index_.find(key);
      if (found == observer_index_.end())
        continue;
      observers_.erase(found->second);
      observer_index_.erase(found);
    }
  }

  // Ends a binding made by SetFrom; the source stops calling this state.
  void DetachSource() {
    if (!source_)
      return;
    std::shared_ptr<StateImpl<T>> source = std::move(source_);
    source_.reset();
    source->RemoveObserver(state_internal::KeyOf(this));
  }

  // Follows `source` from now on, starting with its present value. A binding
  // that would make the state follow itself (directly or through its
  // sources' chain) is refused: it would dispatch without end.
  void SetFrom(const std::shared_ptr<StateImpl<T>>& source) {
    DetachSource();
    if (!source)
      return;
    if (IsUpstreamOf(*source)) {
      state_internal::LogCircularBinding();
      return;
    }
    source_ = source;
    source->Observe(state_internal::KeyOf(this),
                    [this](const T& value) { SetValue(value); });
  }

 private:
  struct Entry {
    // Shared so that a registration's first call survives the observer
    // removing itself (or being replaced) from inside that call.
    std::shared_ptr<Callback> callback;
    bool active = true;
  };

  void AddObserver(uint64_t key, Callback callback) {
    if (dispatching_) {
      state_internal::LogObserveWhileDispatching();
      return;
    }
    auto self = this->weak_from_this().lock();
    auto entry = observers_.insert(
        observers_.end(),
        Entry{std::make_shared<Callback>(std::move(callback)), true});
    auto [slot, inserted] = observer_index_.try_emplace(key, entry);
    if (!inserted) {
      // The older observer of this key can no longer be removed by anyone;
      // its owner may be gone already. Drop it.
      observers_.erase(slot->second);
      slot->second = entry;
    }
    std::shared_ptr<Callback> first_call = entry->callback;
    std::shared_ptr<T> snapshot = value_;
    (*first_call)(snapshot);
  }

  bool IsUpstreamOf(const StateImpl<T>& source) const {
    const void* me = static_cast<const StateImpl<T>*>(this);
    if (static_cast<const void*>(&source) == me)
      return true;
    std::vector<std::shared_ptr<void>> chain;
    source.CollectSources(chain);
    for (const auto& upstream : chain) {
      if (upstream.get() == me)
        return true;
    }
    return false;
  }

  std::shared_ptr<T> value_;
  std::shared_ptr<StateImpl<T>> source_;
  bool dispatching_ = false;
  bool redispatch_ = false;
  std::list<Entry> observers_;
  std::unordered_map<uint64_t, typename std::list<Entry>::iterator>
      observer_index_;
  std::vector<uint64_t> pending_removals_;
};

// A state computed from another one. Its observers are called when the
// computed value changes (for comparable kinds) or on every source change.
template <typename From, typename To>
class TransformedState final : public StateImpl<To> {
 public:
  using Observer = typename StateImpl<To>::Observer;

  TransformedState(std::function<To(const From&)> transform,
                   std::shared_ptr<StateImpl<From>> source)
      : transform_(std::move(transform)), source_(std::move(source)) {
    source_->Observe(state_internal::KeyOf(this),
                     [this](const From& value) { Update(value); });
    if (!output_) {
      // Made inside a dispatch of its source: the registration was refused,
      // so the value is computed once and does not follow.
      output_ =
          std::make_shared<MutableStateImpl<To>>(transform_(source_->value()));
    }
  }
  ~TransformedState() override {
    source_->RemoveObserver(state_internal::KeyOf(this));
  }

  TransformedState(const TransformedState&) = delete;
  TransformedState& operator=(const TransformedState&) = delete;

  std::shared_ptr<void> GetSharedValue() const override {
    return output_->GetSharedValue();
  }
  void ObserveSharedValue(uint64_t key,
                          BaseState::SharedObserver observer) override {
    output_->ObserveSharedValue(key, std::move(observer));
  }
  const To& value() const override { return output_->value(); }
  void Observe(uint64_t key, Observer observer) override {
    output_->Observe(key, std::move(observer));
  }
  void RemoveObserver(uint64_t key) override { output_->RemoveObserver(key); }
  void CollectSources(std::vector<std::shared_ptr<void>>& out) const override {
    out.push_back(source_);
    source_->CollectSources(out);
  }

 private:
  void Update(const From& value) {
    // An observer of the output may drop the last owner of this state.
    auto self = this->weak_from_this().lock();
    To result = transform_(value);
    if (!output_) {
      output_ = std::make_shared<MutableStateImpl<To>>(std::move(result));
      return;
    }
    auto output = output_;
    output->DetachSource();
    output->SetValue(std::move(result));
  }

  std::function<To(const From&)> transform_;
  std::shared_ptr<StateImpl<From>> source_;
  std::shared_ptr<MutableStateImpl<To>> output_;
};

// A read-only handle; copies share one state object.
template <typename T>
class State : public BaseState {
 public:
  using Observer = typename StateImpl<T>::Observer;

  explicit State(std::shared_ptr<StateImpl<T>> impl) : impl_(std::move(impl)) {}
  State(const State&) = default;
  State& operator=(const State&) = default;
  ~State() override = default;

  std::shared_ptr<void> GetSharedValue() const override {
    return impl_->GetSharedValue();
  }
  void ObserveSharedValue(uint64_t key, SharedObserver observer) override {
    impl_->ObserveSharedValue(key, std::move(observer));
  }

  const T& value() const { return impl_->value(); }
  const T& GetValue() const { return impl_->value(); }
  void Observe(uint64_t key, Observer observer) const {
    impl_->Observe(key, std::move(observer));
  }
  void RemoveObserver(uint64_t key) const { impl_->RemoveObserver(key); }

  const std::shared_ptr<StateImpl<T>>& impl() const { return impl_; }

 protected:
  std::shared_ptr<StateImpl<T>> impl_;
};

// The handle through which an owner writes its state.
template <typename T>
class MutableState : public State<T> {
 public:
  explicit MutableState(T initial)
      : MutableState(std::make_shared<MutableStateImpl<T>>(std::move(initial)),
                     0) {}
  MutableState(const MutableState&) = default;
  MutableState& operator=(const MutableState&) = default;
  ~MutableState() override = default;

  static MutableState Create(T initial) {
    return MutableState(std::move(initial));
  }

  // A value written directly ends any binding made by SetFrom.
  void SetValue(T value) const {
    mutable_impl_->DetachSource();
    mutable_impl_->SetValue(std::move(value));
  }
  void Set(T value) const { SetValue(std::move(value)); }
  void SetFrom(const State<T>& source) const {
    mutable_impl_->SetFrom(source.impl());
  }

  MutableStateImpl<T>* mutable_impl() const { return mutable_impl_; }

 private:
  MutableState(std::shared_ptr<MutableStateImpl<T>> impl, int)
      : State<T>(impl), mutable_impl_(impl.get()) {}

  MutableStateImpl<T>* mutable_impl_;
};

// A state computed from `source` by `transform`, recomputed on every change
// of the source.
template <typename From, typename Fn>
auto MakeTransformedState(const State<From>& source, Fn&& transform) {
  using To = std::decay_t<std::invoke_result_t<Fn&, const From&>>;
  return State<To>(std::make_shared<TransformedState<From, To>>(
      std::function<To(const From&)>(std::forward<Fn>(transform)),
      source.impl()));
}

}  // namespace kevda
