#include "webshell/plugins/resource_table.h"

#include <utility>

namespace webshell::plugins {

uint32_t ResourceTable::Add(std::string owner, Kind kind,
                            std::shared_ptr<void> object) {
  uint32_t rid = next_++;
  entries_.emplace(rid, Entry{std::move(owner), kind, std::move(object)});
  return rid;
}

std::shared_ptr<void> ResourceTable::FindRaw(std::string_view owner,
                                             uint32_t rid, Kind kind) const {
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner ||
      it->second.kind != kind)
    return nullptr;
  return it->second.object;
}

bool ResourceTable::Close(std::string_view owner, uint32_t rid) {
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.owner != owner)
    return false;
  entries_.erase(it);
  return true;
}

}  // namespace webshell::plugins
