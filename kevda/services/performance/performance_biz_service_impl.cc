/*
 * OnInit builds the monitors, and SetReportCustomErrorFunc connects their alarms to the installed
 * function and sets timer, lag report, looper watch and disk count going. From then on OnTimer
 * refreshes the remote settings and, after a warm-up, drives the memory and processor sampling,
 * whose alarms come back through ReportAlarm. Life-cycle and screen-lock notices both enter
 * through OnPause and OnResume, which post the work to the main looper. The callbacks given to the
 * monitors, the timer and the system message window hold weak references, so a late one does
 * nothing once the service is gone.
 */
#include "kevda/services/performance/performance_biz_service_impl.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/main_looper.h"
#include "base/threading/timer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/performance/cpu_metrics_monitor.h"
#include "kevda/services/performance/disk_monitor.h"
#include "kevda/services/performance/lag_metric_report.h"
#include "kevda/services/performance/looper_monitor.h"
#include "kevda/services/performance/memory_metric_monitor.h"
#include "kevda/services/performance/package_type.h"
#include "kevda/services/performance/web_process_list_info_maintenance.h"
#include "util/system/system.h"

namespace kevda {

namespace performance_biz_service_impl {
namespace {

constexpr char kTag[] = "[PERFORMANCE] ";
// Remote configuration: the web-process alarm's limit in MB and the lag
// report's period in ms; absent or not positive, the built-in ones.
constexpr char kWebProcessLimitKey[] = "perf_webview_process_memory_limit_mb";
constexpr char kLagReportIntervalKey[] = "perf_lag_report_interval_ms";

}  // namespace
}  // namespace performance_biz_service_impl

void RegisterPerformanceServices() {
  RegisterService<PerformanceBizService, PerformanceBizServiceImpl>();
}

PerformanceBizServiceImpl::PerformanceBizServiceImpl() = default;

PerformanceBizServiceImpl::~PerformanceBizServiceImpl() = default;

void PerformanceBizServiceImpl::OnInit() {
  KLOG(6) << performance_biz_service_impl::kTag << "OnInit";
  timer_tick_count_ = 0;
  // Read once: a package type changed later has no effect until the next OnInit.
  custom_error_enabled_ =
      performance::IsMetricPackageType(performance::CurrentPackageType());
  // Made before the memory and processor monitors, which are both handed this same maintainer.
  web_process_maintainer_ = std::make_shared<WebProcessMaintainer>();
  memory_monitor_ =
      std::make_unique<MemoryMetricMonitor>(web_process_maintainer_);
  cpu_monitor_ = std::make_unique<CpuMetricsMonitor>(web_process_maintainer_);
  looper_monitor_ = std::make_shared<LooperMonitor>();
  disk_monitor_ = std::make_shared<DiskMonitor>();
  RegisterScreenLock();
  lag_metric_report_ = std::make_shared<LagMetricReport>();
  util::applifecycle::AddAppLifecycleListener(this);
}

void PerformanceBizServiceImpl::OnUnInit() {
  KLOG(6) << performance_biz_service_impl::kTag << "OnUnInit";
  // First, so that no notification is on its way in while the rest goes.
  util::applifecycle::RemoveAppLifecycleListener(this);
  // The timer goes before the monitors because OnTimer uses them without a null check.
  if (timer_)
    timer_->Stop();
  timer_.reset();
  memory_monitor_.reset();
  cpu_monitor_.reset();
  web_process_maintainer_.reset();
  lag_metric_report_.reset();
  // Stopped explicitly, since the reset only drops this service's reference.
  if (looper_monitor_) {
    looper_monitor_->Stop();
    looper_monitor_.reset();
  }
  disk_monitor_.reset();
  UnRegisterScreenLock();
}

// Alarms do not depend on the package type: custom_error_enabled_ gates only
// ReportCustomErrorToQuorvin. The text goes out twice, as the message and in the place of the call
// stack.
void PerformanceBizServiceImpl::ReportAlarm(const char* name,
                                            const char* text) {
  if (report_custom_error_func_)
    report_custom_error_func_("", text, name, text, "main");
}

// OnInit must have run: the memory and processor monitors and the lag report are used here
// unchecked.
void PerformanceBizServiceImpl::SetReportCustomErrorFunc(
    ReportCustomErrorFunc func) {
  if (report_custom_error_func_) {
    KLOG(1) << performance_biz_service_impl::kTag << "should be set only once";
    return;
  }
  report_custom_error_func_ = std::move(func);
  // This service owns the monitors and the timer, so a shared pointer in their callbacks would
  // form a cycle and keep it alive.
  std::weak_ptr<PerformanceBizServiceImpl> weak = weak_from_this();
  memory_monitor_->SetReportFunc([weak](const char* text) {
    if (auto self = weak.lock())
      self->ReportAlarm("OOM_nMB", text);
  });
  cpu_monitor_->SetReportFunc([weak](const char* text) {
    if (auto self = weak.lock())
      self->ReportAlarm("App_Cpu", text);
  });
  if (timer_)
    timer_->Stop();
  timer_ = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      [weak] {
        if (auto self = weak.lock())
          self->OnTimer();
      },
      FROM_HERE);
  timer_->Start(kTimerPeriodMs, /*repeat=*/true);
  // Comes before the lag report starts, so that the report begins with the configured period; the
  // first tick would bring it only ten seconds later.
  ReadRemoteSettings();
  lag_metric_report_->StartLagMetricReport();
  if (looper_monitor_)
    looper_monitor_->Run();
  if (disk_monitor_)
    disk_monitor_->CountDirSizeInfo();
}

