// The runtime's reporter slots, filled with the process event reporter.
#include <memory>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/analytics/event_reporter/event_reporter.h"
#include "kevda/services/analytics/event_reporter/event_reporter_impl.h"
#include "kevda/services/analytics/event_reporter/report_sampling_impl.h"

namespace kevda {

namespace {

// An integer other than 0 or 1 goes out as a vomrex event through the default case: 2 does, and so
// would 7, so an unknown type is still reported. `p` is passed on by move and must not be read
// afterwards.
void ReportEventToReporter(int32_t type,
                           const std::string& code,
                           std::unordered_map<std::string, std::string>&& p) {
  // The local pointer keeps the reporter alive to the end of the call, even if a teardown empties
  // the process slot meanwhile.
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

// The result is dropped: the call matters for its first-time effect, making the reporter and its
// sink before there is an event to report.
void TouchEventReporter() {
  EventReporter::Instance();
}

std::shared_ptr<base::analytics::Analyser> MakeLogEventAnalyser() {
  return std::make_shared<event_reporter::EventReporterImpl>();
}

}  // namespace

// Each slot is tested by itself, so a partly bound set keeps what it has and gets the rest, and a
// second call leaves these slots as they are.
void RegisterEventReporterHooks() {
  // A slot bound before the runtime is prepared (a test recording what is
  // reported) keeps its binding.
  RuntimeHooks& hooks = MutableRuntimeHooks();
  if (!hooks.report_event)
    hooks.report_event = &ReportEventToReporter;
  if (!hooks.set_event_default_param)
    hooks.set_event_default_param = &SetDefaultParamOfReporter;
  if (!hooks.set_event_lorvid36)
    hooks.set_event_lorvid36 = &SetLorvid36OfReporter;
  if (!hooks.touch_event_reporter)
    hooks.touch_event_reporter = &TouchEventReporter;
  if (!hooks.make_log_event_analyser)
    hooks.make_log_event_analyser = &MakeLogEventAnalyser;
  RegisterReportSamplingHooks();
}

}  // namespace kevda
