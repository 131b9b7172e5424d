// The device's position for the location service: `Location` holds the
// callbacks and the time-out, `LocationImpl` asks the location service of
// the system (GeoClue2) once per request on the worker looper. Positions are
// handed on as GCJ-02; every answer arrives on the main looper, one per
// request: the position, or (0, 0) when none came in time or asking failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "kevda/platform/desktop/geoclue/geoclue_client.h"

namespace base::threading {
class Looper;
}  // namespace base::threading

namespace kevda {

namespace desktop {
class BusLink;
}  // namespace desktop

class Location : public std::enable_shared_from_this<Location> {
 public:
  using PositionCallback =
      std::function<void(double latitude, double longitude)>;
  // 0 unspecified (also when asking failed), 1 allowed, 2 denied.
  using AccessCallback = std::function<void(int32_t status)>;

  struct Options {
    // Null: the process-wide loopers at the time of each post.
    std::shared_ptr<base::threading::Looper> main_looper;
    std::shared_ptr<base::threading::Looper> worker_looper;
    uint64_t timeout_ms = 60000;
  };

  // The process-wide object, made on first use and released with the base
  // library's singleton scope.
  static Location* GetInstance();

  virtual ~Location();
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

  // Starts one request; the callback replaces the previous one.
  void GetGeolocation(PositionCallback callback, int32_t source);
  void QueryLocationAccess(AccessCallback callback);

 protected:
  friend class LocationTestPeer;
  explicit Location(Options options);

  virtual void HandleGetGeolocation(int32_t source) = 0;
  virtual void SubscribeStatusChanged() = 0;
  virtual void UnsubscribeStatusChanged() = 0;
  virtual void HandleQueryLocationAccess() = 0;

  void ProcessTaskTimeOut();
  // On the main looper.
  void AnswerPosition(double latitude, double longitude);
  void AnswerAccess(int32_t status);
  void CancelTimeOut();

  std::shared_ptr<base::threading::Looper> MainLooper() const;
  std::shared_ptr<base::threading::Looper> WorkerLooper() const;
  const Options& options() const { return options_; }

  // 1 when no position request waits for an answer.
  std::atomic<int32_t> answered_{1};

 private:
  void OnTimeOut(uint64_t generation);

  const Options options_;
  std::mutex mutex_;
  PositionCallback position_callback_;
  AccessCallback access_callback_;
  uint64_t timeout_task_id_ = 0;
  uint64_t timeout_generation_ = 0;
};

class LocationImpl : public Location {
 public:
  LocationImpl(Options options, desktop::GeoClueOptions geoclue);
  ~LocationImpl() override;

 protected:
  friend class LocationTestPeer;
  void HandleGetGeolocation(int32_t source) override;
  void SubscribeStatusChanged() override;
  void UnsubscribeStatusChanged() override;
  void HandleQueryLocationAccess() override;

 private:
  void OnStatusChanged(bool ready);

  const desktop::GeoClueOptions geoclue_;
  std::mutex status_mutex_;
  std::unique_ptr<desktop::BusLink> status_link_;
};

}  // namespace kevda
