// Passes the audio/video library's own analytics records on as kevda's
// analytics events: exception events of the types "report.immediately" and
// "report.leave-channel" whose "event-code" is one of a fixed list, their
// "report-fields" ("key=value" texts) turned into the event's parameters.
//
// Lives on kevda's main looper, where the exception dispatcher calls it; it
// is made there (by the call media service's initialisation, before the
// library starts) and lives until the process ends.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "base/threading/looper_checker.h"
#include "kevda/av/event_dispatchers.h"

namespace kevda::av {

using ReportRecord = std::unordered_map<std::string, std::string>;

// Fills `record` from the event's "report-fields" array: each element a
// "key=value" text split at its first '=' (later ones stay in the value); a
// key met again takes the later value. An element that is not a string, is
// empty, has no '=' or an empty key or value is skipped with a level-1 log
// line. False (logged) when "report-fields" is not an array.
bool ConvertVomrexDataToReportRecord(vomrex::vomrex_data& event,
                                     ReportRecord& record);

class ExceptionManager : public IExceptionEventListener {
 public:
  // Made on the first call (on the main looper), which adds it to the
  // exception dispatcher.
  static std::shared_ptr<ExceptionManager> GetInstance();

  void OnExceptionEvent(vomrex::vomrex_data& event) override;

  ~ExceptionManager() override;

 private:
  ExceptionManager();
  void Report(vomrex::vomrex_data& event);

  base::threading::LooperChecker checker_{"ExceptionManager"};
};

}  // namespace kevda::av
