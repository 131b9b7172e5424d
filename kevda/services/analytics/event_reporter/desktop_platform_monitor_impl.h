// The desktop sink of the event reporter: starts the analytics client and
// turns the reporter's calls into client reports. Business events travel
// under the first app key, quality events under the second, audio/video
// events nowhere.
#pragma once

#include <string>

#include "kevda/services/analytics/event_reporter/event_reporter.h"

namespace vinsora {
struct VinsoraConfig;
}  // namespace vinsora

namespace kevda::event_reporter {

class DesktopPlatformMonitorImpl : public PlaformAnalytics {
 public:
  DesktopPlatformMonitorImpl();
  ~DesktopPlatformMonitorImpl() override;

  void SetLorvid36(const std::string& lorvid36) override;
  void ReportBusinessEvent(const std::string& event_name,
                           const EventParams& params) override;
  void ReportQualityEvent(const std::string& event_name,
                          const EventParams& params) override;
  void ReportVomrexEvent(const std::string& event_name,
                         const EventParams& params) override;

  // The client's settings as the sink makes them; false (and why in
  // `reason`) when there is no data folder or no collector is configured.
  static bool MakeClientConfig(vinsora::VinsoraConfig* config,
                               std::string* reason);
  // The key quality events travel under: the build's, else the product's.
  static std::string QualityAppKey();

 private:
  friend class DesktopPlatformMonitorTestPeer;
  // The build's quality key (empty: the product's).
  static std::string& BuildQualityAppKey();

  bool started_ = false;
};

}  // namespace kevda::event_reporter
