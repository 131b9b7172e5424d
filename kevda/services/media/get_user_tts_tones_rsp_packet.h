// The reply of the long connection's "get_user_tts_tones" (module
// "user_assets"): its head's outcome, and the voice lists of its body as the
// tones records. Read by the tones controller, on kevda's main looper; a
// plain value that is read once and belongs to no looper itself.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/services/media/tones_records.h"
#include "kevda/signal/business_rsp_packet.h"

namespace kevda {

// After Parse, `result` is 0 for a body read, 1 for a head with a status
// error, 2 for an empty or unreadable body, else the long connection's
// mapping of the business code; the lists are filled only from a body read.
class GetUserTTSTonesRspPacket
    : public signal::BusinessRspPacket<GetUserTTSTonesRspPacket> {
 public:
  TonesInfo info;
  // The error's code as a number: 0 when it is absent, empty or no number.
  int32_t biz_code = 0;

 protected:
  int32_t DoParse(const std::string& body) override;
};

}  // namespace kevda
