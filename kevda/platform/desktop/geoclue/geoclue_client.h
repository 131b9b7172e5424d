// One request to the location service (GeoClue2) on the system bus, and the
// watch of what accuracy it can offer, for the location halves of both
// libraries. Each request makes a client of the service, names the
// application and the accuracy it wants, starts it and waits, blocking the
// calling thread, for the first position.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kevda::desktop {

class BusLink;

struct GeoClueOptions {
  // Empty: the system bus.
  std::string bus_address;
  // The application's desktop file name, which the service shows the user
  // and decides access by.
  std::string desktop_id = "tavelin";
  // The service's scale: 4 city, 5 neighbourhood, 6 street, 8 exact (the
  // "10 m" of other platforms).
  uint32_t accuracy_level = 8;
  int call_timeout_ms = 10000;
};

struct GeoClueFix {
  enum Access : uint64_t { kUnspecified = 0, kAllowed = 1, kDenied = 2 };
  // 2 when the service refused the start, 1 when it started, 0 when asking
  // failed.
  uint64_t access = kUnspecified;
  // Allowed, and a position was read.
  bool has_position = false;
  double latitude = 0.0;  // WGS-84 degrees
  double longitude = 0.0;
};

// Blocks until the first position, at most `wait_ms` after the start.
GeoClueFix RequestGeoCluePosition(const GeoClueOptions& options,
                                  uint64_t wait_ms);

// Calls `on_change` (on the bus library's thread: post the work elsewhere)
// with whether the service can offer any accuracy, whenever that changes.
// The watch lasts while the returned link lives; null (and `error`) on
// failure.
std::unique_ptr<BusLink> WatchGeoClueAvailability(
    const GeoClueOptions& options,
    std::function<void(bool ready)> on_change,
    std::string* error);

}  // namespace kevda::desktop
