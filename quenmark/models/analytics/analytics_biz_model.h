// "kAnalytics": the one door for analytics reports of the shell, the pages
// and other models. Its creation starts the analytics service, method 2 (and
// UnInit) stops it; methods 3 to 5 report a plain, a business (addressed by
// a four-section splicing code) and a quality event. The 36-character device
// identity of every kLorvid event 1 is handed to the service. The numbers
// and the reading of the arguments are the generated dispatch's (table
// idl/models/biz_model_methods/kAnalytics.json).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenmark/generated/biz_models/analytics_biz_model_base.h"

namespace tv {

class AnalyticsBizModel : public biz_dispatch::AnalyticsBase {
 public:
  void Init() override;
  void UnInit() override;

 protected:
  bool OnStart(Variant* result) override;
  bool OnStop(Service* service, Variant* result) override;
  bool OnLogEvent(Service* service,
                  const LogEventArgs& args,
                  Variant* result) override;
  bool OnLogBusinessEvent(Service* service,
                          const LogBusinessEventArgs& args,
                          Variant* result) override;
  bool OnLogQuaEvent(Service* service,
                     const LogQuaEventArgs& args,
                     Variant* result) override;

 private:
  uint64_t SubscriberKey() const;
};

// The sections of a splicing code split at every '#', as a line reader with
// '#' as delimiter gives them: a trailing '#' opens no new section and an
// empty code has none.
std::vector<std::string> SplitSplicingCode(const std::string& code);

}  // namespace tv
