// What the control leg reads of the registry: the caller's streams, their
// settings and the devices that feed them. Read on the network thread and
// on the caller's (a stream's switch).
#include "transport/ws_channel.h"

#include "property_store.h"

namespace vomrex::internal {
namespace transport {
namespace {

bool ArrayHolds(const vomrex_variant* array, std::string_view text) {
  if (array == nullptr || array->type != VOMREX_TYPE_ARRAY) {
    return false;
  }
  for (const vomrex_variant* item : array->items) {
    if (item->type == VOMREX_TYPE_STRING && item->bytes == text) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<int32_t> DictInt32(const vomrex_variant* d, std::string_view k) {
  const vomrex_variant* v = FindEntry(d, k);
  if (v == nullptr || v->type != VOMREX_TYPE_INT32) {
    return std::nullopt;
  }
  return v->number.i32;
}

std::optional<bool> DictBool(const vomrex_variant* d, std::string_view k) {
  const vomrex_variant* v = FindEntry(d, k);
  if (v == nullptr || v->type != VOMREX_TYPE_BOOL) {
    return std::nullopt;
  }
  return v->number.b;
}

std::string StreamPath(const std::string& id, std::string_view last) {
  return "stream." + id + "." + std::string(last);
}

LocalStream ReadLocalStream(const std::string& id) {
  LocalStream s;
  s.id = id;
  Scoped settings(StreamSettings(id));
  s.type = DictInt32(settings.v, "type").value_or(3);
  s.source_type = DictInt32(settings.v, "source-type").value_or(0);
  s.direct = DictInt32(settings.v, "direct").value_or(0);
  s.up_only = DictBool(settings.v, "up-only").value_or(false);
  s.channels = DictInt32(settings.v, "channels").value_or(1);
  Scoped delivery(ReadStoredProperty(StreamPath(id, "setting").c_str()));
  // The delivery settings as last set, else as the stream was added with
  // them (a receive-only stream names them only there).
  s.reliable = DictBool(delivery.v, "reliable")
                   .value_or(DictBool(settings.v, "reliable").value_or(false));
  s.fourcc = DictInt32(delivery.v, "four-char-code")
                 .value_or(DictInt32(settings.v, "four-char-code").value_or(0));
  Scoped enabled(ReadStoredProperty(StreamPath(id, "enabled").c_str()));
  s.enabled = DictBool(enabled.v, "enabled");
  return s;
}

// The caller's reliable raw data streams that take `device` as input.
std::vector<std::string> StreamsFedBy(const std::string& device) {
  std::vector<std::string> ids;
  for (const std::string& id : LocalStreamIds()) {
    Scoped inputs(ReadStoredProperty(StreamPath(id, "input").c_str()));
    if (!ArrayHolds(inputs.v, device)) {
      continue;
    }
    LocalStream s = ReadLocalStream(id);
    if (s.type == 3 && s.reliable && s.fourcc == kRawFourcc) {
      ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace transport
}  // namespace vomrex::internal
