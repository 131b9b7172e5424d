/*
 * Runs one clean-up at a time over the process-wide task table. ClearCache notes the registered
 * types in running_tasks_, posts a time-out and starts the tasks; their reports pass through
 * Report to FinishOnMain, which takes each type out of the set. Whichever empties the set, the
 * last report or OnTimeout, leads to Answer. The run number tells reports and time-outs of earlier
 * runs from the current one's.
 */
#include "kevda/services/cache/cache_biz_service_impl.h"

#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

using base::threading::LooperThread;

std::unordered_map<CleanCacheTaskType, CleanCacheTask>& GetCleanCacheTasks() {
  // Made on the first call and never deleted, so registrations at library load find it and it
  // outlives static destruction.
  static auto* tasks =
      new std::unordered_map<CleanCacheTaskType, CleanCacheTask>();
  return *tasks;
}

void AddCleanCacheTask(CleanCacheTaskType type, CleanCacheTask&& task) {
  KLOG(6) << "add clean task, id:" << static_cast<int32_t>(type);
  GetCleanCacheTasks().emplace(type, std::move(task));
}

void AddCleanCacheTask(CleanCacheTaskType type, std::function<void()>&& task) {
  // The wrapper ignores its done callback, so the wrapped task has to report through
  // FinishCleanTask.
  AddCleanCacheTask(
      type, CleanCacheTask([task = std::move(task)](const CleanTaskDone&) {
        if (task)
          task();
      }));
}

void RegisterCacheServices() {
  RegisterService<CacheBizService, CacheBizServiceImpl>();
}

void CacheBizServiceImpl::OnInit() {
  KLOG(6) << "clean cache init";
}

void CacheBizServiceImpl::OnUnInit() {
  KLOG(6) << "clean cache uninit";
}

void CacheBizServiceImpl::ClearCache(ClearCacheCallback callback) {
  CHECK_ON_LOOPER(checker_, "ClearCache");
  if (!running_tasks_.empty()) {
    KLOG(6) << "busy clean cache, task count:" << running_tasks_.size();
    if (callback)
      callback(false, -1);
    return;
  }
  auto& tasks = GetCleanCacheTasks();
  // Raised before the time-out and the tasks capture it, so both carry this run's number.
  ++run_;
  failed_tasks_ = 0;
  answer_pending_ = true;
  abandoned_tasks_.clear();
  if (tasks.empty()) {
    finish_callback_ = std::move(callback);
    // With running_tasks_ empty, this report answers (true, 0) at once; the type passed only shows
    // up in the log.
    FinishCleanTask(CleanCacheTaskType::kFavoriteDBCache, true);
    return;
  }
  // All types go in before any task starts; otherwise a first task reporting at once would empty
  // the set and end the run early.
  for (const auto& [type, task] : tasks)
    running_tasks_.insert(type);
  finish_callback_ = std::move(callback);
  if (auto main = LooperThread::MainLooper()) {
    main->PostTask(
        FROM_HERE,
        [weak = weak_from_this(), run = run_] {
          if (auto self = weak.lock())
            self->OnTimeout(run);
        },
        timeout_ms_);
  }
  // A task may report before it returns, so the set is not iterated itself.
  const std::set<CleanCacheTaskType> to_run = running_tasks_;
  for (CleanCacheTaskType type : to_run) {
    auto found = tasks.find(type);
    if (found == tasks.end() || !found->second)
      continue;
    found->second([weak = weak_from_this(), type, run = run_](bool result) {
      if (auto self = weak.lock())
        self->Report(type, run, result);
    });
  }
}

void CacheBizServiceImpl::FinishCleanTask(CleanCacheTaskType type,
                                          bool result) {
  Report(type, std::nullopt, result);
}

void CacheBizServiceImpl::Report(CleanCacheTaskType type,
                                 std::optional<uint64_t> run,
                                 bool result) {
  auto main = LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    // The state lives on the main looper; a database reporting from its own
    // thread is moved there.
    main->PostTask(FROM_HERE, [weak = weak_from_this(), type, run, result] {
      if (auto self = weak.lock())
        self->FinishOnMain(type, run, result);
    });
    return;
  }
  FinishOnMain(type, run, result);
}

void CacheBizServiceImpl::FinishOnMain(CleanCacheTaskType type,
                                       std::optional<uint64_t> run,
                                       bool result) {
  CHECK_ON_LOOPER(checker_, "FinishOnMain");
  KLOG(6) << "finish clean task, id:" << static_cast<int32_t>(type)
          << ", result:" << (result ? 1 : 0);
  if (run ? *run != run_ : abandoned_tasks_.count(type) != 0) {
    // The late end of a task whose run was already answered.
    KLOG(4) << "late end of an abandoned clean task, id:"
            << static_cast<int32_t>(type);
    if (!run)
      abandoned_tasks_.erase(type);
    return;
  }
  // A second report of the same type erases nothing, so a failure is counted once.
  const bool was_running = running_tasks_.erase(type) > 0;
  if (was_running && !result)
    ++failed_tasks_;
  if (running_tasks_.empty() && answer_pending_)
    Answer();
}

void CacheBizServiceImpl::OnTimeout(uint64_t run) {
  CHECK_ON_LOOPER(checker_, "OnTimeout");
  // Time-outs are not withdrawn when a run ends: the one of run 1 that fires during run 2 stops
  // here.
  if (run != run_ || running_tasks_.empty())
    return;
  KLOG(3) << "clean cache timed out, missing task count:"
          << running_tasks_.size();
  // Missing tasks add to reported failures: with one failed and two missing, the answer is (false,
  // 3).
  failed_tasks_ += static_cast<int32_t>(running_tasks_.size());
  abandoned_tasks_.insert(running_tasks_.begin(), running_tasks_.end());
  running_tasks_.clear();
  Answer();
}

void CacheBizServiceImpl::Answer() {
  KLOG(6) << "all clean task finished";
  // Cleared before the callback, so a stray report made from inside it cannot answer again.
  answer_pending_ = false;
  if (!finish_callback_)
    return;
  // The callback stays stored; it is called once per run because a run ends
  // only once.
  if (failed_tasks_ > 0)
    finish_callback_(false, failed_tasks_);
  else
    finish_callback_(true, 0);
}

}  // namespace kevda
