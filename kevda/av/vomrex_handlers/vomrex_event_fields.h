// Reading the entries of an audio/video library event without changing it.
//
// An event is one dictionary that every listener of its dispatcher is handed
// in turn; the keyed access of vomrex::vomrex_data would insert a missing
// key (as int32 0) into it, which the next listener would then see. These
// readers look the key up instead and give the default of the event key
// table for a key that is missing or of another type.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/av/vomrex_data.h"

namespace kevda::av::event_fields {

// The event's own element for `key`, or an empty holder.
inline vomrex::vomrex_data EntryOf(const vomrex::vomrex_data& event,
                                   const char* key) {
  return vomrex::vomrex_data(vomrex_variant_dict_get(event.handle(), key));
}

// Numbers of another number type are converted as the library's typed reads
// do; anything else reads 0 (false).
inline int32_t Int32Of(const vomrex::vomrex_data& event, const char* key) {
  return EntryOf(event, key).ToInt32();
}
inline uint32_t Uint32Of(const vomrex::vomrex_data& event, const char* key) {
  return EntryOf(event, key).ToUint32();
}

// True when the entry is there and is a string; `out` is then its text.
inline bool StringOf(const vomrex::vomrex_data& event,
                     const char* key,
                     std::string* out) {
  vomrex::vomrex_data entry = EntryOf(event, key);
  const char* text = entry.ToCString();
  if (text == nullptr)
    return false;
  *out = text;
  return true;
}

// The text, or the empty string when missing or not a string.
inline std::string StringOr(const vomrex::vomrex_data& event, const char* key) {
  std::string text;
  StringOf(event, key, &text);
  return text;
}

// The library's one-line dump of the event, "nullptr" for none.
inline std::string DumpOf(const vomrex::vomrex_data& event) {
  char* text = vomrex_variant_dump_standard(event.handle());
  std::string out = text != nullptr ? text : "nullptr";
  vomrex_string_free(text);
  return out;
}

}  // namespace kevda::av::event_fields
