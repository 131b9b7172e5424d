// Tests only: the performance monitors' timers driven now, and the readings
// of the machine replaced. On the looper each monitor lives on.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/threading/timer.h"
#include "kevda/services/performance/cpu_metrics_monitor.h"
#include "kevda/services/performance/disk_monitor.h"
#include "kevda/services/performance/lag_metric_report.h"
#include "kevda/services/performance/memory_metric_monitor.h"
#include "kevda/services/performance/performance_biz_service_impl.h"

namespace kevda {

class PerformanceTestPeer {
 public:
  static void SetMeasure(CpuMetricsMonitor& monitor,
                         CpuMetricsMonitor::Measure measure) {
    monitor.measure_ = std::move(measure);
  }
  static void SetSampler(MemoryMetricMonitor& monitor,
                         MemoryMetricMonitor::Sampler sampler) {
    monitor.sampler_ = std::move(sampler);
  }
  static void SetProcessSampler(MemoryMetricMonitor& monitor,
                                MemoryMetricMonitor::ProcessSampler sampler) {
    monitor.process_sampler_ = std::move(sampler);
  }
  // What the start timer does, now.
  static void DoCount(DiskMonitor& monitor) { monitor.DoCount(); }
  static bool has_timer(const DiskMonitor& monitor) {
    return monitor.timer_ != nullptr;
  }
  // One timer tick now.
  static void Tick(LagMetricReport& report) { report.OnTimer(); }
  static bool timer_armed(const LagMetricReport& report) {
    return report.timer_ && report.timer_->IsRunning();
  }
  static void Tick(PerformanceBizServiceImpl& service) { service.OnTimer(); }
  static bool timer_running(const PerformanceBizServiceImpl& service) {
    return service.timer_ && service.timer_->IsRunning();
  }
  static const std::shared_ptr<base::threading::Timer>& timer(
      const PerformanceBizServiceImpl& service) {
    return service.timer_;
  }
  static uint32_t timer_tick_count(const PerformanceBizServiceImpl& service) {
    return service.timer_tick_count_;
  }
};

}  // namespace kevda
