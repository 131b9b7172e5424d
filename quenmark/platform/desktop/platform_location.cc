#include "quenmark/platform/desktop/platform_location.h"

#include <cmath>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "quenmark/platform/desktop/location_impl_linux.h"

using base::threading::Looper;
using base::threading::LooperThread;

namespace {

base::ScopeSingletonContext g_location_cell;

void ReleaseLocation(void* cell) {
  auto* context = static_cast<base::ScopeSingletonContext*>(cell);
  while (context->flag.exchange(1) != 0) {
  }
  auto* instance = static_cast<std::shared_ptr<Location>*>(context->instance);
  context->instance = nullptr;
  context->flag.store(0);
  delete instance;
}

// Positions are personal data: the log gets them to about ten kilometres.
double Coarse(double degrees) {
  return std::round(degrees * 10.0) / 10.0;
}

}  // namespace

Location* Location::GetInstance() {
  auto* context = &g_location_cell;
  while (context->flag.exchange(1) != 0) {
  }
  if (context->instance == nullptr) {
    auto* holder = new std::shared_ptr<Location>(
        std::make_shared<LocationImpl>(Options{}, LocationImpl::BusOptions{}));
    context->instance = holder;
    base::RegisterScopeSingleton(static_cast<void*>(context), &ReleaseLocation);
  }
  auto* holder = static_cast<std::shared_ptr<Location>*>(context->instance);
  context->flag.store(0);
  return holder->get();
}

Location::Location(Options options) : options_(std::move(options)) {}

Location::~Location() {
  CancelTimeOutTask();
}

std::shared_ptr<Looper> Location::MainLooper() const {
  return options_.main_looper ? options_.main_looper
                              : LooperThread::MainLooper();
}

std::shared_ptr<Looper> Location::WorkerLooper() const {
  return options_.worker_looper ? options_.worker_looper
                                : LooperThread::WorkerLooper();
}

void Location::GetGeolocation(LocationCallback callback, int callback_type) {
  KLOG(6) << "start to get location";
  done_.exchange(false);
  ProcessTaskTimeOut();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
  }
  HandleGetGeolocation(callback_type);
}

void Location::ProcessTaskTimeOut() {
  CancelTimeOutTask();
  auto looper = MainLooper();
  if (!looper) {
    KLOG(3) << "location: no main looper for the time-out";
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t generation = ++timeout_generation_;
  std::weak_ptr<Location> weak = weak_from_this();
  timeout_task_id_ = looper->PostTask(
      FROM_HERE,
      [weak, generation] {
        if (auto self = weak.lock())
          self->OnTimeOut(generation);
      },
      options_.timeout_ms);
}

void Location::CancelTimeOutTask() {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = timeout_task_id_;
    timeout_task_id_ = 0;
    ++timeout_generation_;
  }
  if (id != 0) {
    if (auto looper = MainLooper())
      looper->CancelTask(id);
  }
}

bool Location::HasPendingTimeOut() {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeout_task_id_ != 0;
}

void Location::OnTimeOut(uint64_t generation) {
  LocationCallback callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A newer request has its own time-out; this one is stale.
    if (generation != timeout_generation_)
      return;
    timeout_task_id_ = 0;
    callback = callback_;
  }
  if (done_.load())
    return;
  KLOG(6) << "time out send res";
  EndStatusWatch();
  done_.store(true);
  if (callback != nullptr) {
    callback(kDenied, 0.0, 0.0, kSelfStarted);
  }
}

void Location::KeepStatusWatch() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (status_watched_)
    return;
  status_watched_ = true;
  SubscribeStatusChanged();
}

void Location::EndStatusWatch() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (!status_watched_)
    return;
  status_watched_ = false;
  UnsubscribeStatusChanged();
}

bool Location::IsStatusWatched() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_watched_;
}

void Location::Complete(int callback_type,
                        uint64_t access,
                        double latitude,
                        double longitude,
                        bool final) {
  if (final) {
    done_.store(true);
    EndStatusWatch();
  } else {
    KeepStatusWatch();
  }
  KLOG(6) << "Latitude: " << Coarse(latitude);
  KLOG(6) << "Longitude: " << Coarse(longitude);
  auto looper = MainLooper();
  if (!looper) {
    KLOG(3) << "location: no main looper for the answer";
    return;
  }
  std::weak_ptr<Location> weak = weak_from_this();
  looper->PostTask(FROM_HERE,
                   [weak, access, latitude, longitude, callback_type] {
                     auto self = weak.lock();
                     if (!self)
                       return;
                     LocationCallback callback = nullptr;
                     {
                       std::lock_guard<std::mutex> lock(self->mutex_);
                       callback = self->callback_;
                     }
                     if (callback != nullptr) {
                       callback(access, latitude, longitude,
                                static_cast<uint64_t>(callback_type));
                     }
                   });
}

extern "C" void GetLocation(LocationCallback callback) {
  Location::GetInstance()->GetGeolocation(callback, Location::kRequested);
}
