// The performance service: one ten-second timer on the main looper drives
// the memory and processor sampling (ticks 1-3 count, tick 4 lists the web
// processes, later ticks sample); pause, resume and the screen lock switch
// the looper watchdog. Its fields live on the main looper: notifications
// that arrive elsewhere are moved there. The entry points, the timer and
// the moved notifications check it; OnInit, OnUnInit and the one-time
// SetReportCustomErrorFunc come from the library start and end, on their
// thread, before and after everything else.
#pragma once

#include <cstdint>
#include <memory>

#include "base/threading/looper_checker.h"
#include "kevda/services/performance/performance_biz_service.h"
#include "util/applifecycle/app_lifecycle.h"

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace kevda {

class CpuMetricsMonitor;
class DiskMonitor;
class LagMetricReport;
class LooperMonitor;
class MemoryMetricMonitor;
class WebProcessMaintainer;

class PerformanceBizServiceImpl
    : public PerformanceBizService,
      public util::applifecycle::IAppLifecycleListener,
      public std::enable_shared_from_this<PerformanceBizServiceImpl> {
 public:
  static constexpr uint64_t kTimerPeriodMs = 10000;

  PerformanceBizServiceImpl();
  ~PerformanceBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void SetReportCustomErrorFunc(ReportCustomErrorFunc func) override;
  void NeedUpdateWebviewProcessList(const char* names, uint32_t count) override;
  bool ReportCustomErrorToQuorvin(const char* leading,
                                  const char* message,
                                  const char* name,
                                  const char* call_stack,
                                  const char* thread_name) override;
  void ReportPagePerformance(const char* msg_type,
                             const char* value,
                             const char* window_label) override;

  // Life cycle, from whichever thread reports it.
  void OnResume(uint64_t frozen_ms) override;
  void OnPause() override;
  void OnSuspend() override {}

  MemoryMetricMonitor* memory_monitor() const { return memory_monitor_.get(); }
  CpuMetricsMonitor* cpu_monitor() const { return cpu_monitor_.get(); }
  WebProcessMaintainer* web_process_maintainer() const {
    return web_process_maintainer_.get();
  }
  LagMetricReport* lag_metric_report() const {
    return lag_metric_report_.get();
  }
  DiskMonitor* disk_monitor() const { return disk_monitor_.get(); }
  // Pause and resume as they reach the main looper (counts).
  uint32_t pauses() const { return pauses_; }
  uint32_t resumes() const { return resumes_; }

 private:
  friend class PerformanceTestPeer;
  const base::threading::LooperChecker checker_{"PerformanceBizService"};
  void RegisterScreenLock();
  void UnRegisterScreenLock();
  void OnTimer();
  // The limit and the period the remote configuration sets, handed to the
  // memory monitor and the lag report.
  void ReadRemoteSettings();
  void PauseOnMain();
  void ResumeOnMain();
  void ReportAlarm(const char* name, const char* text);

  uint32_t timer_tick_count_ = 0;
  bool custom_error_enabled_ = false;
  std::unique_ptr<MemoryMetricMonitor> memory_monitor_;
  std::unique_ptr<CpuMetricsMonitor> cpu_monitor_;
  std::shared_ptr<base::threading::Timer> timer_;
  std::shared_ptr<WebProcessMaintainer> web_process_maintainer_;
  std::shared_ptr<LooperMonitor> looper_monitor_;
  std::shared_ptr<DiskMonitor> disk_monitor_;
  std::shared_ptr<LagMetricReport> lag_metric_report_;
  ReportCustomErrorFunc report_custom_error_func_;
  uint32_t pauses_ = 0;
  uint32_t resumes_ = 0;
};

}  // namespace kevda
