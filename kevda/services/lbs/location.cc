/*
 * Answers position and permission questions by asking GeoClue on the worker looper and posting the
 * result to the main looper. A position request also arms a time-out that answers (0, 0); a
 * refusal leaves the request open and watches for the service to become ready, which asks again.
 * The base class guards callbacks and the time-out with mutex_, while LocationImpl guards the
 * watch with status_mutex_. Posted tasks hold weak pointers, so they do nothing once the object is
 * gone.
 */
#include "kevda/services/lbs/location.h"

#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/platform/desktop/geoclue/bus_link.h"
#include "kevda/services/lbs/wgs_to_gcj.h"

namespace kevda {

using base::threading::LooperThread;

Location::Location(Options options) : options_(std::move(options)) {}
Location::~Location() = default;

// Can be null when neither the options nor the process supplies a looper, so callers test the
// result before posting.
std::shared_ptr<base::threading::Looper> Location::MainLooper() const {
  return options_.main_looper ? options_.main_looper
                              : LooperThread::MainLooper();
}

std::shared_ptr<base::threading::Looper> Location::WorkerLooper() const {
  return options_.worker_looper ? options_.worker_looper
                                : LooperThread::WorkerLooper();
}

// answered_ is cleared before the timer is armed, as a time-out that finds 1 stays silent. The
// callback is stored before the worker is asked, so that a quick answer finds it.
void Location::GetGeolocation(PositionCallback callback, int32_t source) {
  KLOG(6) << "start to get location";
  answered_.exchange(0);
  ProcessTaskTimeOut();
  {
    std::lock_guard lock(mutex_);
    position_callback_ = std::move(callback);
  }
  HandleGetGeolocation(source);
}

void Location::QueryLocationAccess(AccessCallback callback) {
  KLOG(6) << "start query location access";
  {
    std::lock_guard lock(mutex_);
    access_callback_ = std::move(callback);
  }
  HandleQueryLocationAccess();
}

void Location::ProcessTaskTimeOut() {
  auto main = MainLooper();
  if (!main)
    return;
  // Held across PostTask so that the id is stored before OnTimeOut, which needs the same mutex,
  // can clear it. CancelTask runs under it too and so must not wait for a running time-out.
  std::lock_guard lock(mutex_);
  if (timeout_task_id_ != 0)
    main->CancelTask(timeout_task_id_);
  // Tells a replaced timer from the current one. If the first request gets 1 and the second 2, a
  // late first task sees 1 against 2 and returns.
  const uint64_t generation = ++timeout_generation_;
  std::weak_ptr<Location> weak = weak_from_this();
  timeout_task_id_ = main->PostTask(
      FROM_HERE,
      [weak, generation] {
        if (auto self = weak.lock())
          self->OnTimeOut(generation);
      },
      options_.timeout_ms);
}

void Location::CancelTimeOut() {
  std::lock_guard lock(mutex_);
  if (timeout_task_id_ != 0) {
    if (auto main = MainLooper())
      main->CancelTask(timeout_task_id_);
  }
  timeout_task_id_ = 0;
  // Cancelling may come too late for a task that has already left the queue; the new number makes
  // it return at its check.
  ++timeout_generation_;
}

void Location::OnTimeOut(uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != timeout_generation_)
      return;
    timeout_task_id_ = 0;
  }
  if (answered_.load() == 0) {
    KLOG(6) << "time out send res";
    // Ends the watch before answering, or a later ready signal would ask again for a request that
    // is already closed. mutex_ has been released by now because AnswerPosition locks it again.
    UnsubscribeStatusChanged();
    answered_.exchange(1);
    AnswerPosition(0.0, 0.0);
  }
}

void Location::AnswerPosition(double latitude, double longitude) {
  PositionCallback callback;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the callback may itself start a new request,
    // which takes mutex_.
    callback = position_callback_;
  }
  if (callback)
    callback(latitude, longitude);
}

void Location::AnswerAccess(int32_t status) {
  AccessCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = access_callback_;
  }
  if (callback)
    callback(status);
}

namespace {
std::atomic<bool> g_instance_spin{false};
Location* g_instance = nullptr;
// The object must be owned by a shared_ptr: without one weak_from_this() is empty and the posted
// tasks would all return at once.
std::shared_ptr<Location>* g_instance_holder = nullptr;

// Drops the holder's reference; a worker task that has locked its weak pointer keeps the object
// until it ends. With g_instance null again, a later GetInstance builds a new object.
void ReleaseInstance() {
  delete g_instance_holder;
  g_instance_holder = nullptr;
  g_instance = nullptr;
}
}  // namespace

Location* Location::GetInstance() {
  // The acquire here pairs with the release below, so a thread that gets the flag also sees the
  // pointer and the object built by the thread before it.
  while (g_instance_spin.exchange(true, std::memory_order_acquire)) {
  }
  if (!g_instance) {
    g_instance_holder = new std::shared_ptr<Location>(
        std::make_shared<LocationImpl>(Options{}, desktop::GeoClueOptions{}));
    g_instance = g_instance_holder->get();
    base::RegisterScopeSingleton(
        &g_instance, +[](Location**) { ReleaseInstance(); });
  }
  Location* instance = g_instance;
  g_instance_spin.store(false, std::memory_order_release);
  return instance;
}

LocationImpl::LocationImpl(Options options, desktop::GeoClueOptions geoclue)
    : Location(std::move(options)), geoclue_(std::move(geoclue)) {}

LocationImpl::~LocationImpl() {
  std::lock_guard lock(status_mutex_);
  status_link_.reset();
}

