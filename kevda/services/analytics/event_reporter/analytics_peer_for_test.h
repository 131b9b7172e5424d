// Tests only: the analytics identity library and the reporter's process
// state forgotten between cases, and the build's quality key replaced.
#pragma once

#include <cstring>
#include <mutex>
#include <string>

#include "kevda/services/analytics/event_reporter/analytics_device_identity.h"
#include "kevda/services/analytics/event_reporter/desktop_platform_monitor_impl.h"
#include "kevda/services/analytics/event_reporter/event_reporter.h"

class LorvidSdkTestPeer {
 public:
  // Forgets the library, the start and the record.
  static void Reset() {
    LorvidSdk& sdk = LorvidSdk::Instance();
    std::scoped_lock lock(sdk.start_mutex_, sdk.query_mutex_,
                          sdk.module_mutex_);
    sdk.started_ = false;
    sdk.module_ = nullptr;
    std::memset(&sdk.record_, 0, sizeof(sdk.record_));
    sdk.app_key_.clear();
  }
};

namespace kevda::event_reporter {

class DesktopPlatformMonitorTestPeer {
 public:
  // The build's quality key from now on (empty: the product's is used).
  static void SetBuildQualityAppKey(const std::string& key) {
    DesktopPlatformMonitorImpl::BuildQualityAppKey() = key;
  }
};

}  // namespace kevda::event_reporter

namespace kevda {

class EventReporterTestPeer {
 public:
  // The process state as at load (after a reporter's destruction has
  // cleaned it up).
  static void ResetProcessState() {
    if (!EventReporter::DefaultParams().load())
      EventReporter::DefaultParams() = new EventParams();
    else
      EventReporter::DefaultParams().load()->clear();
    EventReporter::Stopped() = false;
    EventReporter::CurrentSampleCheck() = nullptr;
  }
};

}  // namespace kevda
