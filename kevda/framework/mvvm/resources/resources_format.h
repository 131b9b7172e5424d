// The resources file ("resources.fb"): one FlatBuffers buffer, schema
// resources.fbs, rooted at a ResTable, without a file identifier. This header
// verifies a buffer, indexes its entries by resource id and reads the value
// of an item; the generated accessors (resources_generated.h, kevda's .cc
// files only) read everything else. Nothing of a buffer is read before it
// has passed VerifyResourcesBuffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace kevda {

namespace res {
struct ResTable;
struct ResEntry;
struct ResItem;
}  // namespace res

// package << 24 | type << 16 | entry, in unsigned 32-bit arithmetic: wider
// ids wrap rather than being refused.
constexpr uint32_t MakeResourceId(uint32_t package_id,
                                  uint32_t type_id,
                                  uint32_t entry_id) {
  return (((package_id << 8) + type_id) << 16) + entry_id;
}

// The root table of `data` when the whole buffer verifies (depth 64, at most
// 1,000,000 tables, aligned fields, no identifier); null otherwise, and for a
// null, empty, oversized or misaligned (start not 8-byte aligned) buffer.
// The result points into `data`.
const res::ResTable* GetVerifiedResTable(const uint8_t* data, size_t size);

inline bool VerifyResourcesBuffer(const uint8_t* data, size_t size) {
  return GetVerifiedResTable(data, size) != nullptr;
}

// Every entry of the first package of a verified table under its resource
// id, over all types in file order; a later entry with the same id replaces
// an earlier one. A missing id table or id field counts as id 0. The
// pointers point into the buffer.
std::unordered_map<uint32_t, const res::ResEntry*> IndexResourceEntries(
    const res::ResTable* table);

// What an item holds, in this precedence: a file (its path), a string, a raw
// string, a reference (the referenced id). A present table without its
// string or id reads as empty text or id 0.
struct ResourceItemValue {
  enum Kind { kFile, kString, kRawString, kReference };
  Kind kind = kString;
  std::string_view text;   // points into the buffer
  uint32_t reference = 0;  // kReference only
};

// False for an absent item and for one holding only a styled string, an id
// or a primitive.
bool ReadResourceItem(const res::ResItem* item, ResourceItemValue* value);

}  // namespace kevda
