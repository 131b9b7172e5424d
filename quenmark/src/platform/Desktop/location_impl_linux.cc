/*
 * Answers geolocation requests on Linux by asking the GeoClue2 service over D-Bus, and watches
 * that service for availability changes. A request is posted to the worker looper, where it opens
 * its own bus link, makes or gets a client, starts it, waits for a position and hands the outcome
 * to Complete. Signal handlers on the bus thread only fill a shared slot or post a task. The
 * status watch has a separate, longer-lived link, and a change to ready starts a request through
 * the same path.
 */
#include "quenmark/src/platform/Desktop/location_impl_linux.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "quenmark/src/platform/Desktop/sessionchange/bus_link.h"

using tv::desktop::BusLink;
using tv::desktop::BusSignal;
using tv::desktop::GVariantPtr;

namespace {

constexpr char kService[] = "org.freedesktop.GeoClue2";
constexpr char kManagerPath[] = "/org/freedesktop/GeoClue2/Manager";
constexpr char kManagerInterface[] = "org.freedesktop.GeoClue2.Manager";
constexpr char kClientInterface[] = "org.freedesktop.GeoClue2.Client";
constexpr char kLocationInterface[] = "org.freedesktop.GeoClue2.Location";
constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";

// The first LocationUpdated of one client, handed from the bus thread to the
// waiting worker.
struct FixSlot {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex; empty means that no update has come yet.
  std::string location_path;
};

bool ReadCoordinate(BusLink& link,
                    const std::string& path,
                    const char* name,
                    int timeout_ms,
                    double* value,
                    std::string* error) {
  GVariantPtr v = link.GetProperty(kService, path.c_str(), kLocationInterface,
                                   name, timeout_ms, error);
  // The type test comes before g_variant_get_double, which requires a double. A value of another
  // type yields an error such as "no Latitude".
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) {
    if (v && error != nullptr)
      *error = std::string("no ") + name;
    return false;
  }
  *value = g_variant_get_double(v.get());
  return true;
}

}  // namespace

LocationImpl::LocationImpl(Options options, BusOptions bus_options)
    : Location(std::move(options)), bus_options_(std::move(bus_options)) {}

LocationImpl::~LocationImpl() {
  // The base can no longer reach this half; end the watch here.
  status_link_.reset();
}

// Posts the work because the query blocks on bus calls and on the wait for a position.
void LocationImpl::HandleGetGeolocation(int callback_type) {
  auto looper = WorkerLooper();
  if (!looper) {
    KLOG(3) << "location: no worker looper";
    return;
  }
  std::weak_ptr<Location> weak = weak_from_this();
  looper->PostTask(FROM_HERE, [weak, callback_type] {
    // The strong pointer keeps the object alive for the whole blocking query; if it is already
    // gone, the request is dropped.
    auto self = std::static_pointer_cast<LocationImpl>(weak.lock());
    if (!self)
      return;
    uint64_t access = kUnspecified;
    bool final = false;
    std::vector<double> position = self->GetGeolocationAsync(&access, &final);
    self->Complete(callback_type, access, position[0], position[1], final);
  });
}

