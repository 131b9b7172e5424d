// What the speech-input view models (types 40 and 41) ask of the business
// model "kASR", the keeper of the speech-input sessions: its method and
// event numbers, and the calls both view models make.
//
// No model of that name is registered in this build: Model() answers null
// and the view models then make no call.
//
// Main looper, where the view models and the business models live.
#pragma once

#include <cstdint>
#include <string>

#include "base/variant/variant.h"

namespace kevda {
class BaseModel;
}  // namespace kevda

namespace tv::Audio::asr_calls {

inline constexpr char kModelName[] = "kASR";

// {"session_id"} -> {"state": int32, "is_unprocessed": bool}.
inline constexpr int kMethodSessionState = 4;
// {"session_id"}; the call's result: whether the retry was taken.
inline constexpr int kMethodRetry = 5;
// {"session_id"}.
inline constexpr int kMethodDelete = 7;
// {"conversation_id"}; the call's result: whether the conversation holds
// a message that was not processed, whose "session_id" the result holds.
inline constexpr int kMethodUnprocessedItem = 8;
// {"session_id", "should_cache": bool}.
inline constexpr int kMethodCancelOrDelete = 9;
// A session changed; no payload is read.
inline constexpr unsigned kEventSessionChanged = 11;

// The "state" of a session that speech input has finished with.
inline constexpr int32_t kSessionProcessed = 4;

// The model, or null when there is none.
kevda::BaseModel* Model();

// The token of a view model's subscriptions: its address.
uint64_t SubscriberKey(const void* owner);

struct SessionState {
  // Speech input has finished with the session.
  bool processed = false;
  // ... and the message it made was not sent.
  bool unprocessed = false;
};
SessionState GetSessionState(kevda::BaseModel& model,
                             const std::string& session_id);

// Calls `method` with {"session_id": session_id}; the call's result.
bool CallWithSession(kevda::BaseModel& model,
                     int method,
                     const std::string& session_id,
                     base::variant::Variant* result);

const char* Flag(bool value);

}  // namespace tv::Audio::asr_calls
