/*
 * Each DoTask call sends a copy of the process map to a measurement off the looper. The reply
 * stores the new map, takes one sample per group and, when the window is full, compares its
 * average with that of the window before. The idle_ flag lets one measurement run at a time, and
 * the members are touched only on the looper side.
 */
#include "kevda/services/performance/cpu_metrics_monitor.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/async/async.h"
#include "base/log/log_writer.h"
#include "kevda/services/performance/package_type.h"
#include "kevda/services/performance/process_facts.h"
#include "kevda/services/performance/web_process_list_info_maintenance.h"
#include "kevda/util/report_util.h"
#include "util/deviceinfo/device_info.h"

namespace kevda {

namespace {

constexpr char kMainGroup[] = "main";
constexpr char kWebviewGroup[] = "webview";

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings are real elapsed time.
uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// Usage is the processor time spent since the last accepted reading, divided by the time elapsed.
// A new CpuInfo has zero bases, so its first reading mainly sets them and its usage is no recent
// figure.
bool CpuInfo::Update(uint32_t processor_count, uint32_t pid) {
  std::optional<uint64_t> ticks = performance::ReadProcessCpuTicks(pid);
  if (!ticks) {
    KLOG(6) << "open process failed: " << pid;
    return false;
  }
  const uint64_t cpu = *ticks;
  const uint64_t now = MonotonicNs();
  // An equal clock reading would mean dividing by zero below. The process could be read, so the
  // result is true; both bases stay, and the next interval reaches back to the last accepted
  // reading.
  if (cpu == last_process_time || now == last_system_time)
    return true;
  static const double kTickNs = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // With 100 ticks a second a tick is 10 ms: 50 ticks within one second are 500 ms of work, which
  // gives 50 percent.
  const double busy_ns = static_cast<double>(cpu - last_process_time) * kTickNs;
  const double value =
      busy_ns * 100.0 / static_cast<double>(now - last_system_time);
  last_process_time = cpu;
  last_system_time = now;
  // Ticks are coarse, so a short interval can come out too high; the cap is all processors fully
  // busy, 400 for four.
  usage = std::min(value, processor_count * 100.0);
  return true;
}

uint32_t CpuMetricsMonitor::GetProcessorCount() {
  static const uint32_t count =
      static_cast<uint32_t>(util::deviceinfo::GetLogicalCpuCount());
  return count;
}

const std::string& CpuMetricsMonitor::GetCpuName() {
  static const std::string name = performance::ReadCpuModelName();
  return name;
}

std::string CpuMetricsMonitor::FormatPercent(double x) {
  // Cut before printing, because "%.2f" alone rounds and would turn 2.999 into 3.00.
  const double cut = std::trunc(x * 100.0) / 100.0;
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f", cut);
  return text;
}

CpuMetricsMonitor::CpuMetricsMonitor(
    std::shared_ptr<WebProcessMaintainer> maintainer)
    : web_process_maintainer_(std::move(maintainer)),
      measure_(&CpuMetricsMonitor::GetCpuData) {
  // Has to come before the groups are added, since Reset empties groups_.
  Reset();
  groups_.push_back({kMainGroup, 0, 0, {}});
  groups_.push_back({kWebviewGroup, 0, 0, {}});
  const std::string package_type = performance::CurrentPackageType();
  enabled_ = performance::IsMetricPackageType(package_type);
  KLOG(6) << "enable_metric_: " << enabled_
          << ", package_type: " << package_type;
}

CpuMetricsMonitor::~CpuMetricsMonitor() = default;

void CpuMetricsMonitor::Reset() {
  sample_count_ = 0;
  main_budget_ = 20;
  webview_budget_ = 20;
  process_map_.clear();
  groups_.clear();
}

void CpuMetricsMonitor::SetReportFunc(ReportFunc func) {
  report_func_ = std::move(func);
}

void CpuMetricsMonitor::GetPhysicalCpuInfo() {
  processor_count_ = GetProcessorCount();
  processor_name_ = GetCpuName();
  KLOG(6) << "cpu counts :" << processor_count_
          << ", cpu name:" << processor_name_;
}

// The first call reads the processor facts and is not counted, which matches the first collection
// that CollectSamples drops. With a window of 12, the first average is therefore due on the
// thirteenth call.
void CpuMetricsMonitor::DoTask() {
  if (!enabled_)
    return;
  if (first_tick_) {
    GetPhysicalCpuInfo();
    ratio_threshold_ = 1.2;
    // One processor's share of the whole machine in percent: 12.5 with eight processors.
    per_processor_limit_ = 100.0 / processor_count_;
    KLOG(6) << "local cpu range: [" << ratio_threshold_ * 100 << "] %";
    first_tick_ = false;
  } else {
    ++sample_count_;
  }
  SingleTaskExecute();
}

void CpuMetricsMonitor::SingleTaskExecute() {
  if (!idle_)
    return;
  idle_ = false;
  std::vector<uint32_t> webview_pids;
  uint32_t self_pid = static_cast<uint32_t>(getpid());
  if (web_process_maintainer_) {
    webview_pids = web_process_maintainer_->child_pids();
    self_pid = web_process_maintainer_->self_pid();
  }
  // The work gets copies of the map and pids, so process_map_ is not touched off the looper; the
  // measured map comes back through the reply.
  uint64_t id = base::async::Async::PostTaskWithScope(
      task_scope_,
      [measure = measure_, map = process_map_, self_pid,
       webview_pids = std::move(webview_pids),
       count = processor_count_]() mutable {
        return measure(std::move(map), self_pid, webview_pids, count);
      },
      [this](ProcessMap map) {
        // The map must be replaced before CollectSamples, which reads its samples from
        // process_map_.
        UpdateCpuInfoMap(std::move(map));
        for (const auto& [pid, info] : process_map_) {
          if (info.usage > 1.0) {
            KLOG(6) << "cpu usage: [" << FormatPercent(info.usage)
                    << "] % , is background: "
                    << "0"
                    << " process id: " << pid;
          }
        }
        CollectSamples();
        if (sample_count_ >= window_)
          ComputeAndReport();
        idle_ = true;
      },
      FROM_HERE);
  // Id 0 is taken as not posted. No reply would then set idle_ again, and every later tick would
  // return early.
  if (id == 0)
    idle_ = true;
}

// Works on its arguments alone, so it can run off the looper. Known processes keep their bases
// from the previous round, newly listed ones start at zero, and those that can no longer be read
// are dropped.
CpuMetricsMonitor::ProcessMap CpuMetricsMonitor::GetCpuData(
    ProcessMap map,
    uint32_t self_pid,
    const std::vector<uint32_t>& webview_pids,
    uint32_t processor_count) {
  if (map.empty())
    map[self_pid].process_id = self_pid;
  for (uint32_t pid : webview_pids) {
    if (!map.count(pid))
      map[pid].process_id = pid;
  }
  for (auto it = map.begin(); it != map.end();) {
    if (it->second.Update(processor_count, it->first)) {
      ++it;
    } else {
      KLOG(6) << "process pid : " << it->first << " not alive";
      // erase returns the next valid iterator; incrementing the erased one would be undefined.
      it = map.erase(it);
    }
  }
  return map;
}

void CpuMetricsMonitor::UpdateCpuInfoMap(ProcessMap map) {
  process_map_ = std::move(map);
  // The map holds this process besides the web processes, hence the minus one: three entries match
  // two child pids. A difference means that a process came or went, so the maintainer is asked to
  // update.
  if (web_process_maintainer_ &&
      process_map_.size() - 1 != web_process_maintainer_->child_pids().size())
    web_process_maintainer_->UpdateWebProcessMetric();
}

void CpuMetricsMonitor::CollectSamples() {
  // The first usage values are measured from zero bases and would distort the first window.
  if (first_collection_) {
    first_collection_ = false;
    return;
  }
  const uint32_t self_pid = web_process_maintainer_
                                ? web_process_maintainer_->self_pid()
                                : static_cast<uint32_t>(getpid());
  for (CpuProcessGroup& group : groups_) {
    if (group.name == kMainGroup) {
      auto found = process_map_.find(self_pid);
      if (found != process_map_.end())
        group.samples.push_back(found->second.usage);
    } else {
      // All processes but this one are summed into one sample; without web processes the sample is
      // 0.
      double sum = 0;
      for (const auto& [pid, info] : process_map_) {
        if (pid != self_pid)
          sum += info.usage;
      }
      group.samples.push_back(sum);
    }
  }
}

void CpuMetricsMonitor::ComputeAndReport() {
  for (CpuProcessGroup& group : groups_) {
    double sum = 0;
    for (double sample : group.samples)
      sum += sample;
    const double average = sum / static_cast<double>(sample_count_);
    group.samples.clear();
    group.current_average = average;
    const double previous = group.previous_average;
    double ratio = 0;
    // The larger average is divided by the smaller, so a fall counts like a rise: 3 to 4 and 4 to
    // 3 both give 1.33. The ratio stays 0 when either side is 0, as in the first window.
    if (previous > 0 && average > 0)
      ratio = previous > average ? previous / average : average / previous;
    KLOG(6) << "cpu average usage: [" << FormatPercent(average)
            << "] % , range: [" << FormatPercent(ratio * 100) << "] % ,"
            << "0"
            << " process_type : [" << group.name << "]";
    // The cast drops the fraction, so 1.99 becomes 1 and is not reported, however large the ratio.
    if (static_cast<int64_t>(average) >= 2) {
      bool report = false;
      if (group.name == kMainGroup)
        report = average >= 5.0 || ratio >= ratio_threshold_;
      else if (group.name == kWebviewGroup)
        report = average / processor_count_ >= per_processor_limit_ ||
                 ratio >= ratio_threshold_;
      if (report)
        ReportCpuMetric(group, ratio);
    }
    // Updated whether or not a report was made, so the comparison is between neighbouring windows.
    group.previous_average = group.current_average;
  }
  sample_count_ = 0;
}

void CpuMetricsMonitor::ReportCpuMetric(const CpuProcessGroup& group,
                                        double ratio) {
  // A reference, so that the decrement reaches the member. Each group has its own budget of 20
  // reports, and one group cannot use up the other's.
  int32_t& budget = group.name == kMainGroup ? main_budget_ : webview_budget_;
  if (budget <= 0)
    return;
  --budget;
  const double average = group.current_average;
  utils::ReportQualityEvent(
      "per_data_metric_cpu",
      {{"MV501", FormatPercent(average)},
       {"MV502", processor_name_},
       {"MV503", std::to_string(processor_count_)},
       {"MV504", FormatPercent(ratio)},
       {"MV505", FormatPercent(ratio_threshold_)},
       {"MV506", group.name},
       {"MV507", FormatPercent(average / processor_count_)}});
}

}  // namespace kevda
