/*
 * Hands out ids in rising order and lets an entry be reached or closed only under the owner that
 * added it.
 */
#include "webshell/plugins/resource_table.h"

#include <utility>

namespace webshell::plugins {

uint32_t ResourceTable::Add(std::string owner,
                            Kind kind,
                            std::shared_ptr<void> object) {
  if (exhausted_)
    return 0;
  uint32_t rid = next_;
  // UINT32_MAX is itself handed out once; incrementing past it would wrap to 0, the failure value.
  if (next_ == UINT32_MAX)
    exhausted_ = true;
  else
    ++next_;
  entries_.emplace(rid, Entry{std::move(owner), kind, std::move(object)});
  return rid;
}

std::shared_ptr<void> ResourceTable::FindRaw(std::string_view owner,
                                             uint32_t rid,
                                             Kind kind) const {
  auto it = entries_.find(rid);
  // An unknown id, a foreign owner and a wrong kind all give the same null. The kind check is what
  // Find's static cast relies on.
  if (it == entries_.end() || it->second.owner != owner ||
      it->second.kind != kind)
    return nullptr;
  return it->second.object;
}

bool ResourceTable::Close(std::string_view owner, uint32_t rid) {
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner)
    return false;
  // Destroyed after the erase: a destructor that adds, finds or closes
  // resources sees a consistent table and no dangling iterator.
  std::shared_ptr<void> object = std::move(it->second.object);
  entries_.erase(it);
  object.reset();
  return true;
}

bool ResourceTable::Close(std::string_view owner, uint32_t rid, Kind kind) {
  auto it = entries_.find(rid);
  // Checks the kind only; the call below checks the owner.
  if (it == entries_.end() || it->second.kind != kind)
    return false;
  return Close(owner, rid);
}

}  // namespace webshell::plugins
