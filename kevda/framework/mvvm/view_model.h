// The native half of one page element. A view model publishes observable
// states under integer state ids, takes actions by integer action id with a
// typed argument record, and runs a fixed life cycle:
//
//   made (kInitial) -> Initialize (type, resources) -> PerformCreate
//   (kCreated) -> attached to its window (kAttached) -> detached (kCreated)
//   -> PerformDispose (kDisposed) -> destroyed.
//
// Only the view-model provider and the three free functions at the end make
// those steps (through ViewModelInternalApi). A step taken in the wrong state
// writes one "illegal state for ..." line and is carried out all the same.
//
// A view model lives in a std::shared_ptr, has no lock, and is used on the
// thread that drives the page's view-model calls; its scope ends the
// subscriptions and jobs it started when it is disposed or destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/state.h"
#include "kevda/framework/mvvm/typed_data.h"
#include "kevda/framework/mvvm/view_context.h"

namespace kevda {

class Resources;
class ResourcesProvider;

// The page's life-cycle state as the shell reports it; 0 before the first
// report and after the view is detached.
enum class LifecycleState : int32_t {
  kHidden = 1,
  kPassive = 2,
  kActive = 3,
};

class ViewModel : public std::enable_shared_from_this<ViewModel> {
 public:
  enum State : int32_t {
    kInitial = 0,
    kCreated = 1,
    kAttached = 2,
    kDisposed = 3,
  };

  // Owns one state object of the view model.
  struct StateHolder {
    using DataStructOf =
        std::shared_ptr<TypedDataStruct> (*)(const std::shared_ptr<void>&);

    StateHolder() = default;
    explicit StateHolder(std::unique_ptr<BaseState> state,
                         DataStructOf data_struct_of = nullptr)
        : state(std::move(state)), data_struct_of(data_struct_of) {}
    StateHolder(StateHolder&&) = default;
    StateHolder& operator=(StateHolder&&) = default;

    // A holder of a state whose values are data records, which
    // ObserveDataStructState can then hand out.
    template <typename T>
    static StateHolder Of(MutableState<T> state) {
      return StateHolder(std::make_unique<MutableState<T>>(std::move(state)),
                         DataStructConverter<T>());
    }

    // Watches the state's value as a data record, key = this holder's
    // address. False (nothing registered) when the values are no records.
    bool ObserveDataStruct(
        std::function<void(std::shared_ptr<TypedDataStruct>)> observer);
    // The current value as a data record; empty when the values are no
    // records.
    std::shared_ptr<TypedDataStruct> GetDataStruct() const;

    std::unique_ptr<BaseState> state;
    // Turns the type-erased value into its record base; null for values
    // that are not records. Kept with the state because the value's type is
    // known only where the state is made.
    DataStructOf data_struct_of = nullptr;

   private:
    template <typename T>
    static DataStructOf DataStructConverter() {
      if constexpr (std::is_base_of_v<TypedDataStruct, T>) {
        return [](const std::shared_ptr<void>& value) {
          return std::shared_ptr<TypedDataStruct>(value,
                                                  static_cast<T*>(value.get()));
        };
      } else {
        return nullptr;
      }
    }
  };

  ViewModel();
  ViewModel(const ViewModel&) = delete;
  ViewModel& operator=(const ViewModel&) = delete;
  virtual ~ViewModel();

  void Handle(int32_t action_id, TypedActionArgs&& args);

  // Observes a state whose values are data records and returns its current
  // value. The observer is called once before this returns and on every
  // change. Empty (and the observer dropped) for an unknown id or a state
  // whose values are not records.
  std::shared_ptr<TypedDataStruct> ObserveDataStructState(
      int32_t state_id,
      std::function<void(std::shared_ptr<TypedDataStruct>)> observer);

  int32_t type() const { return type_; }

 protected:
  // Each accessor repairs a call made too early (or too late) with a logged
  // fallback, so it never fails.
  Resources& resources();
  const ViewContext& view_context();
  AsyncScope& view_model_scope();
  std::weak_ptr<ViewContext> weak_view_context() const { return view_context_; }

