// The front of the analytics client: starts it, keeps the parameters every
// event carries and reports events to the transport. Its process-wide state
// has no lock: callers serialise (in this program, the event reporter's tasks
// on the file looper), and InitSDK runs before the first of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "vinsora_sdk/vinsora_config.h"

namespace vinsora {

// Where the device identities come from: the 16-byte device id and the
// device-identity library, which live with the program, not the client.
struct VinsoraIdentitySources {
  std::function<void(uint8_t out[16])> device_id;
  // Starts the identity library with the app key; its status code.
  std::function<int(const std::string& app_key)> start_identity;
  // The library's identity text ("A162"); empty until it has given one.
  std::function<std::string()> identity_text;
};

// Well-formed UTF-8 unchanged; otherwise the bytes read in the locale's
// character set, or "Invalid UTF-8 String" when that gives nothing usable.
std::string ToValidUtf8(const std::string& value);

class VinsoraClient {
 public:
  using Params = std::map<std::string, std::string>;
  using Getters = std::map<std::string, std::function<std::string()>>;

  static void SetIdentitySources(VinsoraIdentitySources sources);

  // Keeps `config` as the stored configuration, replacing the one before as
  // a whole, then starts the transport.
  static void InitSDK(const VinsoraConfig& config);
  // Empty `app_key`: the configured one.
  static void Report(const std::string& event_code,
                     const Params& params,
                     int32_t priority,
                     const std::string& app_key);
  // Leaves the stored configuration in place.
  static void UninitSDK();

  // The stored configuration: empty texts, 0 and false until the first
  // InitSDK, then the last InitSDK's. Written only before the client's
  // threads run, so they read it without a lock.
  static const VinsoraConfig& config();

  static const Params& common_params();
  static void set_common_params(const Params& params);
  static const Getters& common_param_getters();
  static void set_common_param_getters(const Getters& getters);
  // 32 lower-case hex digits, the same for the whole process.
  static const std::string& VinsoraDeviceId();

 protected:
  static Params PrepareParams(const std::string& event_code,
                              const Params& params,
                              int64_t event_time_ms);
  friend class VinsoraClientTestPeer;

 private:
  static VinsoraConfig& stored_config();
  // Forgets the common parameters and the cached device id (each test
  // starts from none).
  static void ForgetState();
  friend class StoredConfigForTest;
};

}  // namespace vinsora
