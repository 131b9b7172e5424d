// What "kCall" makes of the call controller's intents: the one table from
// the controller's intent type (the number it gives each "intent" of the
// server's control messages) to the voice event type that event 12
// carries under "type", and which of them are reported as intent
// exceptions.
//
// Constant data and pure functions, for any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace tv {

// Event 12's "type". 0 stands for an intent type the table does not know.
enum class CallVoiceEventType : int32_t {
  kUnknown = 0,
  kBackendActiveCallStart = 1,
  kVadStart = 2,
  kVadEnd = 3,
  kVoiceCallStart = 4,
  kVoiceCallEnd = 5,
  kStopGenerateRsp = 6,
  kServiceAbnormalNotify = 7,
  kNetResponseSystemBusyRetry = 8,
  kServiceUnavailable = 9,
  kSensitivePrompt = 10,
};

struct CallIntentEntry {
  const char* intent;  // as the server writes it
  int32_t intent_type;
  CallVoiceEventType voice_event_type;
  // Sent as "call_intent_exception" before event 12.
  bool reported;
};

inline constexpr CallIntentEntry kCallIntentTable[] = {
    {"backendActiveCallStart", 0, CallVoiceEventType::kBackendActiveCallStart,
     false},
    {"vadStart", 1, CallVoiceEventType::kVadStart, false},
    {"vadEnd", 2, CallVoiceEventType::kVadEnd, false},
    {"voiceCallStart", 3, CallVoiceEventType::kVoiceCallStart, false},
    {"voiceCallEnd", 4, CallVoiceEventType::kVoiceCallEnd, false},
    {"stopGenerateRsp", 5, CallVoiceEventType::kStopGenerateRsp, false},
    {"serviceAbnormalNotify", 6, CallVoiceEventType::kServiceAbnormalNotify,
     true},
    {"net_response_system_busy_retry", 7,
     CallVoiceEventType::kNetResponseSystemBusyRetry, true},
    {"serviceUnavailable", 8, CallVoiceEventType::kServiceUnavailable, true},
    // The server's own spelling.
    {"sensitvePrompt", 9, CallVoiceEventType::kSensitivePrompt, false},
};

// The entry of `intent_type`; none for a type the table does not hold.
constexpr std::optional<CallIntentEntry> FindCallIntent(int32_t intent_type) {
  for (const CallIntentEntry& entry : kCallIntentTable) {
    if (entry.intent_type == intent_type)
      return entry;
  }
  return std::nullopt;
}

// The intent type of the controller's "voiceCallEnd".
inline constexpr int32_t kCallVoiceCallEndIntentType = 4;

// The clock (milliseconds) of the model's volume log batches, the wall
// clock unless the tests' peer (call_voice_events_for_test.h) gives one.
class CallVolumeLogClock {
 private:
  friend class CallVolumeLogClockTestPeer;
  // Null gives back the wall clock.
  static void Set(int64_t (*now_ms)());
};

}  // namespace tv
