/*
 * Measures memory in a background task, adds the samples up on the looper, and turns each full
 * window into averages that drive an event and two alarms. DoTask starts at most one sample at a
 * time: the process ids are copied first, the posted task measures them, and its reply checks the
 * largest web process before adding the sample to the sums. A full window is averaged, compared
 * with the window before it and cleared. Apart from the measuring, members are used without a
 * lock, so calls must stay on one looper.
 */
#include "kevda/services/performance/memory_metric_monitor.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "base/async/async.h"
#include "base/log/log_writer.h"
#include "kevda/services/performance/package_type.h"
#include "kevda/services/performance/process_facts.h"
#include "kevda/services/performance/web_process_list_info_maintenance.h"
#include "kevda/util/report_util.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

constexpr uint32_t kOomLimitMb = 2560;
constexpr uint32_t kWebviewAlarmCount = 8;

// The shift divides by 1048576 and rounds down, so a process using less than 1 MB counts as 0.
uint32_t BytesToMb(uint64_t bytes) {
  return static_cast<uint32_t>(bytes >> 20);
}

}  // namespace

uint32_t MemoryMetricMonitor::AppMemoryMb(std::optional<uint64_t> private_bytes,
                                          uint64_t usage_bytes) {
  // The base gives bytes, not gigabytes: no scaling beyond the shift.
  return BytesToMb(private_bytes ? *private_bytes : usage_bytes);
}

// Overwrites the oldest flag once five have been pushed: with index_ at 5, p wraps to 0, slot 0 is
// written and index_ becomes 1.
void SlideWindow::Push(bool flag) {
  uint32_t p = index_ < bits_.size() ? index_ : 0;
  index_ = p + 1;
  bits_[p] = flag;
}

// The flags start out false, so this cannot be true before the fifth push. A single false push
// then holds it false until five more pushes have replaced it.
bool SlideWindow::AllSet() const {
  for (bool bit : bits_) {
    if (!bit)
      return false;
  }
  return true;
}

// Both default samplers are static functions, so they can run off the looper without touching the
// monitor. The package type is read once here; if it is not a metric type, DoTask does nothing for
// the life of the object.
MemoryMetricMonitor::MemoryMetricMonitor(
    std::shared_ptr<WebProcessMaintainer> maintainer)
    : sampler_(&MemoryMetricMonitor::CollectMemorySample),
      process_sampler_(&MemoryMetricMonitor::GetSingleProcessMemory),
      web_process_maintainer_(std::move(maintainer)) {
  const std::string package_type = performance::CurrentPackageType();
  enable_metric_ = performance::IsMetricPackageType(package_type);
  KLOG(6) << "enable_metric_: " << enable_metric_
          << ", package_type: " << package_type;
}

MemoryMetricMonitor::~MemoryMetricMonitor() = default;

void MemoryMetricMonitor::SetReportFunc(ReportFunc func) {
  report_func_ = std::move(func);
}

// Null names leave the count unchanged too, so the name and count stay a matching pair.
void MemoryMetricMonitor::SetWebviewInfo(const char* names, uint32_t count) {
  if (names == nullptr)
    return;
  webview_count_ = count;
  webview_name_ = names;
}

// The new limit applies from the next finished sample. It does not arm the alarm again if that has
// already fired.
void MemoryMetricMonitor::SetWebProcessLimitMb(uint32_t limit_mb) {
  web_process_limit_mb_ = limit_mb != 0 ? limit_mb : kDefaultWebProcessLimitMb;
}

void MemoryMetricMonitor::DoTask() {
  if (!enable_metric_)
    return;
  ++task_count_;
  const int64_t start = util::time::GetTickTimestampMsec();
  SingleTaskExecute();
  // The sample itself runs in a posted task, so this is the cost of starting it, not of measuring.
  // It is logged on every second call.
  const int64_t cost = util::time::GetTickTimestampMsec() - start;
  if (task_count_ % 2 == 0) {
    KLOG(6) << "mem metric monitor do task, cost: " << cost << "ms"
            << ", "
            << "0";
  }
}

