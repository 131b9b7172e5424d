// The base library's analytics door: its own events (a failing database, a
// bad file pattern, a failed download) are renamed to the program's
// parameter naming and re-reported as quality events named "kevda_...".
#pragma once

#include <map>
#include <string>

#include "base/analytics/analyser.h"
#include "kevda/services/analytics/event_reporter/event_reporter.h"

namespace kevda::event_reporter {

class EventReporterImpl : public base::analytics::Analyser {
 public:
  void LogEventWithProperties(
      const std::string& name,
      std::map<std::string, std::string>&& properties) override;
  void LogEventWithPropertiesImmediately(
      const std::string& name,
      std::map<std::string, std::string>&& properties) override;

  static EventParams ConvertToCompatibleEventProperties(
      const std::string& name,
      const std::map<std::string, std::string>& properties);
};

}  // namespace kevda::event_reporter