// Returns latitude and longitude on every path, {0.0, 0.0} without a position, because the caller
// indexes both. access is written only when Start succeeds or is refused; after other failures the
// caller's initial value stands.
std::vector<double> LocationImpl::GetGeolocationAsync(uint64_t* access,
                                                      bool* final) {
  const int timeout = bus_options_.call_timeout_ms;
  std::string error_name;
  std::string error;
  uint64_t status = kUnspecified;

  std::unique_ptr<BusLink> link =
      BusLink::Open(bus_options_.bus_address, &error);
  std::string client;
  bool created = false;
  auto fix = std::make_shared<FixSlot>();
  if (link) {
    GVariantPtr reply =
        link->Call(kService, kManagerPath, kManagerInterface, "CreateClient",
                   nullptr, timeout, &error_name, &error);
    if (reply) {
      // Remembers that the client came from CreateClient, as only such a client is deleted at the
      // end; one from GetClient is left in place.
      created = true;
    } else if (error_name == kUnknownMethod) {
      reply = link->Call(kService, kManagerPath, kManagerInterface, "GetClient",
                         nullptr, timeout, &error_name, &error);
    }
    if (reply && g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(o)"))) {
      const gchar* path = nullptr;
      g_variant_get(reply.get(), "(&o)", &path);
      client = path;
    } else if (reply) {
      error = "unexpected client reply";
    }
  }

  if (!client.empty()) {
    // Installed before the match rule and Start, so that an update sent right after the start is
    // not lost. The slot is captured as a shared pointer because the handler runs on the bus
    // thread.
    link->SetSignalHandler([fix, client](const BusSignal& signal) {
      if (signal.path != client || signal.interface != kClientInterface ||
          signal.member != "LocationUpdated" ||
          !g_variant_is_of_type(signal.body.get(), G_VARIANT_TYPE("(oo)"))) {
        return;
      }
      const gchar* new_location = nullptr;
      // "&o" borrows the path from the signal body, so it is copied into the slot below. The old
      // location, first in the pair, is skipped.
      g_variant_get(signal.body.get(), "(&o&o)", nullptr, &new_location);
      std::lock_guard<std::mutex> lock(fix->mutex);
      // The first path wins; later updates do not replace it.
      if (fix->location_path.empty())
        fix->location_path = new_location;
      fix->changed.notify_all();
    });
    // The && chain stops at the first failure, so Start is called only after the match rule and
    // both properties are set. GeoClue2 needs DesktopId before Start.
    if (link->AddMatch(std::string("type='signal',sender='") + kService +
                           "',interface='" + kClientInterface +
                           "',member='LocationUpdated',path='" + client + "'",
                       timeout, &error) &&
        link->SetProperty(kService, client.c_str(), kClientInterface,
                          "DesktopId",
                          g_variant_new_string(bus_options_.desktop_id.c_str()),
                          timeout, &error) &&
        link->SetProperty(kService, client.c_str(), kClientInterface,
                          "RequestedAccuracyLevel",
                          g_variant_new_uint32(bus_options_.accuracy_level),
                          timeout, &error)) {
      // The name may still hold CreateClient's error from the GetClient fallback; clearing it
      // makes the test below judge Start alone.
      error_name.clear();
      if (link->Call(kService, client.c_str(), kClientInterface, "Start",
                     nullptr, timeout, &error_name, &error)) {
        status = kAllowed;
        *access = status;
      } else if (error_name == kAccessDenied) {
        status = kDenied;
        *access = status;
      } else {
        KLOG(6) << "request access exception: " << error;
      }
    } else {
      KLOG(6) << "request access exception: " << error;
    }
  } else {
    KLOG(6) << "request access exception: " << error;
  }

  std::vector<double> position;
  // Covers more than a refusal: kUnspecified also lands here, for instance when the bus link could
  // not be opened.
  if (status != kAllowed) {
    position = {0.0, 0.0};
    KLOG(6) << "Location permission denied " << status;
  } else {
    // The client may hold a position already; otherwise the first update
    // brings one. The wait ends with the request's time-out at the latest.
    std::string location_path;
    GVariantPtr current =
        link->GetProperty(kService, client.c_str(), kClientInterface,
                          "Location", timeout, nullptr);
    // GeoClue2 gives "/" while a client has no location. That value, like a failed read, leads to
    // the wait below.
    if (current &&
        g_variant_is_of_type(current.get(), G_VARIANT_TYPE_OBJECT_PATH) &&
        std::string(g_variant_get_string(current.get(), nullptr)) != "/") {
      location_path = g_variant_get_string(current.get(), nullptr);
    } else {
      std::unique_lock<std::mutex> lock(fix->mutex);
      // The predicate is tested before sleeping, so an update that arrived between Start and this
      // point is seen at once.
      fix->changed.wait_for(lock,
                            std::chrono::milliseconds(options().timeout_ms),
                            [&] { return !fix->location_path.empty(); });
      location_path = fix->location_path;
    }
    double latitude = 0.0;
    double longitude = 0.0;
    if (location_path.empty()) {
      error = "no position in time";
    }
    // An empty path skips both reads, and a failed latitude skips the longitude, so a half-read
    // position is not returned.
    if (!location_path.empty() &&
        ReadCoordinate(*link, location_path, "Latitude", timeout, &latitude,
                       &error) &&
        ReadCoordinate(*link, location_path, "Longitude", timeout, &longitude,
                       &error)) {
      position = {latitude, longitude};
    } else {
      KLOG(6) << "get geoposition exception: " << error;
      position = {0.0, 0.0};
    }
    link->Call(kService, client.c_str(), kClientInterface, "Stop", nullptr,
               timeout, nullptr, nullptr);
    *final = true;
  }
  if (created) {
    // link is not null here, since created is set only after a reply through it. The outcome of
    // this clean-up call is ignored.
    link->Call(kService, kManagerPath, kManagerInterface, "DeleteClient",
               g_variant_new("(o)", client.c_str()), timeout, nullptr, nullptr);
  }
  return position;
}

