// The performance service (business service 22): the application's memory,
// processor, looper, page-lag and disk monitors, started once a crash-report
// function is installed, and the road of custom error reports to it.
#pragma once

#include <cstdint>
#include <functional>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class PerformanceBizService : public BizService {
 public:
  // Five texts: an empty leading one, message, name, call stack, thread
  // name; valid only during the call.
  using ReportCustomErrorFunc = std::function<
      void(const char*, const char*, const char*, const char*, const char*)>;

  ~PerformanceBizService() override = default;

  // The first call installs `func` and starts every monitor; later calls
  // are refused.
  virtual void SetReportCustomErrorFunc(ReportCustomErrorFunc func) = 0;
  // The shell's web views ("; "-joined names) and their count.
  virtual void NeedUpdateWebviewProcessList(const char* names,
                                            uint32_t count) = 0;
  // True when the report reached the installed function.
  virtual bool ReportCustomErrorToQuorvin(const char* leading,
                                          const char* message,
                                          const char* name,
                                          const char* call_stack,
                                          const char* thread_name) = 0;
  virtual void ReportPagePerformance(const char* msg_type,
                                     const char* value,
                                     const char* window_label) = 0;
};

void RegisterPerformanceServices();

}  // namespace kevda
