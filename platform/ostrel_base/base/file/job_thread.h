// Where a file job (reader, zipper, finder, ...) does its blocking work and
// calls its user back: the process-wide file looper. Internal to base/file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/callback.h"

namespace base::file::internal {

// Carries one job's tasks to the file looper, in order, and lets the job end
// them: after Close no task of the job starts, and Close waits for one that
// is running, except on the file looper itself, where none of the job's
// tasks can be running unless Close was called from inside it (a job
// destroyed from its own callback). Tasks must therefore touch nothing of
// their job after a callback returns unless they hold it by shared pointer.
class JobRunner {
 public:
  JobRunner();
  ~JobRunner();  // Close()
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Queues `task`. False, with the task dropped, after Close or when there is
  // no file looper.
  bool Post(OnceClosure task);
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A job that runs once: Start runs `work` on the file looper and hands its
// answer to the callback, unless the job was stopped or destroyed first. The
// callback may destroy the job. `Job` is the public interface; the final
// class maps its Start and Stop onto StartJob and StopJob.
template <typename Job, typename Request, typename Response>
class OneShotJob : public Job {
 public:
  using Callback = std::function<void(Job*, const Response*)>;
  using Work = Response (*)(const Request&, const std::atomic<bool>* cancel);

  OneShotJob(std::unique_ptr<Request> request, Callback callback, Work work)
      : core_(std::make_shared<Core>()) {
    core_->owner = this;
    core_->request = std::move(request);
    core_->callback = std::move(callback);
    core_->work = work;
  }
  ~OneShotJob() override {
    core_->stopped = true;
    runner_.Close();
  }

 protected:
  // False when started before or when there is no file looper.
  bool StartJob() {
    if (started_.exchange(true))
      return false;
    const bool posted = runner_.Post([core = core_] {
      if (core->stopped)
        return;
      const Response response = core->work(*core->request, &core->stopped);
      if (core->stopped || !core->callback)
        return;
      core->callback(core->owner, &response);
    });
    if (!posted)
      started_ = false;
    return posted;
  }

  // With `wait`, also waits until the work has let go of its files (unless
  // called from the callback).
  void StopJob(bool wait) {
    core_->stopped = true;
    if (wait)
      runner_.Close();
  }

 private:
  struct Core {
    Job* owner = nullptr;
    std::unique_ptr<Request> request;
    Callback callback;
    Work work = nullptr;
    std::atomic<bool> stopped{false};
  };

  std::shared_ptr<Core> core_;
  std::atomic<bool> started_{false};
  JobRunner runner_;
};

}  // namespace base::file::internal
