// The events the control leg raises: its channel, streams, network state,
// fatal errors and the data frames it receives. Raised from the transport's
// network thread; handed out on the event thread (engine.h).
#include "transport/ws_channel.h"

#include <algorithm>

#include "engine.h"
#include "property_store.h"

namespace vomrex::internal {
namespace transport {
namespace {

vomrex_variant* TextValue(std::string_view text) {
  vomrex_variant* v = NewVariant(VOMREX_TYPE_STRING);
  v->bytes.assign(text);
  return v;
}

}  // namespace

void RaiseChannel(int32_t type, int32_t state) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", vomrex_variant_int32_alloc(type));
  PutEntry(e, "state", vomrex_variant_int32_alloc(state));
  RaiseEvent("event.channel", e);
}

void RaiseChannelCustom(std::string_view name) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", vomrex_variant_int32_alloc(4));
  PutEntry(e, "name", TextValue(name));
  RaiseEvent("event.channel", e);
}

void RaiseNetworkState(bool broken) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", TextValue("network.state"));
  PutEntry(e, "broken", vomrex_variant_bool_alloc(broken));
  PutEntry(e, "state", vomrex_variant_uint32_alloc(broken ? 1 : 0));
  RaiseEvent("event.exception", e);
}

void RaiseFatal(uint32_t code) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", TextValue("network.fatal-error"));
  PutEntry(e, "err", vomrex_variant_uint32_alloc(code));
  RaiseEvent("event.exception", e);
}

// An update also names the stream's side: 1 one of the caller's own
// streams, 2 one the server sends on (a receiver waits for that side's
// stream to run).
void RaiseStream(int32_t type, const std::string& id, int32_t state) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", vomrex_variant_int32_alloc(type));
  PutEntry(e, "source", TextValue(id));
  if (type == 2) {
    PutEntry(e, "state", vomrex_variant_int32_alloc(state));
    const std::vector<std::string> own = LocalStreamIds();
    const bool local = std::find(own.begin(), own.end(), id) != own.end();
    PutEntry(e, "direction", vomrex_variant_int32_alloc(local ? 1 : 2));
  }
  RaiseEvent("event.stream", e);
}

// A received data frame of `stream`, handed to an external device as its
// output; what waits for the caller's handler is bounded per stream.
void RaiseDeviceFrame(const std::string& stream,
                      const std::string& device,
                      std::string_view payload) {
  vomrex_variant* buffer = NewVariant(VOMREX_TYPE_BUFFER);
  buffer->bytes.assign(payload);
  vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer);
  vomrex_variant_unref(buffer);
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", vomrex_variant_int32_alloc(4));
  PutEntry(e, "source", TextValue(device));
  PutEntry(e, "class", vomrex_variant_int32_alloc(VOMREX_DEVICE_EXTERNAL));
  PutEntry(e, "media-frame", vomrex_variant_media_frame_alloc(frame));
  RaiseDataFrameEvent("event.device", e, stream, payload.size());
}

}  // namespace transport
}  // namespace vomrex::internal
