// Tests of the analytics client start with no common parameter and no
// cached device id, and read the parameters an event is sent with.
#pragma once

#include <cstdint>

#include "vinsora_sdk/client/vinsora_client.h"

namespace vinsora {

class VinsoraClientTestPeer {
 public:
  static void Reset() { VinsoraClient::ForgetState(); }
  // The parameters an event "ev" at `time` is sent with.
  static VinsoraClient::Params Prepare(const VinsoraClient::Params& params,
                                       int64_t time) {
    return VinsoraClient::PrepareParams("ev", params, time);
  }
};

}  // namespace vinsora