// Also called for a repeated question after a ready signal, so it leaves the callback and the
// timer alone. Without a worker it just logs, and a time-out armed earlier gives the answer.
void LocationImpl::HandleGetGeolocation(int32_t source) {
  auto worker = WorkerLooper();
  if (!worker) {
    KLOG(3) << "location: no worker looper";
    return;
  }
  std::weak_ptr<Location> weak = weak_from_this();
  worker->PostTask(FROM_HERE, [weak, source] {
    auto self = std::static_pointer_cast<LocationImpl>(weak.lock());
    if (!self)
      return;
    (void)source;  // only tells where the request came from
    desktop::GeoClueFix fix = desktop::RequestGeoCluePosition(
        self->geoclue_, self->options().timeout_ms);
    // Covers an unspecified access as well as a denial, so a question that failed is retried on a
    // ready signal too.
    if (fix.access != desktop::GeoClueFix::kAllowed) {
      KLOG(6) << "Location permission denied " << fix.access;
      // The time-out answers unless the status turns ready in time.
      self->SubscribeStatusChanged();
      return;
    }
    KLOG(6) << "DesiredAccuracyInMeters: " << 10;
    // Stays (0, 0) when access is allowed but no position came, the same values the time-out
    // gives.
    double latitude = 0.0;
    double longitude = 0.0;
    if (fix.has_position) {
      WgsToGcj(fix.latitude, fix.longitude, &latitude, &longitude);
      KLOG(6) << "wgs_lat:" << fix.latitude << "wgs_lon:" << fix.longitude
              << "gcj_Lat:" << latitude << "gcj_Lon:" << longitude;
      KLOG(6) << "Latitude: " << latitude << " Longitude: " << longitude;
    }
    // Answered here, also when the position request failed: the caller
    // expects one answer per request, and the time-out no longer gives it.
    self->answered_.exchange(1);
    // The timer and the watch are both stopped before the answer is posted: the first could add a
    // (0, 0), the second a further question.
    self->CancelTimeOut();
    self->UnsubscribeStatusChanged();
    if (auto main = self->MainLooper()) {
      main->PostTask(FROM_HERE, [weak, latitude, longitude] {
        // The cast is needed for access: a LocationImpl member may call the protected
        // AnswerPosition through a LocationImpl, not through a plain Location.
        if (auto self = weak.lock())
          static_cast<LocationImpl*>(self.get())
              ->AnswerPosition(latitude, longitude);
      });
    }
  });
}

// Leaves answered_, the timer and the watch untouched, so it can run beside an open position
// request.
void LocationImpl::HandleQueryLocationAccess() {
  auto worker = WorkerLooper();
  if (!worker)
    return;
  std::weak_ptr<Location> weak = weak_from_this();
  worker->PostTask(FROM_HERE, [weak] {
    auto self = std::static_pointer_cast<LocationImpl>(weak.lock());
    if (!self)
      return;
    // The service has no question of its own for access: a start answers it.
    const desktop::GeoClueFix fix =
        desktop::RequestGeoCluePosition(self->geoclue_, 0);
    const int32_t status = static_cast<int32_t>(fix.access);
    KLOG(6) << "access_status: " << status;
    if (auto main = self->MainLooper()) {
      main->PostTask(FROM_HERE, [weak, status] {
        if (auto self = weak.lock())
          static_cast<LocationImpl*>(self.get())->AnswerAccess(status);
      });
    }
  });
}

// Holds status_mutex_ until the link is stored, so a change handled meanwhile waits in
// OnStatusChanged and does not mistake the new watch for an ended one. The watch callback merely
// posts to the worker, as handling the change directly could need the mutex held here.
void LocationImpl::SubscribeStatusChanged() {
  std::lock_guard lock(status_mutex_);
  // Repeated refusals keep the one watch.
  if (status_link_)
    return;
  std::weak_ptr<Location> weak = weak_from_this();
  std::weak_ptr<base::threading::Looper> weak_worker = WorkerLooper();
  std::string error;
  status_link_ = desktop::WatchGeoClueAvailability(
      geoclue_,
      [weak, weak_worker](bool ready) {
        if (auto worker = weak_worker.lock()) {
          worker->PostTask(FROM_HERE, [weak, ready] {
            if (auto self =
                    std::static_pointer_cast<LocationImpl>(weak.lock())) {
              self->OnStatusChanged(ready);
            }
          });
        }
      },
      &error);
  // A failed watch is not fatal: the refused request is then left to its time-out.
  if (!status_link_) {
    KLOG(3) << "location: status changes unavailable: " << error;
  }
}

void LocationImpl::UnsubscribeStatusChanged() {
  // Takes the link out under the lock and destroys it after the lock is released, so closing the
  // connection never runs with status_mutex_ held. With no watch this does nothing.
  std::unique_ptr<desktop::BusLink> link;
  {
    std::lock_guard lock(status_mutex_);
    link = std::move(status_link_);
  }
}

void LocationImpl::OnStatusChanged(bool ready) {
  {
    std::lock_guard lock(status_mutex_);
    // A change under way when the watch ended is not acted on.
    if (!status_link_)
      return;
  }
  if (ready) {
    KLOG(6) << "PositionStatus::Ready";
    // Asks again without going through GetGeolocation, which would restart the timer. With the
    // default 60 s, a refusal at 5 s and a ready signal at 20 s leave 40 s for the answer.
    HandleGetGeolocation(2);
  } else {
    KLOG(6) << "PositionStatus::other";
  }
}

}  // namespace kevda