void PerformanceBizServiceImpl::ReadRemoteSettings() {
  // Without the configuration service the earlier settings stay, and the next tick asks again.
  NetworkConfigService* config = QueryNetworkConfigService();
  if (config == nullptr)
    return;
  const int64_t limit_mb =
      config->GetInt64(performance_biz_service_impl::kWebProcessLimitKey, 0);
  if (memory_monitor_) {
    // The range is checked before the cast, which would otherwise wrap: 4294967297 would become a
    // limit of 1 MB. Out-of-range values give 0, which selects the built-in limit.
    memory_monitor_->SetWebProcessLimitMb(limit_mb > 0 && limit_mb <= UINT32_MAX
                                              ? static_cast<uint32_t>(limit_mb)
                                              : 0);
  }
  const int64_t interval_ms =
      config->GetInt64(performance_biz_service_impl::kLagReportIntervalKey, 0);
  if (lag_metric_report_) {
    lag_metric_report_->SetReportInterval(
        interval_ms > 0 ? static_cast<uint64_t>(interval_ms) : 0);
  }
}

void PerformanceBizServiceImpl::OnTimer() {
  CHECK_ON_LOOPER(checker_, "OnTimer");
  // The remote configuration may come after the start, or change: it takes
  // effect within a tick.
  ReadRemoteSettings();
  // At the ten-second period the count reaches 3 after 30 s, the list is asked for at 40 s and the
  // first samples are taken at 50 s. The count then stays at 4, so this warm-up runs once per
  // OnInit.
  if (timer_tick_count_ < 3) {
    ++timer_tick_count_;
    return;
  }
  if (timer_tick_count_ == 3) {
    KLOG(6) << performance_biz_service_impl::kTag
            << "web process maintainer work";
    web_process_maintainer_->UpdateWebProcessMetric();
    timer_tick_count_ = 4;
    return;
  }
  memory_monitor_->DoTask();
  cpu_monitor_->DoTask();
}

void PerformanceBizServiceImpl::NeedUpdateWebviewProcessList(const char* names,
                                                             uint32_t count) {
  CHECK_ON_LOOPER(checker_, "NeedUpdateWebviewProcessList");
  // The names and the count are handed on even when the process list below is refused during the
  // warm-up.
  if (memory_monitor_)
    memory_monitor_->SetWebviewInfo(names, count);
  // A count above 3 means OnTimer has already asked for the first list, so a change of web views
  // cannot bring that first walk forward.
  if (timer_tick_count_ > 3 && web_process_maintainer_) {
    web_process_maintainer_->UpdateWebProcessMetric();
  } else {
    KLOG(6) << performance_biz_service_impl::kTag
            << "web process maintainer refuse to update list";
  }
}

