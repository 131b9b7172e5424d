// Processor use of this process ("main") and of its web-engine processes
// ("webview"), in percent of one logical processor, measured once per
// DoTask off the looper, averaged over windows of twelve ticks and reported
// as "per_data_metric_cpu" when high or much changed. All but the measuring
// runs on the looper of DoTask.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/async/async_task_scope.h"

namespace kevda {

class WebProcessMaintainer;

struct CpuInfo {
  uint32_t process_id = 0;
  uint64_t last_system_time = 0;   // CLOCK_MONOTONIC, nanoseconds
  uint64_t last_process_time = 0;  // utime + stime, clock ticks
  double usage = 0;                // percent of one processor

  // Reads the process's times anew; false when it cannot be read (ended).
  bool Update(uint32_t processor_count, uint32_t process_id);
};

struct CpuProcessGroup {
  std::string name;
  double previous_average = 0;
  double current_average = 0;
  std::vector<double> samples;
};

class CpuMetricsMonitor {
 public:
  using ProcessMap = std::map<uint32_t, CpuInfo>;
  using ReportFunc = std::function<void(const char* text)>;
  // Measures the processes of `map` (adding `self_pid` and `webview_pids`
  // where missing) and returns the map with their new usage; off the looper.
  using Measure =
      std::function<ProcessMap(ProcessMap map,
                               uint32_t self_pid,
                               const std::vector<uint32_t>& webview_pids,
                               uint32_t processor_count)>;

  explicit CpuMetricsMonitor(std::shared_ptr<WebProcessMaintainer> maintainer);
  virtual ~CpuMetricsMonitor();

  void SetReportFunc(ReportFunc func);
  void DoTask();

  static ProcessMap GetCpuData(ProcessMap map,
                               uint32_t self_pid,
                               const std::vector<uint32_t>& webview_pids,
                               uint32_t processor_count);
  // x cut (not rounded) to two decimals: 2.999 gives "2.99".
  static std::string FormatPercent(double x);
  // Process-wide, read once: the logical processors and the model name.
  static uint32_t GetProcessorCount();
  static const std::string& GetCpuName();

  bool idle() const { return idle_; }
  uint32_t processor_count() const { return processor_count_; }
  double ratio_threshold() const { return ratio_threshold_; }

 private:
  friend class PerformanceTestPeer;
  void Reset();
  void GetPhysicalCpuInfo();
  void SingleTaskExecute();
  void UpdateCpuInfoMap(ProcessMap map);
  void CollectSamples();
  void ComputeAndReport();
  void ReportCpuMetric(const CpuProcessGroup& group, double ratio);

  uint32_t sample_count_ = 0;
  ProcessMap process_map_;
  std::vector<CpuProcessGroup> groups_;
  std::string processor_name_;
  uint32_t processor_count_ = 0;
  int64_t window_ = 12;
  bool enabled_ = false;
  double ratio_threshold_ = 0;
  double per_processor_limit_ = 0;
  // Per monitor: a monitor made again (a runtime started again) reads the
  // processor anew and drops its own first, meaningless collection.
  bool first_tick_ = true;
  bool first_collection_ = true;
  ReportFunc report_func_;
  std::shared_ptr<WebProcessMaintainer> web_process_maintainer_;
  int32_t main_budget_ = 20;
  int32_t webview_budget_ = 20;
  bool idle_ = true;
  Measure measure_;
  base::AsyncTaskScope task_scope_;
};

}  // namespace kevda
