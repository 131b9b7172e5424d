// Memory of the machine, of this process and of its descendants, sampled
// once per DoTask off the looper, averaged over windows of twelve samples
// and reported as "per_data_metric_memory" when a window's application total
// moved 5 % or more; three one-shot alarms go to the report function: the
// application's average total over its limit, many web views for five
// windows in a row, and a web process of the pages at or over its limit in a
// sample. All but the sampling runs on the looper of DoTask.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/async_task_scope.h"

namespace kevda {

class WebProcessMaintainer;

// One sample, or a window's sums; megabytes except `memory_count`.
struct PerfMemStatisticsMB {
  uint32_t sys_total_mb = 0;   // sysTM
  uint32_t sys_free_mb = 0;    // sysFM
  uint32_t main_mb = 0;        // this process's private memory
  uint32_t manager_mb = 0;     // the web engine's manager process
  uint32_t app_total_mb = 0;   // main plus every descendant (appTM)
  uint32_t tvm = 0;            // never filled
  uint32_t fvm = 0;            // never filled
  uint32_t webview_count = 0;  // WV, as the shell last reported it
  uint32_t memory_count = 0;   // cnt
  // The sample's largest web process of the pages and its id (0: none);
  // not summed into a window.
  uint32_t largest_web_process_mb = 0;
  uint32_t largest_web_process_pid = 0;
};

// A web process of the pages from this figure on raises the alarm, unless
// the service is told another limit.
inline constexpr uint32_t kDefaultWebProcessLimitMb = 1536;

// Flags of the five most recent pushes.
class SlideWindow {
 public:
  virtual ~SlideWindow() = default;
  void Push(bool flag);
  bool AllSet() const;

 private:
  uint32_t index_ = 0;
  std::array<bool, 5> bits_{};
};

class MemoryMetricMonitor {
 public:
  using ReportFunc = std::function<void(const char* text)>;
  // Takes one sample of the listed descendants; runs off the looper.
  using Sampler =
      std::function<PerfMemStatisticsMB(const std::vector<uint32_t>& child_pids,
                                        uint32_t manager_pid)>;
  // One process's memory in MB (0: unreadable); runs off the looper.
  using ProcessSampler = std::function<uint32_t(uint32_t pid)>;

  explicit MemoryMetricMonitor(
      std::shared_ptr<WebProcessMaintainer> maintainer);
  virtual ~MemoryMetricMonitor();

  void SetReportFunc(ReportFunc func);
  // A null `names` changes nothing.
  void SetWebviewInfo(const char* names, uint32_t count);
  // The web-process alarm's limit; 0 restores kDefaultWebProcessLimitMb.
  void SetWebProcessLimitMb(uint32_t limit_mb);
  uint32_t web_process_limit_mb() const { return web_process_limit_mb_; }
  void DoTask();

  // The real sample of this process and `child_pids`.
  static PerfMemStatisticsMB CollectMemorySample(
      const std::vector<uint32_t>& child_pids,
      uint32_t manager_pid);
  // A process's private memory in MB (its resident set when the private
  // figure cannot be read); 0 for a process that cannot be read.
  static uint32_t GetSingleProcessMemory(uint32_t pid);
  // This process's figure: its private bytes, or else the base's resident
  // bytes; in MB.
  static uint32_t AppMemoryMb(std::optional<uint64_t> private_bytes,
                              uint64_t usage_bytes);

  bool idle() const { return task_idle_; }
  const std::string& webview_name() const { return webview_name_; }
  uint32_t webview_count() const { return webview_count_; }

 private:
  friend class PerformanceTestPeer;
  void SingleTaskExecute();
  void ProcessMemoryData(const PerfMemStatisticsMB& sample);
  void CheckWebProcess(const PerfMemStatisticsMB& sample);
  void ComputeAndReport();
  bool ReportToVinsoraStrategy(const PerfMemStatisticsMB& average);
  void ReportMemoryMetric(const PerfMemStatisticsMB& average);
  void ReportMemoryCustomError(const char* tag, const std::string& text);

  PerfMemStatisticsMB statistics_mem_;
  std::string webview_name_;
  uint32_t webview_count_ = 0;
  SlideWindow webview_window_;
  bool webview_alarm_armed_ = true;
  uint32_t last_app_total_mb_ = 0;
  int32_t window_size_ = 12;
  bool enable_metric_ = false;
  uint64_t task_count_ = 0;
  bool oom_alarm_armed_ = true;
  bool web_process_alarm_armed_ = true;
  uint32_t web_process_limit_mb_ = kDefaultWebProcessLimitMb;
  ReportFunc report_func_;
  bool task_idle_ = true;
  Sampler sampler_;
  ProcessSampler process_sampler_;
  std::shared_ptr<WebProcessMaintainer> web_process_maintainer_;
  base::AsyncTaskScope task_scope_;
};

}  // namespace kevda
