/*
 * Answers position requests through GeoClue and repeats them when GeoClue becomes available. A
 * request is posted to the worker looper, queries GeoClue there and hands its outcome to the base
 * class's Complete. While a status watch is held, each availability change is posted to that same
 * looper, and a ready one starts a new request. Tasks and the watch callback hold only weak
 * references, so neither keeps the object alive.
 */
#include "quenmark/platform/desktop/location_impl_linux.h"

#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/platform/desktop/geoclue/bus_link.h"
#include "kevda/platform/desktop/geoclue/geoclue_client.h"

using kevda::desktop::BusLink;
using kevda::desktop::GeoClueFix;
using kevda::desktop::GeoClueOptions;

LocationImpl::LocationImpl(Options options, BusOptions bus_options)
    : Location(std::move(options)), bus_options_(std::move(bus_options)) {}

LocationImpl::~LocationImpl() {
  // The base can no longer reach this half; end the watch here.
  status_link_.reset();
}

void LocationImpl::HandleGetGeolocation(int callback_type) {
  auto looper = WorkerLooper();
  if (!looper) {
    KLOG(3) << "location: no worker looper";
    return;
  }
  std::weak_ptr<Location> weak = weak_from_this();
  looper->PostTask(FROM_HERE, [weak, callback_type] {
    auto self = std::static_pointer_cast<LocationImpl>(weak.lock());
    if (!self)
      return;
    uint64_t access = kUnspecified;
    bool final = false;
    std::vector<double> position = self->GetGeolocationAsync(&access, &final);
    // Runs for refusals too, with 0,0 and final still false. Both returns of GetGeolocationAsync
    // give two elements, so these indexes are valid.
    self->Complete(callback_type, access, position[0], position[1], final);
  });
}

std::vector<double> LocationImpl::GetGeolocationAsync(uint64_t* access,
                                                      bool* final) {
  GeoClueOptions geoclue;
  geoclue.bus_address = bus_options_.bus_address;
  geoclue.desktop_id = bus_options_.desktop_id;
  geoclue.accuracy_level = bus_options_.accuracy_level;
  geoclue.call_timeout_ms = bus_options_.call_timeout_ms;
  const GeoClueFix fix =
      kevda::desktop::RequestGeoCluePosition(geoclue, options().timeout_ms);
  // An unspecified answer leaves the caller's preset value in place; it still counts as not
  // allowed below, so the result is 0,0 and not final.
  if (fix.access != GeoClueFix::kUnspecified)
    *access = fix.access;
  if (fix.access != GeoClueFix::kAllowed) {
    KLOG(6) << "Location permission denied " << fix.access;
    return {0.0, 0.0};
  }
  *final = true;
  return {fix.latitude, fix.longitude};
}

void LocationImpl::SubscribeStatusChanged() {
  GeoClueOptions geoclue;
  geoclue.bus_address = bus_options_.bus_address;
  geoclue.call_timeout_ms = bus_options_.call_timeout_ms;
  std::weak_ptr<Location> weak = weak_from_this();
  // Held weakly so that the watch does not prolong the looper's life; once the looper is gone,
  // changes are dropped.
  std::weak_ptr<base::threading::Looper> weak_worker = WorkerLooper();
  std::string error;
  auto link = kevda::desktop::WatchGeoClueAvailability(
      geoclue,
      [weak, weak_worker](bool ready) {
        // Only posts: this runs on the bus thread with the link's lock held.
        if (auto looper = weak_worker.lock()) {
          looper->PostTask(FROM_HERE, [weak, ready] {
            if (auto self =
                    std::static_pointer_cast<LocationImpl>(weak.lock())) {
              self->OnStatusChanged(ready);
            }
          });
        }
      },
      &error);
  // Without a link there is no watch, but direct position requests still work.
  if (!link) {
    KLOG(3) << "location: status changes unavailable: " << error;
    return;
  }
  status_link_ = std::move(link);
}

void LocationImpl::UnsubscribeStatusChanged() {
  status_link_.reset();
}

// Runs as a task on the worker looper, so the watch may have ended since the change was posted.
void LocationImpl::OnStatusChanged(bool ready) {
  // A change that was under way when the watch ended is not acted on.
  if (!IsStatusWatched()) {
    return;
  }
  if (ready) {
    KLOG(6) << "PositionStatus::Ready";
    HandleGetGeolocation(kSelfStarted);
  } else {
    KLOG(6) << "PositionStatus::other";
  }
}
