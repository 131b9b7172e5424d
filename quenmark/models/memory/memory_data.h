// What both memory pages make of one memory of kMemory.
#pragma once

#include <cstdint>
#include <limits>

#include "quenmark/generated/memory/memory_records.h"

namespace tv::Memory {

// A time that does not fit 32 bits is in milliseconds; the row shows
// seconds either way rather than a wrapped date.
inline uint32_t RowTimestamp(int64_t update_at) {
  if (update_at <= 0)
    return 0;
  if (update_at > std::numeric_limits<uint32_t>::max())
    update_at /= 1000;
  if (update_at > std::numeric_limits<uint32_t>::max())
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(update_at);
}

inline Memorydata ToMemorydata(const MemoryItem& item, bool is_selected) {
  Memorydata row;
  row.content = item.memory_content;
  row.timestamp = RowTimestamp(item.update_at);
  row.type = item.status;
  row.memory_id = item.memory_id;
  row.update_id = item.update_id;
  row.is_selected = is_selected;
  return row;
}

// `a` minus `b`, stopping at 0: a count never wraps to 4294967295.
inline uint32_t LowerCount(uint32_t a, uint64_t b) {
  return b >= a ? 0u : static_cast<uint32_t>(a - b);
}

}  // namespace tv::Memory
