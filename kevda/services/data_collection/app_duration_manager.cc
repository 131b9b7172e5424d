#include "kevda/services/data_collection/app_duration_manager.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/util/report_util.h"
#include "util/time/time_util.h"

#define DC_LOG(level) KLOG(level) << "[data_collection] "

namespace kevda {

AppDurationManager::AppDurationManager()
    : self_(std::make_shared<AppDurationManager*>(this)) {
  DC_LOG(6) << "AppDurationManager alloc " << static_cast<const void*>(this);
}

AppDurationManager::~AppDurationManager() {
  DC_LOG(6) << "AppDurationManager dealloc " << static_cast<const void*>(this);
  if (report_timer_)
    report_timer_->Stop();
  report_timer_.reset();
}

uint64_t AppDurationManager::TickClockMs() {
  return static_cast<uint64_t>(util::time::GetTickTimestampMsec());
}

uint64_t AppDurationManager::NowMs() const {
  return now_ms_();
}

void AppDurationManager::Start() {
  Stop();
  DC_LOG(6) << "AppDurationManager start";
  is_started_ = true;
  // The timer starts with one delay: a one-shot for the first run, then a
  // repeating one of the period from inside that run.
  std::weak_ptr<AppDurationManager*> weak = self_;
  if (report_timer_)
    report_timer_->Stop();
  report_timer_ = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      [weak] {
        if (std::shared_ptr<AppDurationManager*> self = weak.lock())
          (*self)->OnReportTimerFirePeriodically();
      },
      FROM_HERE);
  repeating_ = false;
  report_timer_->Start(first_run_ms_, false);
}

void AppDurationManager::OnReportTimerFirePeriodically() {
  if (!is_started_)
    return;
  if (!repeating_) {
    // Start over on the same timer: Start on a timer arms it anew.
    repeating_ = true;
    report_timer_->Start(period_ms_, true);
  }
  DC_LOG(6) << "period timer fired. is_working_ -> "
            << (is_working_ ? "1" : "0") << ", begin_time: " << begin_time_;
  bool chunk_due = false;
  if (is_working_) {
    ++seq_;
    chunk_due = true;
  } else {
    is_working_ = true;
    unique_id_ = uid_ + "_" +
                 std::to_string(static_cast<uint64_t>(
                     util::time::GetTickTimestampNanoseconds()));
  }
  begin_time_ = NowMs();
  DC_LOG(6) << "begin_time_: " << begin_time_
            << ", unique_id: " << MaskIdentifyingValue(unique_id_);
  if (chunk_due)
    ReportFixDuration();
}

void AppDurationManager::ReportFixDuration() {
  DC_LOG(6) << "AppDurationManager report fix time : " << period_ms_;
  ReportDuration(unique_id_, seq_, period_ms_, false);
}

void AppDurationManager::Stop() {
  if (!is_started_)
    return;
  DC_LOG(6) << "AppDurationManager stop";
  if (is_working_) {
    ++seq_;
    ReportEndDuration();
  }
  if (report_timer_) {
    report_timer_->Stop();
    report_timer_.reset();
  }
  begin_time_ = 0;
  is_started_ = false;
  is_working_ = false;
  seq_ = 0;
  unique_id_.clear();
}

void AppDurationManager::ReportEndDuration() {
  const uint64_t now = NowMs();
  const uint64_t duration =
      begin_time_ != 0 && begin_time_ < now ? now - begin_time_ : 0;
  DC_LOG(6) << "AppDurationManager report end time : " << duration;
  ReportDuration(unique_id_, seq_, duration, true);
}

void AppDurationManager::ReportDuration(const std::string& unique_id,
                                        uint64_t seq,
                                        uint64_t duration,
                                        bool is_end) {
  if (duration < kAppDurationMinReportMs) {
    DC_LOG(6) << "duraion [" << duration << "] is less than "
              << kAppDurationMinReportMs << " ms, ignore.";
    return;
  }
  if (duration > period_ms_) {
    DC_LOG(6) << "duraion [" << duration << "] is more than " << period_ms_
              << " ms, fix.";
    duration = period_ms_;
  }
  utils::ReportParams params;
  params["MV58"] = std::to_string(duration);
  params["MV59"] = "0";
  params["MV60"] = unique_id;
  params["MV70"] = std::to_string(seq);
  params["MV71"] = is_end ? "end" : "timekeeping";
  DC_LOG(6) << "ReportDuration duration [" << duration << "] ms, unique_id_["
            << MaskIdentifyingValue(unique_id) << "] seq[" << seq
            << "] is_end [" << (is_end ? "1" : "0") << "]";
  utils::ReportBusinessEvent("AppOut", std::move(params));
}

void AppDurationManager::SetUid(const std::string& uid) {
  uid_ = uid;
  DC_LOG(6) << "set uid -> " << MaskIdentifyingValue(uid);
}

}  // namespace kevda