bool PerformanceBizServiceImpl::ReportCustomErrorToQuorvin(
    const char* leading,
    const char* message,
    const char* name,
    const char* call_stack,
    const char* thread_name) {
  CHECK_ON_LOOPER(checker_, "ReportCustomErrorToQuorvin");
  // The package type is checked first, so a build that is not release-like gets false without the
  // error log below, whether or not a function is installed.
  if (!custom_error_enabled_)
    return false;
  if (report_custom_error_func_) {
    report_custom_error_func_(leading, message, name, call_stack, thread_name);
    return true;
  }
  KLOG(1) << performance_biz_service_impl::kTag
          << "report_custom_error_func_ is nullptr";
  return false;
}

void PerformanceBizServiceImpl::ReportPagePerformance(
    const char* msg_type,
    const char* value,
    const char* /*window_label*/) {
  CHECK_ON_LOOPER(checker_, "ReportPagePerformance");
  if (!lag_metric_report_)
    return;
  // Null texts become empty ones, so UpdateLagInfo is not given a null pointer.
  lag_metric_report_->UpdateLagInfo(msg_type ? msg_type : "",
                                    value ? value : "");
}

void PerformanceBizServiceImpl::RegisterScreenLock() {
  KLOG(6) << "RegisterScreenLock";
  util::system::SystemMessageWindow* window =
      util::system::GetSystemMessageWindow();
  if (!window)
    return;
  // Needs a shared owner to exist already: called from the constructor, weak_from_this would give
  // an empty pointer and the lock notices would be dropped.
  std::weak_ptr<PerformanceBizServiceImpl> weak = weak_from_this();
  window->AddObserver(this, util::system::kScreenLocked,
                      [weak](uint64_t, int64_t) {
                        KLOG(6) << "window sys locked.";
                        if (auto self = weak.lock())
                          self->OnPause();
                      });
  window->AddObserver(this, util::system::kScreenUnlocked,
                      [weak](uint64_t, int64_t) {
                        KLOG(6) << "window sys unlocked.";
                        if (auto self = weak.lock())
                          self->OnResume(0);
                      });
}

void PerformanceBizServiceImpl::UnRegisterScreenLock() {
  KLOG(6) << "UnRegisterScreenLock";
  util::system::SystemMessageWindow* window =
      util::system::GetSystemMessageWindow();
  if (!window)
    return;
  // The observer and message pairs must match those given to AddObserver in RegisterScreenLock.
  window->RemoveObserver(this, util::system::kScreenLocked);
  window->RemoveObserver(this, util::system::kScreenUnlocked);
}

// Touches no field, because the caller may be on another thread; the count and the watchdog change
// in PauseOnMain.
void PerformanceBizServiceImpl::OnPause() {
  base::threading::PostToMainLooper(FROM_HERE, weak_from_this(),
                                    &PerformanceBizServiceImpl::PauseOnMain);
}

void PerformanceBizServiceImpl::OnResume(uint64_t /*frozen_ms*/) {
  base::threading::PostToMainLooper(FROM_HERE, weak_from_this(),
                                    &PerformanceBizServiceImpl::ResumeOnMain);
}

void PerformanceBizServiceImpl::PauseOnMain() {
  CHECK_ON_LOOPER(checker_, "PauseOnMain");
  KLOG(6) << performance_biz_service_impl::kTag << "app paused.";
  ++pauses_;
  // looper_monitor_ only tells whether the service is still set up. A pause that was posted before
  // OnUnInit and runs after it is counted but leaves the watchdog alone.
  if (looper_monitor_)
    PauseLooperWatchdog();
}

void PerformanceBizServiceImpl::ResumeOnMain() {
  CHECK_ON_LOOPER(checker_, "ResumeOnMain");
  KLOG(6) << performance_biz_service_impl::kTag << "app resumed.";
  ++resumes_;
  if (looper_monitor_)
    ResumeLooperWatchdog();
}

}  // namespace kevda
