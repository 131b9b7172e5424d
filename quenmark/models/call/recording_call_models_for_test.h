// Tests only: call models whose answers a case sets and whose calls it
// reads back, for the view models' paths a live call cannot steer (a
// disconnect that changes nothing, the recommendation switch the real typed
// model keeps off, video on without a camera).
//
// RecordingLegacyCallModel stands in for the legacy "kCall" (bound with
// tv::test::StandInBizModel under "kCall"); RecordingCallTypeModel is the
// real typed "kCall" with the recommendation answers replaced and the
// page-level calls recorded (bound with RegisterTypeModel<> before the call
// models). Both live on kevda's main looper: cases set and read them there
// (CallPageTest::OnMain / FromMain), where the view models call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/call/call_type_model.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv::Call::recording_models_for_test {

class RecordingLegacyCallModel : public kevda::BaseModel {
 public:
  using Variant = base::variant::Variant;
  using Methods = biz_methods::Call;

  // The one bound under "kCall"; null when another model is.
  static RecordingLegacyCallModel* Get() {
    return dynamic_cast<RecordingLegacyCallModel*>(BizModelOf("kCall"));
  }

  bool OnCall(int method, const Variant* args, Variant* result) override {
    CHECK_ON_LOOPER(checker_, "OnCall");
    switch (method) {
      case Methods::Sync::kDisconnect:
        // The real model reads an absent flag as true.
        disconnects.push_back(!args || !args->IsMap() ||
                              args->GetBoolean("need_fire_event", true));
        return true;
      case Methods::Sync::kIsAudioInterrupted:
        return interrupted;
      case Methods::Sync::kCallStatus:
        if (!status_answers)
          return false;
        Answer(result, "status", Variant(status));
        return true;
      case Methods::Sync::kCallError:
        Answer(result, "code", Variant(0));
        return true;
      case Methods::Sync::kGetVideoOn:
        Answer(result, "video_on", Variant(video_on));
        return true;
      default:
        return false;
    }
  }

  // Fires `event` to every subscriber, as the real model does on its
  // looper; a null payload fires without one.
  void Fire(unsigned event, const Variant* payload = nullptr) {
    CHECK_ON_LOOPER(checker_, "Fire");
    FireEvent(event, payload);
  }
  // A status change as the real model reports it: the status, then event 2.
  void ChangeStatus(int32_t to) {
    status = to;
    Variant payload(base::variant::kVariantTypeMap);
    payload.Set("status", Variant(to));
    Fire(Methods::Event::kCallStatusChanged, &payload);
  }

  // What the model answers.
  int32_t status = 0;
  bool status_answers = true;
  bool interrupted = false;
  bool video_on = false;
  // Each disconnect's "need_fire_event".
  std::vector<bool> disconnects;

 private:
  static void Answer(Variant* result, const char* key, Variant value) {
    if (!result)
      return;
    *result = Variant(base::variant::kVariantTypeMap);
    result->Set(key, std::move(value));
  }

  base::threading::LooperChecker checker_{"RecordingLegacyCallModel"};
};

class RecordingCallTypeModel : public CallBizModelImpl {
 public:
  struct Report {
    std::string code;
    std::unordered_map<std::string, std::string> properties;
  };

  // The one bound under "kCall"; null when another model is.
  static RecordingCallTypeModel* Get() {
    return dynamic_cast<RecordingCallTypeModel*>(TypeModelOf("kCall"));
  }

  // The recommendation list changed, as the model announces it.
  void AnnounceRecommendList() {
    FireEvent(kEventOnRecommendListEvent,
              std::make_unique<OnRecommendListEvent>());
  }

  // What the model answers.
  bool recommend_enabled = false;
  bool miravel_o = false;
  std::vector<CallRecommendInfo> recommendations;

  // What it was asked.
  std::vector<Report> reports;
  std::vector<std::string> clicked_items;
  std::vector<bool> visibilities;
  int reconnects = 0;
  int exits = 0;

 protected:
  GetIsRecommendEnableResult OnInvokeCallGetIsRecommendEnable(
      GetIsRecommendEnableArgs&&) override {
    GetIsRecommendEnableResult result;
    result.enable = recommend_enabled;
    return result;
  }
  GetIsMiravelOResult OnInvokeCallGetIsMiravelO(GetIsMiravelOArgs&&) override {
    GetIsMiravelOResult result;
    result.is_miravel_o = miravel_o;
    return result;
  }
  GetRecommendListResult OnInvokeCallGetRecommendList(
      GetRecommendListArgs&&) override {
    GetRecommendListResult result;
    result.recommend_list = recommendations;
    return result;
  }
  RecommendItemClickResult OnInvokeCallRecommendItemClick(
      RecommendItemClickArgs&& args) override {
    clicked_items.push_back(args.item_id);
    return CallBizModelImpl::OnInvokeCallRecommendItemClick(std::move(args));
  }
  SetRecommendVisibleResult OnInvokeCallSetRecommendVisible(
      SetRecommendVisibleArgs&& args) override {
    visibilities.push_back(args.visible);
    return CallBizModelImpl::OnInvokeCallSetRecommendVisible(std::move(args));
  }
  ReportCallEventResult OnInvokeCallReportCallEvent(
      ReportCallEventArgs&& args) override {
    reports.push_back({args.splicing_code, args.properties});
    return CallBizModelImpl::OnInvokeCallReportCallEvent(std::move(args));
  }
  ReconnectResult OnInvokeCallReconnect(ReconnectArgs&& args) override {
    ++reconnects;
    return CallBizModelImpl::OnInvokeCallReconnect(std::move(args));
  }
  ExitCallUIResult OnInvokeCallExitCallUI(ExitCallUIArgs&& args) override {
    ++exits;
    return CallBizModelImpl::OnInvokeCallExitCallUI(std::move(args));
  }
};

}  // namespace tv::Call::recording_models_for_test
