// The counted variant and media frame behind the C interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vomrex/vomrex.h"

struct vomrex_variant {
  std::atomic<int32_t> refs{1};
  char type = VOMREX_TYPE_VOID;
  union Number {
    int32_t i32;
    uint32_t u32;
    uint64_t u64;
    bool b;
    float f;
  } number{.u64 = 0};
  std::string bytes;  // a string's text, a buffer's bytes
  std::vector<std::pair<std::string, vomrex_variant*>> entries;  // '{'
  std::vector<vomrex_variant*> items;                            // '['
  vomrex_media_frame* frame = nullptr;                           // 'm'
};

struct vomrex_media_frame_mem {
  void* data = nullptr;
  int32_t stride = 0;
};

struct vomrex_media_frame {
  std::atomic<int32_t> refs{1};
  vomrex_variant* buffer = nullptr;  // a data frame's bytes (one reference)
  vomrex_media_frame_mem* mapping = nullptr;
};

namespace vomrex::internal {

// A new variant of the given type's empty value, one reference.
vomrex_variant* NewVariant(char type);
// Releases what the variant holds and makes it void.
void ResetVariant(vomrex_variant* v);
vomrex_variant* DeepCopy(const vomrex_variant* v);
// The entry of a dictionary, or null.
vomrex_variant* FindEntry(const vomrex_variant* d, std::string_view key);
// Stores `value` under `key`, taking over one reference of the caller.
void PutEntry(vomrex_variant* d, std::string_view key, vomrex_variant* value);

// Holds one reference and releases it when it goes (null holds nothing).
struct Scoped {
  explicit Scoped(vomrex_variant* v) : v(v) {}
  ~Scoped() { vomrex_variant_unref(v); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  vomrex_variant* v;
};

}  // namespace vomrex::internal