void MemoryMetricMonitor::SingleTaskExecute() {
  // While a sample is under way, further calls are dropped, not queued, so samples cannot overlap
  // or reach the sums out of order.
  if (!task_idle_)
    return;
  task_idle_ = false;
  std::vector<uint32_t> children;
  std::vector<uint32_t> web_processes;
  uint32_t manager = 0;
  if (web_process_maintainer_) {
    // The ids are copied before posting, so the background task never touches the maintainer.
    // Without a maintainer the lists stay empty and only this process is measured.
    children = web_process_maintainer_->child_pids();
    web_processes = web_process_maintainer_->web_process_pids();
    manager = web_process_maintainer_->webview_pid();
  }
  // task_scope_ is the last member declared and so the first destroyed, while the members used by
  // the reply still exist.
  uint64_t id = base::async::Async::PostTaskWithScope(
      task_scope_,
      [sampler = sampler_, process_sampler = process_sampler_,
       children = std::move(children), web_processes = std::move(web_processes),
       manager] {
        PerfMemStatisticsMB sample = sampler(children, manager);
        for (uint32_t pid : web_processes) {
          const uint32_t mb = process_sampler(pid);
          // The strict comparison keeps the first of equal processes and never picks one that
          // reads 0. If none can be read, the pid stays 0 and no alarm follows.
          if (mb > sample.largest_web_process_mb) {
            sample.largest_web_process_mb = mb;
            sample.largest_web_process_pid = pid;
          }
        }
        return sample;
      },
      [this](PerfMemStatisticsMB sample) {
        // The count is taken when the sample completes, so a SetWebviewInfo call made during the
        // measuring is already included.
        sample.webview_count = webview_count_;
        CheckWebProcess(sample);
        ProcessMemoryData(sample);
        // Cleared last, after the sample has been fully processed.
        task_idle_ = true;
      },
      FROM_HERE);
  // An id of 0 is treated as a task that was not posted. No reply would then reset the flag, and
  // every later sample would be skipped.
  if (id == 0)
    task_idle_ = true;
}

PerfMemStatisticsMB MemoryMetricMonitor::CollectMemorySample(
    const std::vector<uint32_t>& child_pids,
    uint32_t manager_pid) {
  PerfMemStatisticsMB sample;
  // Starting at zero means the system figures read 0 if the call fills nothing in.
  double free_bytes = 0;
  double total_bytes = 0;
  util::deviceinfo::GetSystemMemoryInfo(&free_bytes, &total_bytes);
  sample.sys_total_mb = static_cast<uint32_t>(total_bytes / (1 << 20));
  sample.sys_free_mb = static_cast<uint32_t>(free_bytes / (1 << 20));
  sample.main_mb = AppMemoryMb(
      performance::ReadPrivateMemoryBytes(static_cast<uint32_t>(getpid())),
      util::deviceinfo::GetProcessUsageMemorySize());
  sample.app_total_mb = sample.main_mb;
  // Each sample counts as one, so summing this field gives the divisor for the window's averages.
  sample.memory_count = 1;
  for (uint32_t pid : child_pids) {
    uint32_t mb = GetSingleProcessMemory(pid);
    sample.app_total_mb += mb;
    // The manager's memory is part of the application total and is also kept apart, so the two
    // figures must not be added together. It stays 0 when the manager is not among the children.
    if (pid == manager_pid)
      sample.manager_mb = mb;
  }
  return sample;
}

// A process may exit between listing and reading. It then counts as 0 and the rest of the sample
// is still used.
uint32_t MemoryMetricMonitor::GetSingleProcessMemory(uint32_t pid) {
  if (std::optional<uint64_t> bytes = performance::ReadPrivateMemoryBytes(pid))
    return BytesToMb(*bytes);
  if (std::optional<uint64_t> bytes = performance::ReadResidentBytes(pid))
    return BytesToMb(*bytes);
  KLOG(3) << "OpenProcess failed: " << pid;
  return 0;
}

// Fires at most once per monitor, since nothing in the class arms it again. The limit itself
// counts: with 1536, a process at 1535 MB passes and one at 1536 MB raises the alarm.
void MemoryMetricMonitor::CheckWebProcess(const PerfMemStatisticsMB& sample) {
  // One page's process is a sample's matter: a window's average would hide
  // a page that grew for a minute among many small ones.
  if (!web_process_alarm_armed_ || sample.largest_web_process_pid == 0 ||
      sample.largest_web_process_mb < web_process_limit_mb_)
    return;
  web_process_alarm_armed_ = false;
  ReportMemoryCustomError(
      "Webview memory",
      "Webview process memory: " +
          std::to_string(sample.largest_web_process_mb) +
          " MB, limit: " + std::to_string(web_process_limit_mb_) +
          ", pid: " + std::to_string(sample.largest_web_process_pid) +
          ", WV: " + std::to_string(sample.webview_count) +
          ", name: " + webview_name_);
}

void MemoryMetricMonitor::ProcessMemoryData(const PerfMemStatisticsMB& sample) {
  PerfMemStatisticsMB& sums = statistics_mem_;
  sums.sys_total_mb += sample.sys_total_mb;
  sums.sys_free_mb += sample.sys_free_mb;
  sums.main_mb += sample.main_mb;
  sums.manager_mb += sample.manager_mb;
  sums.app_total_mb += sample.app_total_mb;
  sums.tvm += sample.tvm;
  sums.fvm += sample.fvm;
  sums.webview_count += sample.webview_count;
  sums.memory_count += sample.memory_count;
  KLOG(6) << "[TIP]sysTM: " << sample.sys_total_mb
          << ", appTM: " << sample.app_total_mb
          << ", sysFM: " << sample.sys_free_mb << ", TVM: " << sample.tvm
          << ", FVM: " << sample.fvm << ", paused: "
          << "0"
          << ", cnt: " << sums.memory_count << ", WV: " << sample.webview_count
          << ", main: " << sample.main_mb << ", manager: " << sample.manager_mb;
  // With a window size of 12, the twelfth sample triggers the report, and the next one starts from
  // cleared sums.
  if (sums.memory_count >= static_cast<uint32_t>(window_size_))
    ComputeAndReport();
}

