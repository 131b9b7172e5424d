// The entity reading of a streamed answer's events: each event's JSON text
// is read straight into the record of its type with simdjson's On-Demand
// API, no value tree in between. It gives exactly what the JsonValue reading
// (entity_json_value_decoder.h) gives; text it cannot settle on its own
// (not JSON, a number beyond 64 bits, nesting at the depth limit, a root
// that is not an object) it leaves to that reading. simdjson picks the
// processor's own kernel when the library loads, so there is one build.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "kevda/services/chat/protocols/entity_object.h"

namespace kevda {

// The record of `json`, or null when the text is left to the JsonValue
// reading (nothing is logged then). Thread-safe: each thread keeps its own
// parser.
std::unique_ptr<BaseEntityObject> DecodeEntityOnDemand(std::string_view json);

// The record classes a stream keeps one of each.
inline constexpr size_t kEntityRecordKinds = 12;

// The records of one stream's events: each event is read into the record of
// its class kept here, cleared and refilled (its strings keep their
// capacity), and reads as CreateFromJson reads it. Not thread-safe; one
// reader at a time.
class EntityRecordCache {
 public:
  EntityRecordCache();
  EntityRecordCache(const EntityRecordCache&) = delete;
  EntityRecordCache& operator=(const EntityRecordCache&) = delete;
  ~EntityRecordCache();

  // The record of `json`, the cache's own: valid until the next Read.
  BaseEntityObject& Read(std::string_view json);

  // The record of the last Read, now the caller's (null when there was
  // none or it was taken); the cache makes or is given another for the
  // next event of its class.
  std::unique_ptr<BaseEntityObject> TakeLast();

  // A record taken earlier, for reuse by a later event of its class (its
  // type text does not matter: a refill writes it whole); kept while the
  // cache holds fewer than kSparesPerKind spares of the class, dropped
  // otherwise, and so is a record of a class derived from a record class.
  void GiveBack(std::unique_ptr<BaseEntityObject> record);

 private:
  // Drops the record of the last Read from its slot.
  void DropLast();
  // TakeLast when the record is not simply lifted out of its slot.
  std::unique_ptr<BaseEntityObject> TakeOther();
  // GiveBack for a record that is not simply put into an empty slot.
  void Keep(std::unique_ptr<BaseEntityObject>& record);

  // Records refilled by an event larger than this are dropped afterwards,
  // so that one large event does not pin its memory for the stream's life.
  static constexpr size_t kKeptRecordBytes = 64 << 10;
  // Records in flight between the reader and their users come back in
  // bursts (a batch of events at a time).
  static constexpr size_t kSparesPerKind = 32;

  // One record per class, and after them one of the JsonValue reading,
  // for the texts the others leave; the latter has never any spares.
  std::unique_ptr<BaseEntityObject> slots_[kEntityRecordKinds + 1];
  std::vector<std::unique_ptr<BaseEntityObject>>
      spares_[kEntityRecordKinds + 1];
  BaseEntityObject* last_ = nullptr;
  size_t last_size_ = 0;
  // The slot of the last record read, and the class its records have (null
  // for the JsonValue reading's).
  size_t last_kind_ = kEntityRecordKinds;
  const std::type_info* last_class_ = nullptr;
  const BaseEntityObject* large_taken_ = nullptr;
};

// The usual cases, where a record is lifted out of its slot or put back
// into it, inline in the reader of each event.
inline std::unique_ptr<BaseEntityObject> EntityRecordCache::TakeLast() {
  // Usually the record leaves a slot with no spare to put in its place.
  const size_t kind = last_kind_;
  if ((last_ != nullptr) & (last_size_ <= kKeptRecordBytes) &
      spares_[kind].empty()) [[likely]] {
    last_ = nullptr;
    return std::unique_ptr<BaseEntityObject>(slots_[kind].release());
  }
  return TakeOther();
}

inline void EntityRecordCache::GiveBack(
    std::unique_ptr<BaseEntityObject> record) {
  // Records come back mostly of the class read last, to a slot left empty
  // when they were taken: the class tells the kind, with no look at the
  // type text.
  BaseEntityObject* const given = record.get();
  if (given != nullptr) [[likely]] {
    // A class is known only for a kind's slot, not for the fallback one.
    std::unique_ptr<BaseEntityObject>& slot = slots_[last_kind_];
    if (given != large_taken_ && &typeid(*given) == last_class_ && !slot)
        [[likely]] {
      slot.swap(record);
      return;
    }
  }
  Keep(record);
}

}  // namespace kevda
