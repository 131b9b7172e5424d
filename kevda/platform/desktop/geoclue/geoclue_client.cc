/*
 * Talks to the location service in two ways: a blocking request for one position, and a standing
 * watch on whether any accuracy is available. A request obtains a client object, configures and
 * starts it, then takes the location it already holds or waits for the bus thread to fill a shared
 * slot. The watch does its work in the signal handler and ends when the caller drops the link.
 * Both set the handler before adding the match rule, so that a matched signal finds it in place.
 */
#include "kevda/platform/desktop/geoclue/geoclue_client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/platform/desktop/geoclue/bus_link.h"

namespace kevda::desktop {

namespace {

constexpr char kService[] = "org.freedesktop.GeoClue2";
constexpr char kManagerPath[] = "/org/freedesktop/GeoClue2/Manager";
constexpr char kManagerInterface[] = "org.freedesktop.GeoClue2.Manager";
constexpr char kClientInterface[] = "org.freedesktop.GeoClue2.Client";
constexpr char kLocationInterface[] = "org.freedesktop.GeoClue2.Location";
constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";

// The first LocationUpdated of one client, handed from the bus thread to the
// waiting thread.
struct FixSlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::string location_path;
};

// Writes `value` only on success. A property of another type is reported as, for example, "no
// Latitude"; a failed call keeps the text from the bus.
bool ReadCoordinate(BusLink& link,
                    const std::string& path,
                    const char* name,
                    int timeout_ms,
                    double* value,
                    std::string* error) {
  GVariantPtr v = link.GetProperty(kService, path.c_str(), kLocationInterface,
                                   name, timeout_ms, error);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) {
    if (v && error != nullptr)
      *error = std::string("no ") + name;
    return false;
  }
  *value = g_variant_get_double(v.get());
  return true;
}

}  // namespace

