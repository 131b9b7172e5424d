#include "kevda/framework/mvvm/view_model.h"

#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/interfaces/localization.h"
#include "kevda/framework/mvvm/desktop_view_context.h"
#include "kevda/framework/mvvm/locale/locale.h"
#include "kevda/framework/mvvm/resources/resources.h"

namespace kevda {

namespace {

int32_t AsInt(ViewModel::State state) {
  return static_cast<int32_t>(state);
}

}  // namespace

// --- StateHolder
// --------------------------------------------------------------

bool ViewModel::StateHolder::ObserveDataStruct(
    std::function<void(std::shared_ptr<TypedDataStruct>)> observer) {
  if (!state || !data_struct_of || !observer)
    return false;
  const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
  state->ObserveSharedValue(
      key,
      [convert = data_struct_of, observer = std::move(observer)](
          const std::shared_ptr<void>& value) { observer(convert(value)); });
  return true;
}

std::shared_ptr<TypedDataStruct> ViewModel::StateHolder::GetDataStruct() const {
  if (!state || !data_struct_of)
    return nullptr;
  return data_struct_of(state->GetSharedValue());
}

// --- ViewModel
// ----------------------------------------------------------------

ViewModel::ViewModel() = default;

ViewModel::~ViewModel() {
  CheckIsState(kDisposed, "Destroy");
  resources_.reset();
  view_context_.reset();
  EndScope();
  // The states go last: the scope's end actions may still read them.
  auto states = std::move(states_);
  states_.clear();
}

void ViewModel::Handle(int32_t action_id, TypedActionArgs&& args) {
  CheckInStates("Handle");
  if (!OnHandle(action_id, std::move(args))) {
    KLOG(1) << "unknown action: view model type = " << type_
            << ", action_id = " << action_id;
  }
}

std::shared_ptr<TypedDataStruct> ViewModel::ObserveDataStructState(
    int32_t state_id,
    std::function<void(std::shared_ptr<TypedDataStruct>)> observer) {
  StateHolder* holder = GetState(state_id);
  if (!holder)
    return nullptr;
  if (!holder->data_struct_of) {
    // Handing out a value that is no record as one would be a bad cast.
    KLOG(1) << "state is not a data struct: view model type = " << type_
            << ", state_id = " << state_id;
    return nullptr;
  }
  holder->ObserveDataStruct(std::move(observer));
  return holder->GetDataStruct();
}

Resources& ViewModel::resources() {
  if (!resources_) {
    KLOG(1) << "resources() is called before view model initialization!";
    resources_ = Resources::Empty();
  }
  return *resources_;
}

const ViewContext& ViewModel::view_context() {
  if (!view_context_) {
    KLOG(1) << "view_context() is called before view model creation or after "
               "dispose!";
    view_context_ = ViewContext::None();
  }
  return *view_context_;
}

AsyncScope& ViewModel::view_model_scope() {
  if (!view_model_scope_) {
    KLOG(1) << "view_model_scope() is called before view model creation or "
               "after dispose!";
    view_model_scope_ = std::make_unique<AsyncScope>();
  }
  return *view_model_scope_;
}

void ViewModel::Initialize(int32_t type, ResourcesProvider* provider) {
  if (resources_provider_) {
    KLOG(1) << "view model already initialized: " << type_;
    return;
  }
  resources_provider_ = provider;
  type_ = type;
  if (provider)
    resources_ = provider->GetResources();
}

void ViewModel::PerformCreate(std::unique_ptr<ViewContext> context) {
  CheckIsState(kInitial, "PerformCreate");
  view_context_ = std::shared_ptr<ViewContext>(std::move(context));
  if (view_context_ && resources_) {
    // A handle that shares the context's state object: the resources follow
    // every later change of the page's configuration.
    resources_->SetConfiguration(
        kevda::State<Configuration>(view_context_->configuration()));
  }
  EndScope();
  view_model_scope_ = std::make_unique<AsyncScope>();
  OnCreate();
  state_ = kCreated;
  InitStates();
}

void ViewModel::PerformViewAttachedToWindow() {
  CheckIsState(kCreated, "PerformViewAttachedToWindow");
  state_ = kAttached;
  OnViewAttachedToWindow();
}

void ViewModel::PerformViewDetachedFromWindow() {
  CheckIsState(kAttached, "PerformViewDetachedFromWindow");
  state_ = kCreated;
  OnViewDetachedFromWindow();
  page_lifecycle_state_ = LifecycleState{};
}

void ViewModel::PerformPageLifecycleStateChanged(LifecycleState state) {
  page_lifecycle_state_ = state;
}

void ViewModel::PerformDispose() {
  CheckIsState(kCreated, "PerformDispose");
  OnDispose();
  EndScope();
  state_ = kDisposed;
}

ViewModel::StateHolder& ViewModel::CreateState(int32_t state_id,
                                               StateHolder&& holder) {
  auto [slot, inserted] = states_.try_emplace(state_id, std::move(holder));
  if (!inserted) {
    // Replacing it would leave the stub's pointer to the first state
    // dangling; the newcomer is dropped instead.
    KLOG(1) << "state already created: view model type = " << type_
            << ", state_id = " << state_id;
    StateHolder dropped = std::move(holder);
  }
  return slot->second;
}

ViewModel::StateHolder* ViewModel::GetState(int32_t state_id) {
  auto found = states_.find(state_id);
  if (found == states_.end()) {
    KLOG(1) << "unknown state: view model type = " << type_
            << ", state_id = " << state_id;
    return nullptr;
  }
  return &found->second;
}

bool ViewModel::CheckIsState(State expected, const char* step) const {
  if (state_ == expected)
    return true;
  KLOG(1) << "illegal state for " << (step ? step : "nullptr")
          << ", expected: " << AsInt(expected)
          << ", current: " << AsInt(state_);
  return false;
}

bool ViewModel::CheckInStates(const char* step) const {
  if (state_ == kCreated || state_ == kAttached)
    return true;
  KLOG(1) << "illegal state for " << (step ? step : "nullptr")
          << ", expected: " << AsInt(kCreated) << ", " << AsInt(kAttached)
          << ", current: " << AsInt(state_);
  return false;
}

void ViewModel::EndScope() {
  std::unique_ptr<AsyncScope> ending = std::move(view_model_scope_);
  ending.reset();
}

// --- ViewModelInternalApi
// -----------------------------------------------------

void ViewModelInternalApi::Initialize(ViewModel& view_model,
                                      int32_t type,
                                      ResourcesProvider* provider) {
  view_model.Initialize(type, provider);
}

void ViewModelInternalApi::PerformCreate(ViewModel& view_model,
                                         std::unique_ptr<ViewContext> context) {
  view_model.PerformCreate(std::move(context));
}

void ViewModelInternalApi::PerformViewAttachedToWindow(ViewModel& view_model) {
  view_model.PerformViewAttachedToWindow();
}

void ViewModelInternalApi::PerformPageLifecycleStateChanged(
    ViewModel& view_model,
    LifecycleState state) {
  view_model.PerformPageLifecycleStateChanged(state);
}

void ViewModelInternalApi::PerformViewDetachedFromWindow(
    ViewModel& view_model) {
  view_model.PerformViewDetachedFromWindow();
}

void ViewModelInternalApi::PerformDispose(ViewModel& view_model) {
  view_model.PerformDispose();
}

ViewContext* ViewModelInternalApi::GetViewContext(ViewModel& view_model) {
  return view_model.GetViewContext();
}

ViewModel::StateHolder* ViewModelInternalApi::GetState(ViewModel& view_model,
                                                       int32_t state_id) {
  return view_model.GetState(state_id);
}

// --- free functions
// -----------------------------------------------------------

void OnViewModelCreate(ViewModel& view_model, LifecycleState page_state) {
  Configuration configuration;
  configuration.SetLocales(
      LocaleList({Locale::ForLanguageTag(utils::GetCurrentLanguageTag())}));
  ViewModelInternalApi::PerformCreate(
      view_model,
      std::make_unique<DesktopViewContext>(0, std::move(configuration)));
  ViewModelInternalApi::PerformViewAttachedToWindow(view_model);
  ViewModelInternalApi::PerformPageLifecycleStateChanged(view_model,
                                                         page_state);
}

void OnViewModelLifecycle(ViewModel& view_model, LifecycleState page_state) {
  ViewModelInternalApi::PerformPageLifecycleStateChanged(view_model,
                                                         page_state);
}

void OnViewModelRelease(ViewModel& view_model) {
  ViewModelInternalApi::PerformViewDetachedFromWindow(view_model);
}

}  // namespace kevda
