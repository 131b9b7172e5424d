// Tests only: the call models with a journal of what they were asked, and
// answers a case sets for the view models' paths a live call cannot steer (a
// call status the controllers never give, a failing read, a disconnect that
// changes nothing, the recommendation switch the real typed model keeps off).
//
// RecordingCallBizModel is the real legacy "kCall" with every method it was
// asked and its arguments journaled, and answers a case may script for a
// method in place of the model's own; every other method, and every event,
// is the real model's. Bound under "kCall" before the call models:
//
//   bindings.BindBizModel(
//       tv::test::StandInBizModel<RecordingCallBizModel>("kCall"));
//
// RecordingCallTypeModel is the real typed "kCall" with the recommendation
// answers replaced and the page-level calls recorded (bound with
// RegisterTypeModel<> before the call models).
//
// Both live on kevda's main looper: cases set and read them there
// (CallPageTest::OnMain / FromMain), where the view models call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/variant/variant.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/call/call_biz_model.h"
#include "quenmark/models/call/call_type_model.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv::Call::test {

class RecordingCallBizModel : public CallBizModel {
 public:
  using Variant = base::variant::Variant;

  struct Asked {
    int method;
    Variant args;  // null for a call without arguments
  };

  // The model the runtime holds under "kCall", when it is this one.
  static RecordingCallBizModel* Current() {
    return dynamic_cast<RecordingCallBizModel*>(BizModelOf("kCall"));
  }

  bool OnCall(int method, const Variant* args, Variant* result) override {
    asked_.push_back({method, args ? *args : Variant()});
    auto scripted = scripted_.find(method);
    if (scripted == scripted_.end())
      return CallBizModel::OnCall(method, args, result);
    if (result && !scripted->second.second.IsNull())
      *result = scripted->second.second;
    return scripted->second.first;
  }

  // `method` answers `answer` with `result` (written when not null) from
  // now on, without the model's own handling.
  void Script(int method, bool answer, Variant result = Variant()) {
    scripted_[method] = {answer, std::move(result)};
  }
  void Unscript(int method) { scripted_.erase(method); }

  // Fires `event` as the model does; a null payload fires without one.
  void Fire(unsigned event, const Variant* payload = nullptr) {
    FireEvent(event, payload);
  }
  // A status change the controllers cannot give, as the model reports one:
  // the status answered from now on, then event 2 with it.
  void ChangeStatus(int32_t to) {
    Variant status(base::variant::kVariantTypeMap);
    status.Set("status", Variant(to));
    Script(biz_methods::Call::Sync::kCallStatus, true, status);
    Fire(biz_methods::Call::Event::kCallStatusChanged, &status);
  }

  const std::vector<Asked>& asked() const { return asked_; }
  // The arguments of each call of `method`, in order.
  std::vector<Variant> ArgsOf(int method) const {
    std::vector<Variant> out;
    for (const Asked& a : asked_) {
      if (a.method == method)
        out.push_back(a.args);
    }
    return out;
  }
  size_t CountOf(int method) const { return ArgsOf(method).size(); }
  // The methods asked so far, in order.
  std::vector<int> Methods() const {
    std::vector<int> out;
    for (const Asked& a : asked_)
      out.push_back(a.method);
    return out;
  }
  void ClearJournal() { asked_.clear(); }

 private:
  std::vector<Asked> asked_;
  std::map<int, std::pair<bool, Variant>> scripted_;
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

}  // namespace tv::Call::test
