// The report sampler: decides per analytics event whether it is dropped,
// from the rules of the dynamic resource "event_reporter_sampling_config".
// File looper: the rules are read (LoadResource) and used (ShouldIgnore,
// from the reporter's batches) only there, without a lock; both check it.
// Init and UnInit only subscribe, from any thread, and the resource notice
// is posted there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/services/analytics/event_reporter/event_reporter.h"

namespace kevda {

struct SamplingFilter {
  std::string key;
  std::string value;
  double rate = 1;  // below 1 as given, else 1
};

struct SamplingRule {
  double rate = 1;
  std::string sample_dimension;
  std::vector<SamplingFilter> filters;
};

using SamplingRules = std::map<std::string, SamplingRule>;

// Reads a sampling file. False when it is not JSON (the caller keeps its
// rules); otherwise `rules` holds what the text gives.
bool ParseSamplingConfig(std::string_view text, SamplingRules* rules);

// The decision on a rate: keep at 1 or more, drop at 0 or less; otherwise
// the dimension value's hash, or 64 random bits when it is empty.
bool ShouldIgnoreAtRate(double rate, const std::string& dimension_value);

class IReportSampling {
 public:
  virtual ~IReportSampling() = default;
  virtual void Init() = 0;
  virtual bool ShouldIgnore(const std::string& event_name,
                            const EventParams& params,
                            const EventParams& defaults) = 0;
  virtual void UnInit() = 0;
};

class ReportSamplingImpl : public IReportSampling {
 public:
  static std::shared_ptr<ReportSamplingImpl> Create();
  ~ReportSamplingImpl() override;

  void Init() override;
  bool ShouldIgnore(const std::string& event_name,
                    const EventParams& params,
                    const EventParams& defaults) override;
  void UnInit() override;

 private:
  friend class ReportSamplingTestPeer;
  ReportSamplingImpl() = default;
  void OnResLoaded(const char* res_id,
                   const char* path,
                   const char* source_path,
                   const char* md5,
                   const char* file_extra);
  void LoadResource(const std::string& file_path);

  const base::threading::LooperChecker checker_{"ReportSampling",
                                                base::threading::kFileLooperId};
  std::weak_ptr<ReportSamplingImpl> weak_this_;
  SamplingRules rules_;
  uint64_t subscription_id_ = 0;
};

// Fills the runtime's sampling slots.
void RegisterReportSamplingHooks();

}  // namespace kevda
