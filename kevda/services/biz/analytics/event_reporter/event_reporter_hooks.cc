// The runtime's reporter slots, filled with the process event reporter.
#include <memory>

#include "kevda/framework/src/runtime/runtime_hooks.h"
#include "kevda/services/biz/analytics/event_reporter/event_reporter.h"
#include "kevda/services/biz/analytics/event_reporter/event_reporter_impl.h"
#include "kevda/services/biz/analytics/event_reporter/report_sampling_impl.h"

namespace kevda {

namespace {

void ReportEventToReporter(int32_t type,
                           const std::string& code,
                           std::unordered_map<std::string, std::string>&& p) {
  auto reporter = EventReporter::Instance();
  switch (type) {
    case event_reporter::kBusinessEvent:
      reporter->ReportBusinessEvent(code, std::move(p));
      break;
    case event_reporter::kQualityEvent:
      reporter->ReportQualityEvent(code, std::move(p));
      break;
    default:
      reporter->ReportVomrexEvent(code, std::move(p));
      break;
  }
}

void SetDefaultParamOfReporter(const std::string& key,
                               const std::string& value) {
  EventReporter::Instance()->SetDefaultParams(key, value);
}

void SetLorvid36OfReporter(const std::string& lorvid36) {
  EventReporter::Instance()->SetLorvid36(lorvid36);
}

void TouchEventReporter() {
  EventReporter::Instance();
}

std::shared_ptr<base::analytics::Analyser> MakeLogEventAnalyser() {
  return std::make_shared<event_reporter::EventReporterImpl>();
}

}  // namespace

void RegisterEventReporterHooks() {
  RuntimeHooks& hooks = MutableRuntimeHooks();
  hooks.report_event = &ReportEventToReporter;
  hooks.set_event_default_param = &SetDefaultParamOfReporter;
  hooks.set_event_lorvid36 = &SetLorvid36OfReporter;
  hooks.touch_event_reporter = &TouchEventReporter;
  hooks.make_log_event_analyser = &MakeLogEventAnalyser;
  RegisterReportSamplingHooks();
}

}  // namespace kevda
