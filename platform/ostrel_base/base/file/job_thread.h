// The thread on which one file job (reader, zipper, finder, ...) does its
// blocking work and calls its user back. Internal to base/file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace base::file::internal {

// Runs posted tasks in order on a thread of its own, started by the first
// Post. A job may be destroyed from inside its own callback, i.e. on this
// thread: Close then lets the thread finish the running task and end by
// itself instead of waiting for it. Tasks must therefore touch nothing of
// their job after a callback returns unless they hold it by shared pointer.
class JobThread {
 public:
  JobThread();
  ~JobThread();  // Close()
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Queues `task`; ignored after Close.
  void Post(std::function<void()> task);
  // Drops the queued tasks and ends the thread: waits for it to finish its
  // running task, unless called on it.
  void Close();

 private:
  struct State;
  static void RunTasks(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A job that runs once: Start runs `work` on the job's thread and hands its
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
    thread_.Close();
  }

 protected:
  bool StartJob() {
    if (started_.exchange(true)) return false;
    thread_.Post([core = core_] {
      if (core->stopped) return;
      const Response response = core->work(*core->request, &core->stopped);
      if (core->stopped || !core->callback) return;
      core->callback(core->owner, &response);
    });
    return true;
  }

  // With `wait`, also waits until the work has let go of its files (unless
  // called from the callback).
  void StopJob(bool wait) {
    core_->stopped = true;
    if (wait) thread_.Close();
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
  JobThread thread_;
};

}  // namespace base::file::internal
