// Tests only: the real legacy "kCall" with a journal of the methods it was
// asked and their arguments, and answers a case may script for a method in
// place of the model's own (a call status the controllers never give, a
// failing read). Every other method, and every event, is the real model's.
//
// Bound under "kCall" before the call models:
//
//   bindings.BindBizModel(
//       tv::test::StandInBizModel<RecordingCallBizModel>("kCall"));
//
// Like the model, it is used on kevda's main looper only.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "base/variant/variant.h"
#include "quenmark/models/call/call_biz_model.h"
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

  // Fires `event` as the model does.
  void Fire(unsigned event, const Variant* payload = nullptr) {
    FireEvent(event, payload);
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

}  // namespace tv::Call::test
