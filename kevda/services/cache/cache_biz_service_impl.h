// The implementation of the cache clean-up service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "base/threading/looper_checker.h"
#include "kevda/services/cache/cache_biz_service.h"

namespace kevda {

// How long a clean-up waits for its tasks before the missing ones count as
// failed: a task that never reports must not keep the service busy for ever.
inline constexpr uint64_t kCleanCacheTimeoutMs = 60000;

// Main looper only, apart from the reports: the cache model calls ClearCache
// there and the time-out runs there; both check it. A clean-up task may
// report its end from its own thread (FinishCleanTask or its run's done
// callback): the report is moved to the main looper, where it is checked
// again.
class CacheBizServiceImpl
    : public CacheBizService,
      public std::enable_shared_from_this<CacheBizServiceImpl> {
 public:
  CacheBizServiceImpl() = default;

  void OnInit() override;
  void OnUnInit() override;
  void FinishCleanTask(CleanCacheTaskType type, bool result) override;
  void ClearCache(ClearCacheCallback callback) override;

 private:
  friend class CacheBizServiceTestPeer;
  // `run`: the run the report belongs to; none for a report that names none.
  void Report(CleanCacheTaskType type,
              std::optional<uint64_t> run,
              bool result);
  void FinishOnMain(CleanCacheTaskType type,
                    std::optional<uint64_t> run,
                    bool result);
  void OnTimeout(uint64_t run);
  void Answer();

  std::set<CleanCacheTaskType> running_tasks_;
  ClearCacheCallback finish_callback_;
  // The tasks the current run gave up at its time-out. A late report that
  // names no run is dropped while its type is here; the next run forgets
  // them, because a task that never reported would otherwise have that run's
  // real report taken for its late one. Reports bound to a run need no
  // list: their run number tells.
  std::set<CleanCacheTaskType> abandoned_tasks_;
  int32_t failed_tasks_ = 0;
  // From ClearCache until its answer: a stray report while idle must not
  // answer the last caller a second time.
  bool answer_pending_ = false;
  uint64_t run_ = 0;
  uint64_t timeout_ms_ = kCleanCacheTimeoutMs;
  const base::threading::LooperChecker checker_{"CacheBizService"};
};

}  // namespace kevda