GeoClueFix RequestGeoCluePosition(const GeoClueOptions& options,
                                  uint64_t wait_ms) {
  const int timeout = options.call_timeout_ms;
  std::string error_name;
  std::string error;
  GeoClueFix fix;

  std::unique_ptr<BusLink> link = BusLink::Open(options.bus_address, &error);
  std::string client;
  bool created = false;
  // Shared with the signal handler: on return this pointer goes before `link` does, and the bus
  // thread may still be in the handler then.
  auto slot = std::make_shared<FixSlot>();
  if (link) {
    GVariantPtr reply =
        link->Call(kService, kManagerPath, kManagerInterface, "CreateClient",
                   nullptr, timeout, &error_name, &error);
    if (reply) {
      // Remembered because only a client from CreateClient is deleted at the end; one from
      // GetClient, the fallback when CreateClient is unknown, is left in place.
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

  // A non-empty client path also means that `link` is open.
  if (!client.empty()) {
    link->SetSignalHandler([slot, client](const BusSignal& signal) {
      if (signal.path != client || signal.interface != kClientInterface ||
          signal.member != "LocationUpdated" ||
          !g_variant_is_of_type(signal.body.get(), G_VARIANT_TYPE("(oo)"))) {
        return;
      }
      const gchar* new_location = nullptr;
      g_variant_get(signal.body.get(), "(&o&o)", nullptr, &new_location);
      std::lock_guard<std::mutex> lock(slot->mutex);
      // The first update wins; later ones leave the path as it is.
      if (slot->location_path.empty())
        slot->location_path = new_location;
      slot->changed.notify_all();
    });
    // The rule must be in place before Start, or the first update could be missed. The chain stops
    // at the first failure, which leaves its text in `error`.
    if (link->AddMatch(std::string("type='signal',sender='") + kService +
                           "',interface='" + kClientInterface +
                           "',member='LocationUpdated',path='" + client + "'",
                       timeout, &error) &&
        link->SetProperty(kService, client.c_str(), kClientInterface,
                          "DesktopId",
                          g_variant_new_string(options.desktop_id.c_str()),
                          timeout, &error) &&
        link->SetProperty(kService, client.c_str(), kClientInterface,
                          "RequestedAccuracyLevel",
                          g_variant_new_uint32(options.accuracy_level), timeout,
                          &error)) {
      // May still hold the UnknownMethod name from CreateClient; the branches below must judge
      // Start alone.
      error_name.clear();
      if (link->Call(kService, client.c_str(), kClientInterface, "Start",
                     nullptr, timeout, &error_name, &error)) {
        fix.access = GeoClueFix::kAllowed;
      } else if (error_name == kAccessDenied) {
        // Only an explicit refusal counts as denied; a time-out or another error leaves `access`
        // at kUnspecified.
        fix.access = GeoClueFix::kDenied;
      } else {
        KLOG(6) << "request access exception: " << error;
      }
    } else {
      KLOG(6) << "request access exception: " << error;
    }
  } else {
    KLOG(6) << "request access exception: " << error;
  }

  if (fix.access == GeoClueFix::kAllowed) {
    // The client may hold a position already; otherwise the first update
    // brings one. The wait ends with the request's time-out at the latest.
    std::string location_path;
    // No error is collected, since a signal can still bring the position. The service gives the
    // path "/" while it has none.
    GVariantPtr current =
        link->GetProperty(kService, client.c_str(), kClientInterface,
                          "Location", timeout, nullptr);
    if (current &&
        g_variant_is_of_type(current.get(), G_VARIANT_TYPE_OBJECT_PATH) &&
        std::string(g_variant_get_string(current.get(), nullptr)) != "/") {
      location_path = g_variant_get_string(current.get(), nullptr);
    } else {
      std::unique_lock<std::mutex> lock(slot->mutex);
      // The predicate is tested before sleeping, so an update that came during the Location call
      // ends the wait at once. `wait_ms` limits this wait alone: with 5000 and an update after
      // 1200 ms it ends at about 1200, and the bus calls around it have their own time-out.
      slot->changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                             [&] { return !slot->location_path.empty(); });
      location_path = slot->location_path;
    }
    if (location_path.empty())
      error = "no position in time";
    if (!location_path.empty() &&
        ReadCoordinate(*link, location_path, "Latitude", timeout, &fix.latitude,
                       &error) &&
        ReadCoordinate(*link, location_path, "Longitude", timeout,
                       &fix.longitude, &error)) {
      fix.has_position = true;
    } else {
      KLOG(6) << "get geoposition exception: " << error;
      // Latitude may have been read before Longitude failed; clearing both keeps half a position
      // from being returned.
      fix.latitude = 0.0;
      fix.longitude = 0.0;
    }
    link->Call(kService, client.c_str(), kClientInterface, "Stop", nullptr,
               timeout, nullptr, nullptr);
  }
  if (created) {
    link->Call(kService, kManagerPath, kManagerInterface, "DeleteClient",
               g_variant_new("(o)", client.c_str()), timeout, nullptr, nullptr);
  }
  return fix;
}

// Reports announced changes only; the level at the time of the call is not passed to `on_change`.
std::unique_ptr<BusLink> WatchGeoClueAvailability(
    const GeoClueOptions& options,
    std::function<void(bool ready)> on_change,
    std::string* error) {
  auto link = BusLink::Open(options.bus_address, error);
  if (!link)
    return nullptr;
  link->SetSignalHandler(
      [on_change = std::move(on_change)](const BusSignal& signal) {
        if (signal.path != kManagerPath ||
            signal.interface != "org.freedesktop.DBus.Properties" ||
            signal.member != "PropertiesChanged" ||
            !g_variant_is_of_type(signal.body.get(),
                                  G_VARIANT_TYPE("(sa{sv}as)"))) {
          return;
        }
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        // `interface` is borrowed from the body, while `changed` is a new reference and needs the
        // owner below. The list of invalidated names is skipped.
        g_variant_get(signal.body.get(), "(&s@a{sv}@as)", &interface, &changed,
                      nullptr);
        GVariantPtr changed_owner(changed);
        guint32 level = 0;
        // The lookup also fails when the key is missing or not a uint32, so changes to other
        // manager properties are passed over.
        if (std::string(interface) != kManagerInterface ||
            !g_variant_lookup(changed, "AvailableAccuracyLevel", "u", &level)) {
          return;
        }
        // Level 8 gives true and 0 gives false. Levels are not remembered, so a move from 4 to 8
        // gives true again.
        on_change(level > 0);
      });
  if (!link->AddMatch(std::string("type='signal',sender='") + kService +
                          "',interface='org.freedesktop.DBus.Properties',"
                          "member='PropertiesChanged',path='" +
                          kManagerPath + "'",
                      options.call_timeout_ms, error)) {
    // Dropping `link` here closes the connection.
    return nullptr;
  }
  return link;
}

}  // namespace kevda::desktop
