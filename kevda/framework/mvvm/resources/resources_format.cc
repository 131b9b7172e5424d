/*
 * Reads a FlatBuffers resources file in place. GetVerifiedResTable checks the bytes,
 * IndexResourceEntries maps ids to entries of the resulting table, and ReadResourceItem extracts
 * the content of one item. Verification has to come first, because the generated accessors follow
 * offsets without bounds checks. The table and the indexed entries point into the caller's buffer,
 * which must stay alive and unchanged while they are used.
 */
#include "kevda/framework/mvvm/resources/resources_format.h"

#include "resources_generated.h"

namespace kevda {

namespace {

// The verifier refuses a file that nests deeper or visits more tables than this, which bounds its
// stack use and running time on a malformed file.
constexpr uint32_t kMaxDepth = 64;
constexpr uint32_t kMaxTables = 1000000;

// An absent string and an empty one both come out as an empty view.
std::string_view Text(const flatbuffers::String* string) {
  return string ? std::string_view(string->data(), string->size())
                : std::string_view();
}

}  // namespace

const res::ResTable* GetVerifiedResTable(const uint8_t* data, size_t size) {
  // The verifier asserts on an oversized buffer instead of refusing it, and
  // checks alignment relative to the buffer's start only: a misaligned start
  // would make every aligned field a misaligned read.
  if (!data || size == 0 || size >= FLATBUFFERS_MAX_BUFFER_SIZE ||
      reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) != 0) {
    return nullptr;
  }
  flatbuffers::Verifier::Options options;
  options.max_depth = kMaxDepth;
  options.max_tables = kMaxTables;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(data, size, options);
  if (!res::VerifyResTableBuffer(verifier))
    return nullptr;
  return res::GetResTable(data);
}

std::unordered_map<uint32_t, const res::ResEntry*> IndexResourceEntries(
    const res::ResTable* table) {
  std::unordered_map<uint32_t, const res::ResEntry*> index;
  if (!table || !table->packages() || table->packages()->size() == 0)
    return index;
  // Only the first package is indexed; ids of later packages are not found.
  const res::ResPackage* package = table->packages()->Get(0);
  if (!package || !package->types())
    return index;
  // A missing package, type or entry id counts as 0 instead of dropping the entry.
  const uint32_t package_id =
      package->package_id() ? package->package_id()->id() : 0;
  for (const res::ResType* type : *package->types()) {
    if (!type || !type->entries())
      continue;
    const uint32_t type_id = type->type_id() ? type->type_id()->id() : 0;
    for (const res::ResEntry* entry : *type->entries()) {
      if (!entry)
        continue;
      const uint32_t entry_id = entry->entry_id() ? entry->entry_id()->id() : 0;
      // When two entries share an id, the later one replaces the earlier.
      index[MakeResourceId(package_id, type_id, entry_id)] = entry;
    }
  }
  return index;
}

// Takes the first kind present in the order file, string, raw string, reference. `reference` is
// written for kReference only, so for other kinds it keeps its previous value. A reference is
// reported by id, not followed. On false, `value` is unchanged.
bool ReadResourceItem(const res::ResItem* item, ResourceItemValue* value) {
  if (!item || !value)
    return false;
  if (const res::ResFileReference* file = item->file()) {
    value->kind = ResourceItemValue::kFile;
    value->text = Text(file->path());
    return true;
  }
  if (const res::ResString* str = item->str()) {
    value->kind = ResourceItemValue::kString;
    value->text = Text(str->value());
    return true;
  }
  if (const res::ResRawString* raw = item->raw_str()) {
    value->kind = ResourceItemValue::kRawString;
    value->text = Text(raw->value());
    return true;
  }
  if (const res::ResReference* ref = item->ref()) {
    value->kind = ResourceItemValue::kReference;
    value->text = std::string_view();
    value->reference = ref->id();
    return true;
  }
  return false;
}

}  // namespace kevda
