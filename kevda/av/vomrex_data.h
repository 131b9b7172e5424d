// kevda's access to the audio/video library (platform/vomrex): the value
// holder vomrex::vomrex_data and the path-formatting property calls.
//
// The layer keeps no state besides what the holders carry; it neither locks
// nor posts, so each call runs on the caller's thread (kevda's main looper in
// practice, where the library's events are delivered). One holder is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vomrex/vomrex.h"

namespace vomrex {

// Owns one reference to a library variant.
//
// A holder obtained by key from a dictionary (operator[]) is an entry: it
// refers to the dictionary's own element, and writes through it change that
// element in place. This is how settings dictionaries are built:
//
//   vomrex::vomrex_data settings;
//   settings["sample-rate"] = int32_t{16000};
//   settings["nested"]["loop"] = true;  // {"nested": {"loop": true}}
class vomrex_data {
 public:
  // Empty: no handle, not an entry.
  vomrex_data() = default;
  // Takes over the reference of `handle` (the result of a get or an alloc).
  explicit vomrex_data(vomrex_variant_t* handle, bool is_entry = false)
      : is_entry_(handle != nullptr && is_entry), handle_(handle) {}
  // One more reference to the same handle; is_entry is copied.
  vomrex_data(const vomrex_data& other);
  // Takes other's reference; other is left empty.
  vomrex_data(vomrex_data&& other) noexcept;
  ~vomrex_data();

  // An entry with a handle takes other's content: its element is cleared
  // and other's content copied into it, so the dictionary sees the new value;
  // when other is empty the element becomes int32 0. Any other holder drops
  // its handle and shares other's (is_entry copied).
  vomrex_data& operator=(const vomrex_data& other);
  vomrex_data& operator=(vomrex_data&& other);

  // Typed writes. On an entry they change the element in place; an entry
  // without a handle, and any other holder, get a newly allocated value
  // (another holder sharing the old handle keeps it unchanged).
  vomrex_data& operator=(int32_t value);
  vomrex_data& operator=(uint32_t value);
  vomrex_data& operator=(uint64_t value);
  vomrex_data& operator=(bool value);
  vomrex_data& operator=(const char* value);  // null: nothing changes
  vomrex_data& operator=(const std::string& value);

  // Null or empty name: an empty holder, and the held value is not touched.
  // Otherwise the held value is made a dictionary first (an empty holder gets
  // a new one, a value of another type is changed into one in place), a
  // missing key is inserted with int32 0, and the result is an entry for the
  // element.
  vomrex_data operator[](const char* name);
  vomrex_data operator[](const std::string& name) {
    return (*this)[name.c_str()];
  }

  // Stores value's handle under `name` (the dictionary keeps a reference of
  // its own), making the held value a dictionary as operator[] does. Nothing
  // happens when value is empty or the name is null or empty. `value` is
  // consumed: its reference goes when the call returns.
  void SetEntry(const char* name, vomrex_data value);

  // Typed reads of the held value: an empty holder reads 0, false or no
  // text; another type reads what the library's typed getter gives (a string
  // read of a number gives no text).
  int32_t ToInt32() const { return vomrex_variant_get_int32(handle_); }
  uint32_t ToUint32() const { return vomrex_variant_get_uint32(handle_); }
  uint64_t ToUint64() const { return vomrex_variant_get_uint64(handle_); }
  bool ToBool() const { return vomrex_variant_get_bool(handle_) != 0; }
  float ToFloat() const { return vomrex_variant_get_float(handle_); }
  // Null when the value is no string.
  const char* ToCString() const { return vomrex_variant_get_string(handle_); }
  std::string ToString() const;

  // The library's type letter ('{', '[', 'c', 'i', ...); 0 when empty.
  char type() const { return vomrex_variant_get_type(handle_); }
  bool is_entry() const { return is_entry_; }
  vomrex_variant_t* handle() const { return handle_; }
  bool empty() const { return handle_ == nullptr; }

  // Gives up the handle without releasing it (for a reference the holder
  // only borrowed, such as an event the library keeps).
  vomrex_variant_t* Detach();

 private:
  void Assign(const vomrex_data& other);
  // Makes the held value a dictionary; false when it cannot be.
  bool MakeDictionary();
  // Puts a newly allocated value in place of a non-entry's handle.
  void Replace(vomrex_variant_t* fresh);

  bool is_entry_ = false;
  vomrex_variant_t* handle_ = nullptr;
};

// The size of a formatted path's buffer, its terminating zero included.
inline constexpr size_t kVomrexPropertyPathSize = 260;

// Formats `format` (printf-style with at most one "%s"; "%%" allowed, no
// other conversion) with `arg` into `buffer`, which is zeroed first. A
// longer result is cut to 259 characters. Returns the buffer, or null when
// the format is null, empty or has another conversion, or the result is
// empty.
const char* FormatVomrexPropertyPath(const char* format,
                                     char (&buffer)[kVomrexPropertyPathSize],
                                     const std::string& arg);

// A holder (not an entry) of vomrex_get_property of the formatted path;
// empty when there is no path or the library has no value.
vomrex_data GetVomrexPropertyFormatted(const char* format,
                                       const std::string& arg);

// vomrex_set_property, vomrex_update_property or vomrex_execute of the
// formatted path with value's handle. The library's result is returned
// unchanged (without a path the library is asked with none, and refuses).
// `value` is consumed: its reference goes when the call returns, whatever
// the result.
int32_t SetVomrexProperty(const char* format,
                          const std::string& arg,
                          vomrex_data value);
int32_t UpdateVomrexProperty(const char* format,
                             const std::string& arg,
                             vomrex_data value);
int32_t ExecuteVomrexProperty(const char* format,
                              const std::string& arg,
                              vomrex_data value);

}  // namespace vomrex
