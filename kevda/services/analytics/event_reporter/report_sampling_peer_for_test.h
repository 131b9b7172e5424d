// Tests only: the sampling rules the report sampling holds.
#pragma once

#include "kevda/services/analytics/event_reporter/report_sampling_impl.h"

namespace kevda {

class ReportSamplingTestPeer {
 public:
  static const SamplingRules& rules(const ReportSamplingImpl& sampling) {
    return sampling.rules_;
  }
};

}  // namespace kevda