// The object must already be owned by a shared_ptr, as the handler keeps a weak pointer to it. The
// link is stored only once the match rule is in place; on failure it is dropped on return and
// there is no watch.
void LocationImpl::SubscribeStatusChanged() {
  std::string error;
  auto link = BusLink::Open(bus_options_.bus_address, &error);
  if (!link) {
    KLOG(3) << "location: status changes unavailable: " << error;
    return;
  }
  std::weak_ptr<Location> weak = weak_from_this();
  auto worker = WorkerLooper();
  // Weak, so that the watch does not keep the worker looper alive.
  std::weak_ptr<base::threading::Looper> weak_worker = worker;
  link->SetSignalHandler([weak, weak_worker](const BusSignal& signal) {
    if (signal.path != kManagerPath ||
        signal.interface != "org.freedesktop.DBus.Properties" ||
        signal.member != "PropertiesChanged" ||
        !g_variant_is_of_type(signal.body.get(),
                              G_VARIANT_TYPE("(sa{sv}as)"))) {
      return;
    }
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    g_variant_get(signal.body.get(), "(&s@a{sv}@as)", &interface, &changed,
                  nullptr);
    // "@a{sv}" hands out a new reference, which this owner releases; the interface name is only
    // borrowed from the signal.
    GVariantPtr changed_owner(changed);
    guint32 level = 0;
    // The signal reports changes to other properties too; without an unsigned
    // AvailableAccuracyLevel in it, nothing is posted.
    if (std::string(interface) != kManagerInterface ||
        !g_variant_lookup(changed, "AvailableAccuracyLevel", "u", &level)) {
      return;
    }
    // Only posts: this runs on the bus thread with the link's lock held.
    if (auto looper = weak_worker.lock()) {
      // Level 0 means not ready, and anything above it means ready.
      const bool ready = level > 0;
      looper->PostTask(FROM_HERE, [weak, ready] {
        if (auto self = std::static_pointer_cast<LocationImpl>(weak.lock())) {
          self->OnStatusChanged(ready);
        }
      });
    }
  });
  if (!link->AddMatch(std::string("type='signal',sender='") + kService +
                          "',interface='org.freedesktop.DBus.Properties',"
                          "member='PropertiesChanged',path='" +
                          kManagerPath + "'",
                      bus_options_.call_timeout_ms, &error)) {
    KLOG(3) << "location: status changes unavailable: " << error;
    return;
  }
  status_link_ = std::move(link);
}

// Ends the signals, but a task already posted can still run; OnStatusChanged catches it.
void LocationImpl::UnsubscribeStatusChanged() {
  status_link_.reset();
}

void LocationImpl::OnStatusChanged(bool ready) {
  // A change that was under way when the watch ended is not acted on.
  if (!IsStatusWatched()) {
    return;
  }
  if (ready) {
    KLOG(6) << "PositionStatus::Ready";
    // Posts a new task to the worker instead of querying here. kSelfStarted travels as the
    // callback type through to Complete.
    HandleGetGeolocation(kSelfStarted);
  } else {
    KLOG(6) << "PositionStatus::other";
  }
}