  State lifecycle_state() const { return state_; }
  LifecycleState page_lifecycle_state() const { return page_lifecycle_state_; }

  // Makes the state of `state_id` with its first value; for the stubs'
  // constructors. Null when the id was taken by a state of another value
  // type (the first one stays).
  template <typename T>
  MutableState<T>* CreateTypedState(int32_t state_id, T initial) {
    StateHolder& stored = CreateState(
        state_id, StateHolder::Of(MutableState<T>::Create(std::move(initial))));
    return dynamic_cast<MutableState<T>*>(stored.state.get());
  }
  // The state of `state_id`; null (and logged) when there is none or its
  // value type is another.
  template <typename T>
  MutableState<T>* GetTypedState(int32_t state_id) {
    StateHolder* holder = GetState(state_id);
    return holder ? dynamic_cast<MutableState<T>*>(holder->state.get())
                  : nullptr;
  }

  virtual void OnCreate() {}
  // Runs right after the view model became kCreated; bind states to
  // resource strings and other sources here.
  virtual void InitStates() {}
  virtual void OnViewAttachedToWindow() {}
  virtual void OnViewDetachedFromWindow() {}
  virtual void OnDispose() {}
  // True when the view model knows `action_id`.
  virtual bool OnHandle(int32_t action_id, TypedActionArgs&& args) = 0;

 private:
  friend class ViewModelInternalApi;

  void Initialize(int32_t type, ResourcesProvider* provider);
  void PerformCreate(std::unique_ptr<ViewContext> context);
  void PerformViewAttachedToWindow();
  void PerformViewDetachedFromWindow();
  void PerformPageLifecycleStateChanged(LifecycleState state);
  void PerformDispose();

  // Keeps the first holder of an id: stubs hold pointers into it. A second
  // holder for the same id is logged and destroyed.
  StateHolder& CreateState(int32_t state_id, StateHolder&& holder);
  StateHolder* GetState(int32_t state_id);
  ViewContext* GetViewContext() const { return view_context_.get(); }

  bool CheckIsState(State expected, const char* step) const;
  bool CheckInStates(const char* step) const;

  // Ends the scope (if any) outside of the member, so that whatever the
  // ending runs may use view_model_scope() safely.
  void EndScope();

  int32_t type_ = -1;
  ResourcesProvider* resources_provider_ = nullptr;  // set: initialized
  std::unordered_map<int32_t, StateHolder> states_;
  std::unique_ptr<AsyncScope> view_model_scope_;
  std::shared_ptr<ViewContext> view_context_;
  std::shared_ptr<Resources> resources_;
  State state_ = kInitial;
  LifecycleState page_lifecycle_state_ = LifecycleState{};
};

// The door through which the provider, the exported view-model functions and
// the free functions below reach a view model's life-cycle steps.
class ViewModelInternalApi {
 public:
  static void Initialize(ViewModel& view_model,
                         int32_t type,
                         ResourcesProvider* provider);
  static void PerformCreate(ViewModel& view_model,
                            std::unique_ptr<ViewContext> context);
  static void PerformViewAttachedToWindow(ViewModel& view_model);
  static void PerformPageLifecycleStateChanged(ViewModel& view_model,
                                               LifecycleState state);
  static void PerformViewDetachedFromWindow(ViewModel& view_model);
  static void PerformDispose(ViewModel& view_model);
  static ViewContext* GetViewContext(ViewModel& view_model);
  // The state of `state_id` for the adapters that forward it to the page;
  // null (and logged) when there is none.
  static ViewModel::StateHolder* GetState(ViewModel& view_model,
                                          int32_t state_id);
};

// Right after the provider made the view model: creates it in a desktop
// context of the current interface language and attaches it.
void OnViewModelCreate(ViewModel& view_model, LifecycleState page_state);
// The page's life-cycle state changed.
void OnViewModelLifecycle(ViewModel& view_model, LifecycleState page_state);
// The page let the view model go: detaches it. The caller hands it to the
// provider's DestroyViewModel right after.
void OnViewModelRelease(ViewModel& view_model);

}  // namespace kevda
