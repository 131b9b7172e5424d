// The desktop half of Location: the location service (GeoClue2) on the
// system bus. Each request makes a client of the service, names the
// application and the accuracy it wants, starts it and waits on the worker
// looper for the first position. Access refused by the service is a denial;
// its status is then followed through the accuracy level the service can
// offer: a level above none counts as ready.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quenmark/platform/desktop/platform_location.h"

namespace kevda::desktop {
class BusLink;
}  // namespace kevda::desktop

class LocationImpl : public Location {
 public:
  struct BusOptions {
    // Empty: the system bus.
    std::string bus_address;
    // The application's desktop file name, which the service shows the user
    // and decides access by.
    std::string desktop_id = "tavelin";
    // The service's scale: 4 city, 5 neighbourhood, 6 street, 8 exact.
    uint32_t accuracy_level = 8;
    int call_timeout_ms = 10000;
  };

  LocationImpl(Options options, BusOptions bus_options);
  ~LocationImpl() override;

 protected:
  void HandleGetGeolocation(int callback_type) override;
  void SubscribeStatusChanged() override;
  void UnsubscribeStatusChanged() override;

 private:
  // Runs one request, blocking the calling (worker) thread. Writes the
  // access code through `access` once the service answered the start.
  std::vector<double> GetGeolocationAsync(uint64_t* access, bool* final);
  void OnStatusChanged(bool ready);

  const BusOptions bus_options_;
  // Guarded by the base's status lock.
  std::unique_ptr<kevda::desktop::BusLink> status_link_;
};
