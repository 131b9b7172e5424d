// The voice-activity events of the caller's send streams (raised from the
// capture thread or the media thread, whichever makes the frame).
#include "media/media_send_stream.h"

#include "engine.h"
#include "property_store.h"
#include "variant.h"

namespace vomrex::media::session {

using internal::NewVariant;
using internal::PutEntry;

void RaiseVoiceActivity(const std::string& stream, int32_t level) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  vomrex_variant* type = NewVariant(VOMREX_TYPE_INT32);
  type->number.i32 = 6;
  PutEntry(e, "type", type);
  vomrex_variant* name = NewVariant(VOMREX_TYPE_STRING);
  name->bytes = "voice-activity";
  PutEntry(e, "name", name);
  vomrex_variant* source = NewVariant(VOMREX_TYPE_STRING);
  source->bytes = stream;
  PutEntry(e, "source", source);
  vomrex_variant* volume = NewVariant(VOMREX_TYPE_INT32);
  volume->number.i32 = level;
  PutEntry(e, "volume", volume);
  internal::RaiseEvent("event.stream", e);
}

}  // namespace vomrex::media::session
