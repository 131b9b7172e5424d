// One-shot position of the computer for the pages, answered through a plain C
// callback on the main looper.
//
// `Location` is the platform-independent half: the callback, the request
// time-out and the done flag. A platform half derives from it, runs each
// request on the worker looper and reports through Complete. When location
// access is not allowed the platform half watches the location status; once
// it becomes ready it starts a request of its own (callback type 2). That
// watch is kept once at most, and ends with the request: at its final answer
// or at the time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace base::threading {
class Looper;
}  // namespace base::threading

// access: 0 unspecified (also when asking for access failed), 1 allowed,
// 2 denied (also the time-out answer). Coordinates in degrees, both 0.0 when
// there is no position. callback_type: 1 the answer to GetLocation's request,
// 2 the answer to a request started on a status change, and the time-out.
using LocationCallback = void (*)(uint64_t access,
                                  double latitude,
                                  double longitude,
                                  uint64_t callback_type);

// Starts one request and returns at once. A null callback is allowed: the
// answers are then dropped.
extern "C" __attribute__((visibility("default"))) void GetLocation(
    LocationCallback callback);

class Location : public std::enable_shared_from_this<Location> {
 public:
  enum Access : uint64_t { kUnspecified = 0, kAllowed = 1, kDenied = 2 };
  enum CallbackType : int { kRequested = 1, kSelfStarted = 2 };

  struct Options {
    // Null: the process-wide loopers at the time of each post.
    std::shared_ptr<base::threading::Looper> main_looper;
    std::shared_ptr<base::threading::Looper> worker_looper;
    // A request without a final answer by then is answered with the
    // time-out's values.
    uint64_t timeout_ms = 60000;
  };

  // The process-wide instance, made on first use and released with the base
  // library's singleton scope.
  static Location* GetInstance();

  virtual ~Location();
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

  // Starts one request: resets the done flag, replaces the callback and
  // restarts the time-out.
  void GetGeolocation(LocationCallback callback, int callback_type);

 protected:
  explicit Location(Options options);

  // Runs one request on the worker looper; it ends in Complete.
  virtual void HandleGetGeolocation(int callback_type) = 0;
  virtual void SubscribeStatusChanged() = 0;
  virtual void UnsubscribeStatusChanged() = 0;

  // The outcome of one request, from any thread. `final`: a position was
  // obtained or asking for it failed; otherwise access was not allowed and
  // the status watch is kept (once). The answer goes to the callback of the
  // moment, on the main looper.
  void Complete(int callback_type,
                uint64_t access,
                double latitude,
                double longitude,
                bool final);

  void ProcessTaskTimeOut();
  void CancelTimeOutTask();
  bool HasPendingTimeOut();
  // Ends the status watch, if there is one.
  void EndStatusWatch();
  bool IsStatusWatched();

  std::shared_ptr<base::threading::Looper> MainLooper() const;
  std::shared_ptr<base::threading::Looper> WorkerLooper() const;
  const Options& options() const { return options_; }

 private:
  void OnTimeOut(uint64_t generation);
  void KeepStatusWatch();

  const Options options_;
  std::atomic<bool> done_{false};

  std::mutex mutex_;  // guards the three fields below
  LocationCallback callback_ = nullptr;
  uint64_t timeout_task_id_ = 0;
  // Tells a time-out task that a newer request replaced it.
  uint64_t timeout_generation_ = 0;

  std::mutex status_mutex_;  // guards the watch and its (un)subscription
  bool status_watched_ = false;
};
