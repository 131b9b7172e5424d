// What the call page's view models share beyond their subscriptions to the
// legacy "kCall" (call_model_subscription.h): the typed "kCall"'s reports and
// toasts, the keys most of the page's reports carry, the tones model's UI
// style, and callbacks that must not reach a view model the page has let go.
//
// Main looper only, like the view models.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/state.h"
#include "kevda/framework/mvvm/view_model.h"
#include "quenmark/generated/call/call_records.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/generated/tones/tones_type_models.h"

namespace tv::Call::call_vm_detail {

using ReportProperties = std::unordered_map<std::string, std::string>;

// A flag as the page's reports and logs write it.
const char* Flag(bool value);

// The typed "kCall"'s information on the current call; empty when the model
// does not answer.
CallCommonInfo CurrentCallCommonInfo(const CallBizModelProxy& call);

// Hands the report `code` with `properties` to the typed "kCall".
void ReportCallEvent(const CallBizModelProxy& call,
                     const char* code,
                     ReportProperties properties);
// The same through the typed "kCall" the runtime holds now; nothing without
// one.
void ReportCallEvent(const char* code, ReportProperties properties);

// The keys that name the call's voice, chain, media and camera.
void AddCallKeys(const CallCommonInfo& info, ReportProperties& properties);

// The call page's entry report, "OnPageEnter#VoiceCallPage#main_mod#null",
// once the typed "kCall" knows the call's voice; nothing before, or without
// the model.
void ReportCallPageEnter();

// The properties of a report on a moment of the current call: its age in
// whole seconds since the trace id was set (at `now_ms`), how the page was
// entered, the call's keys and the widget.
ReportProperties TimedCallProperties(const CallCommonInfo& info,
                                     int64_t now_ms);

// Asks the typed "kCall" to show the toast `key`, with `content` when it has
// one; nothing without the model.
void ShowCallToast(int32_t key, const std::string& content = std::string());

// Keeps `style` at the tones model's UI style: its answer now, then every
// change it announces while `scope` lives. Nothing without the model.
// `style` must outlive `scope`, as a view model's states outlive its scope.
template <typename Style>
void FollowTonesUiStyle(kevda::AsyncScope& scope,
                        kevda::MutableState<Style>* style) {
  std::optional<Tones::TonesBizModelProxy> tones =
      Tones::TonesBizModelProxy::Create();
  if (!tones)
    return;
  tones->SubscribeOnUiStyleChangedEvent(
      scope,
      [style](const Tones::TonesBizModelStub::OnUiStyleChangedEvent& event) {
        style->SetValue(Style{event.ui_style});
      });
  if (auto answer = tones->GetUIStyle({}))
    style->SetValue(Style{answer->ui_style});
}

// Wraps `handler` (a member function of `VM`, or a callable taking `VM&`
// first) so that it runs only while the view model lives: the models'
// callbacks and posted tasks may come after the page let it go.
template <typename VM, typename Handler>
auto WhileAlive(VM& view_model, Handler handler) {
  static_assert(std::is_base_of_v<kevda::ViewModel, VM>,
                "only a view model is held weakly here");
  std::weak_ptr<kevda::ViewModel> weak = view_model.weak_from_this();
  return
      [weak = std::move(weak), handler = std::move(handler)](auto&&... args) {
        if (std::shared_ptr<kevda::ViewModel> self = weak.lock())
          std::invoke(handler, *static_cast<VM*>(self.get()),
                      std::forward<decltype(args)>(args)...);
      };
}

}  // namespace tv::Call::call_vm_detail
