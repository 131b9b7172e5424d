// The device-identity service (business service 14): the identity pair of
// this installation, kept in a small cache file and refreshed from the
// device-identity library, and the per-request USKey records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/lorvid/lorvid_sdk/lorvid_query_desktop.h"

namespace kevda {

struct USKeyInfo {
  std::string uskey;           // empty when unavailable
  std::string bus_params_md5;  // Md5 of the bus text
  uint64_t timestamp = 0;      // ms since 1970, inside the bus text
};

class LorvidBizService : public BizService {
 public:
  using LorvidInfoCallback = std::function<void(LorvidQuery::LorvidQueryData)>;
  using USKeyCallback = std::function<void(const std::string& uskey,
                                           const std::string& bus_params_md5,
                                           uint64_t timestamp,
                                           bool timed_out)>;

  ~LorvidBizService() override = default;

  // Replaces the callback and, when it is not empty, calls it at once with
  // the current pair; later, once per change.
  virtual void SetLorvidInfoCallback(LorvidInfoCallback callback) = 0;
  virtual void UnInitLorvidService() = 0;
  // A copy of the current 36-character identity; empty until it is known.
  // Any thread.
  virtual std::string GetLorvid36() = 0;
  // Any thread; the callback runs exactly once, on the main looper.
  virtual void GetUSKeyInfo(USKeyCallback callback) = 0;
  virtual USKeyInfo QueryUSKeyInfo(std::string lorvid36) = 0;
  virtual USKeyInfo GetCurrentUSKeyInfo() = 0;
};

// Registers the service and the runtime slots it serves (the identity and
// the device key of request headers and analytics).
void RegisterLorvidServices();

}  // namespace kevda
