// "kAnalytics": the one door for analytics reports of the shell, the pages
// and other models. Its creation starts the analytics service, method 2 (and
// UnInit) stops it; methods 3 to 5 report a plain, a business (addressed by
// a four-section splicing code) and a quality event. The 36-character device
// identity of every kLorvid event 1 is handed to the service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenmark/models/biz_model_family.h"

namespace tv {

class AnalyticsBizModel
    : public FixedAsyncBizModel<FixedAsyncAnswer::kAcceptedUnanswered> {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;

 private:
  bool InvokeCallLogEvent(const kevda::Variant* args);
  bool InvokeCallLogBusinessEvent(const kevda::Variant* args);
  bool InvokeCallLogQuaEvent(const kevda::Variant* args);
  uint64_t SubscriberKey() const;
};

// The sections of a splicing code split at every '#', as a line reader with
// '#' as delimiter gives them: a trailing '#' opens no new section and an
// empty code has none.
std::vector<std::string> SplitSplicingCode(const std::string& code);

}  // namespace tv
