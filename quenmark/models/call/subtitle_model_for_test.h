// Tests only: a subtitle model met under "kSubtitle", which no table of the
// library binds. The call view models look that name up and follow the
// model when one is there; these helpers put one there for a case, over the
// module runtime the case already runs, without a row of its own.
//
// Everything here lives on kevda's main looper: the overlay is put in place,
// asked and taken away there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kevda/framework/mvvm/model_provider.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/module_runtime_access_for_test.h"

namespace tv::Call::test {

// What the call view models ask of a subtitle model, as a case sets it, and
// its two events on cue.
class SubtitleStandIn : public SubtitleBizModelStub {
 public:
  static constexpr std::string_view kName = "kSubtitle";

  // The model found under "kSubtitle", when it is this one.
  static SubtitleStandIn* Current() {
    return dynamic_cast<SubtitleStandIn*>(TypeModelOf(kName));
  }

  // What the model answers from now on, without an event.
  void Answer(int64_t state, bool empty) {
    state_ = state;
    empty_ = empty;
  }
  void SwitchedOn(bool enable) {
    auto event = std::make_unique<SubtitleStateChangedEvent>();
    event->enable = enable;
    FireEvent(kEventSubtitleStateChangedEvent, std::move(event));
  }
  void Updated(int64_t kind) {
    auto event = std::make_unique<SubtitleInfoUpdateEvent>();
    event->kind = kind;
    FireEvent(kEventSubtitleInfoUpdateEvent, std::move(event));
  }

 protected:
  GetSubtitleIsEmptyResult OnInvokeCallGetSubtitleIsEmpty(
      GetSubtitleIsEmptyArgs&&) override {
    GetSubtitleIsEmptyResult result;
    result.is_empty = empty_;
    return result;
  }
  GetSubtitleLastSubseqResult OnInvokeCallGetSubtitleLastSubseq(
      GetSubtitleLastSubseqArgs&&) override {
    return {};
  }
  GetSubtitleStateResult OnInvokeCallGetSubtitleState(
      GetSubtitleStateArgs&&) override {
    GetSubtitleStateResult result;
    result.state = state_;
    return result;
  }
  ClearResult OnInvokeCallClear(ClearArgs&&) override { return {}; }

 private:
  int64_t state_ = 0;
  bool empty_ = true;
};

// The case's runtime with a subtitle model beside its typed models: lookups
// of "kSubtitle" find the stand-in, every other lookup is the runtime's own.
class SubtitleRuntime : public AppModuleRuntime {
 public:
  explicit SubtitleRuntime(AppModuleRuntime* inner)
      : inner_(inner), typed_(inner) {}

  void Init(const std::string&) override {}
  void UnInit() override {}
  kevda::ModelProvider* GetBizModelProvider() override {
    return inner_->GetBizModelProvider();
  }
  kevda::ModelProvider* GetTypeModelProvider() override {
    return inner_->GetTypeModelProvider() ? &typed_ : nullptr;
  }
  kevda::ViewModelProvider* GetViewModelProvider() override {
    return inner_->GetViewModelProvider();
  }
  const kevda::Assets* GetAssets() override { return inner_->GetAssets(); }
  std::shared_ptr<kevda::Resources> GetResources() override {
    return inner_->GetResources();
  }

 private:
  class TypedModels : public kevda::ModelProvider {
   public:
    explicit TypedModels(AppModuleRuntime* inner) : inner_(inner) {}
    ~TypedModels() override {
      if (subtitles_)
        subtitles_->UnInit();
    }
    kevda::Model* ModelOf(std::string_view name) override {
      if (name != SubtitleStandIn::kName) {
        kevda::ModelProvider* typed = inner_->GetTypeModelProvider();
        return typed ? typed->ModelOf(name) : nullptr;
      }
      if (!subtitles_) {
        subtitles_ = std::make_shared<SubtitleStandIn>();
        subtitles_->SetType(SubtitleStandIn::kName);
        subtitles_->Init();
      }
      return subtitles_.get();
    }

   private:
    AppModuleRuntime* inner_;
    std::shared_ptr<SubtitleStandIn> subtitles_;
  };

  AppModuleRuntime* inner_;
  TypedModels typed_;
};

// Puts a SubtitleRuntime over `inner` for the life of the object. Made and
// destroyed on the main looper, before `inner` ends.
class ScopedSubtitleModel {
 public:
  explicit ScopedSubtitleModel(AppModuleRuntime* inner)
      : inner_(inner), runtime_(inner) {
    SetAppModuleRuntimeForTest(&runtime_);
  }
  ~ScopedSubtitleModel() { SetAppModuleRuntimeForTest(inner_); }
  ScopedSubtitleModel(const ScopedSubtitleModel&) = delete;
  ScopedSubtitleModel& operator=(const ScopedSubtitleModel&) = delete;

 private:
  AppModuleRuntime* inner_;
  SubtitleRuntime runtime_;
};

}  // namespace tv::Call::test