// Expects at least one sample in the sums, because it divides by their count; the caller's window
// check ensures that.
void MemoryMetricMonitor::ComputeAndReport() {
  const PerfMemStatisticsMB& sums = statistics_mem_;
  const uint32_t n = sums.memory_count;
  PerfMemStatisticsMB average;
  average.sys_total_mb = sums.sys_total_mb / n;
  average.sys_free_mb = sums.sys_free_mb / n;
  average.main_mb = sums.main_mb / n;
  average.manager_mb = sums.manager_mb / n;
  average.app_total_mb = sums.app_total_mb / n;
  average.tvm = sums.tvm / n;
  average.fvm = sums.fvm / n;
  // Division rounds down: eleven samples with 8 web views and one with 7 add up to 95, which
  // averages to 7 and stays below the alarm count of 8.
  average.webview_count = sums.webview_count / n;
  average.memory_count = n;
  // sums refers to this same member, so the reset has to come after the last average is computed.
  statistics_mem_ = PerfMemStatisticsMB{};

  // This call also stores the new comparison value, so it must run exactly once per window.
  if (ReportToVinsoraStrategy(average))
    ReportMemoryMetric(average);

  // The average is tested, so a short peak within a window need not raise the alarm. It fires once
  // per monitor.
  if (oom_alarm_armed_ && average.app_total_mb >= kOomLimitMb) {
    oom_alarm_armed_ = false;
    ReportMemoryCustomError(
        "main oom", "sysTM: " + std::to_string(average.sys_total_mb) +
                        ", appTM: " + std::to_string(average.app_total_mb) +
                        ", sysFM: " + std::to_string(average.sys_free_mb) +
                        ", paused: 0, limit: " + std::to_string(kOomLimitMb) +
                        ", WV: " + std::to_string(average.webview_count) +
                        ", main: " + std::to_string(average.main_mb) +
                        ", manager: " + std::to_string(average.manager_mb));
  }
  if (webview_alarm_armed_) {
    // One flag is pushed per window, so the alarm needs five windows in a row, or 60 samples at
    // the default size. After it has fired, no more flags are pushed.
    webview_window_.Push(average.webview_count >= kWebviewAlarmCount);
    if (webview_window_.AllSet()) {
      webview_alarm_armed_ = false;
      ReportMemoryCustomError(
          "Webview count",
          "Webview Window count: " + std::to_string(average.webview_count) +
              ", name: " + webview_name_);
    }
  }
}

// Compares neighbouring windows, in whole percent rounded down. From 1000 MB, a move to 1049 gives
// 4 and no event, while 1050 gives 5 and an event.
bool MemoryMetricMonitor::ReportToVinsoraStrategy(
    const PerfMemStatisticsMB& average) {
  const uint32_t prev = last_app_total_mb_;
  const uint32_t now = average.app_total_mb;
  // Stored even when no event follows, so the next window is compared with this one and not with
  // the last one reported.
  last_app_total_mb_ = now;
  // Zero means there is no earlier figure; returning here also avoids dividing by zero below.
  if (prev == 0) {
    KLOG(6) << "need report vinsora, init: " << now;
    return true;
  }
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping, so a fall
  // counts like a rise. The 64-bit type leaves room for the multiplication by 100.
  const uint64_t delta = now > prev ? now - prev : prev - now;
  const uint64_t percent = delta * 100 / prev;
  if (percent < 5)
    return false;
  KLOG(6) << "need report vinsora, delt_percent: " << percent << ", [" << prev
          << "-" << now << "]";
  return true;
}

void MemoryMetricMonitor::ReportMemoryMetric(
    const PerfMemStatisticsMB& average) {
  utils::ReportQualityEvent("per_data_metric_memory",
                            {{"MV501", std::to_string(average.sys_total_mb)},
                             {"MV502", std::to_string(average.sys_free_mb)},
                             {"MV503", std::to_string(average.main_mb)},
                             {"MV504", std::to_string(average.webview_count)},
                             {"MV505", std::to_string(average.tvm)},
                             {"MV506", std::to_string(average.fvm)},
                             {"MV507", std::to_string(average.manager_mb)},
                             {"MV508", std::to_string(average.app_total_mb)}});
}

// The pointer passed on is valid only during the call, so a receiver that keeps the text must copy
// it. The tag goes to the log only, and without a report function the log line is all that
// remains.
void MemoryMetricMonitor::ReportMemoryCustomError(const char* tag,
                                                  const std::string& text) {
  if (report_func_)
    report_func_(text.c_str());
  KLOG(6) << "report quorvin, tag: " << tag << ", " << text;
}

}  // namespace kevda
