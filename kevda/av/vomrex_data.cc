#include "kevda/av/vomrex_data.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace vomrex {

vomrex_data::vomrex_data(const vomrex_data& other)
    : is_entry_(other.is_entry_), handle_(vomrex_variant_ref(other.handle_)) {}

vomrex_data::vomrex_data(vomrex_data&& other) noexcept
    : is_entry_(std::exchange(other.is_entry_, false)),
      handle_(std::exchange(other.handle_, nullptr)) {}

vomrex_data::~vomrex_data() {
  vomrex_variant_unref(handle_);
}

void vomrex_data::Assign(const vomrex_data& other) {
  if (this == &other || (handle_ != nullptr && handle_ == other.handle_)) {
    return;
  }
  if (is_entry_ && handle_ != nullptr) {
    if (other.handle_ != nullptr) {
      vomrex_variant_clear(handle_);
      vomrex_variant_concat(handle_, other.handle_);
    } else {
      vomrex_variant_change_type(handle_, VOMREX_TYPE_INT32);
    }
    return;
  }
  vomrex_variant_t* old = handle_;
  handle_ = vomrex_variant_ref(other.handle_);
  is_entry_ = other.is_entry_;
  vomrex_variant_unref(old);
}

vomrex_data& vomrex_data::operator=(const vomrex_data& other) {
  Assign(other);
  return *this;
}

vomrex_data& vomrex_data::operator=(vomrex_data&& other) {
  if (is_entry_ && handle_ != nullptr) {
    // An element takes the content; the dictionary keeps its element.
    Assign(other);
  } else if (this != &other) {
    vomrex_variant_unref(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    is_entry_ = std::exchange(other.is_entry_, false);
  }
  return *this;
}

void vomrex_data::Replace(vomrex_variant_t* fresh) {
  vomrex_variant_t* old = std::exchange(handle_, fresh);
  is_entry_ = false;
  vomrex_variant_unref(old);
}

vomrex_data& vomrex_data::operator=(int32_t value) {
  if (is_entry_ && handle_ != nullptr) {
    vomrex_variant_set_int32(handle_, value);
  } else {
    Replace(vomrex_variant_int32_alloc(value));
  }
  return *this;
}

vomrex_data& vomrex_data::operator=(uint32_t value) {
  if (is_entry_ && handle_ != nullptr) {
    vomrex_variant_set_uint32(handle_, value);
  } else {
    Replace(vomrex_variant_uint32_alloc(value));
  }
  return *this;
}

vomrex_data& vomrex_data::operator=(uint64_t value) {
  if (is_entry_ && handle_ != nullptr) {
    vomrex_variant_set_uint64(handle_, value);
  } else {
    Replace(vomrex_variant_uint64_alloc(value));
  }
  return *this;
}

vomrex_data& vomrex_data::operator=(bool value) {
  if (is_entry_ && handle_ != nullptr) {
    vomrex_variant_set_bool(handle_, value ? 1 : 0);
  } else {
    Replace(vomrex_variant_bool_alloc(value ? 1 : 0));
  }
  return *this;
}

vomrex_data& vomrex_data::operator=(const char* value) {
  if (value == nullptr) {
    return *this;
  }
  if (is_entry_ && handle_ != nullptr) {
    vomrex_variant_set_string(handle_, value);
  } else {
    Replace(vomrex_variant_string_alloc(value));
  }
  return *this;
}

vomrex_data& vomrex_data::operator=(const std::string& value) {
  return *this = value.c_str();
}

bool vomrex_data::MakeDictionary() {
  if (handle_ == nullptr) {
    handle_ = vomrex_variant_dict_alloc();
    return handle_ != nullptr;
  }
  return vomrex_variant_get_type(handle_) == VOMREX_TYPE_DICT ||
         vomrex_variant_change_type(handle_, VOMREX_TYPE_DICT) == VOMREX_OK;
}

vomrex_data vomrex_data::operator[](const char* name) {
  if (name == nullptr || *name == '\0' || !MakeDictionary()) {
    return vomrex_data();
  }
  vomrex_variant_t* element = vomrex_variant_dict_get(handle_, name);
  if (element == nullptr) {
    vomrex_variant_t* zero = vomrex_variant_int32_alloc(0);
    vomrex_variant_dict_set(handle_, name, zero);
    vomrex_variant_unref(zero);
    element = vomrex_variant_dict_get(handle_, name);
  }
  return vomrex_data(element, element != nullptr);
}

void vomrex_data::SetEntry(const char* name, vomrex_data value) {
  if (value.handle_ == nullptr || name == nullptr || *name == '\0' ||
      !MakeDictionary()) {
    return;
  }
  vomrex_variant_dict_set(handle_, name, value.handle_);
}

std::string vomrex_data::ToString() const {
  const char* text = ToCString();
  return text == nullptr ? std::string() : std::string(text);
}

vomrex_variant_t* vomrex_data::Detach() {
  is_entry_ = false;
  return std::exchange(handle_, nullptr);
}

namespace {

// At most one "%s", any "%%", nothing else: the one argument is a string.
bool TakesOneString(const char* format) {
  bool seen = false;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      continue;
    }
    ++p;
    if (*p == '%') {
      continue;
    }
    if (*p != 's' || seen) {
      return false;  // another conversion, a second %s, or a trailing %
    }
    seen = true;
  }
  return true;
}

}  // namespace

const char* FormatVomrexPropertyPath(const char* format,
                                     char (&buffer)[kVomrexPropertyPathSize],
                                     const std::string& arg) {
  std::memset(buffer, 0, sizeof(buffer));
  if (format == nullptr || *format == '\0' || !TakesOneString(format)) {
    return nullptr;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format was checked above to take exactly one string.
  int written = std::snprintf(buffer, sizeof(buffer), format, arg.c_str());
#pragma GCC diagnostic pop
  if (written <= 0) {
    std::memset(buffer, 0, sizeof(buffer));
    return nullptr;
  }
  return buffer;
}

vomrex_data GetVomrexPropertyFormatted(const char* format,
                                       const std::string& arg) {
  char buffer[kVomrexPropertyPathSize];
  const char* path = FormatVomrexPropertyPath(format, buffer, arg);
  if (path == nullptr) {
    return vomrex_data();
  }
  return vomrex_data(vomrex_get_property(path));
}

int32_t SetVomrexProperty(const char* format,
                          const std::string& arg,
                          vomrex_data value) {
  char buffer[kVomrexPropertyPathSize];
  return vomrex_set_property(FormatVomrexPropertyPath(format, buffer, arg),
                             value.handle());
}

int32_t UpdateVomrexProperty(const char* format,
                             const std::string& arg,
                             vomrex_data value) {
  char buffer[kVomrexPropertyPathSize];
  return vomrex_update_property(FormatVomrexPropertyPath(format, buffer, arg),
                                value.handle());
}

int32_t ExecuteVomrexProperty(const char* format,
                              const std::string& arg,
                              vomrex_data value) {
  char buffer[kVomrexPropertyPathSize];
  return vomrex_execute(FormatVomrexPropertyPath(format, buffer, arg),
                        value.handle());
}

}  // namespace vomrex
