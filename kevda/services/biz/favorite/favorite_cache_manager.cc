/*
 * Holds favorites in memory twice: in a map keyed by seq_id and in a list of the same items. An
 * update changes the map and rebuilds the list from it, while a removal by favorite_id searches
 * the list and then drops the matching map entries.
 */
#include "kevda/services/biz/favorite/favorite_cache_manager.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda {

using base::variant::Variant;

FavoriteCacheManager::FavoriteCacheManager()
    : favorite_list_(base::variant::kVariantTypeArray) {
  KLOG(6) << "construct";
}

FavoriteCacheManager::~FavoriteCacheManager() {
  KLOG(6) << "destruct";
}

void FavoriteCacheManager::SetRemovedListener(RemovedListener listener) {
  removed_listener_ = std::move(listener);
}

void FavoriteCacheManager::ClearMemoryCache() {
  KLOG(6) << "clear cache";
  favorite_map_.clear();
  favorite_list_.AsArray().clear();
}

void FavoriteCacheManager::RemoveFromCache(
    const std::vector<std::string>& favorite_ids) {
  auto& list = favorite_list_.AsArray();
  for (const std::string& id : favorite_ids) {
    std::vector<int64_t> seqs;
    // Several items can share one favorite_id, so all their seq_ids are gathered for the map,
    // which cannot be searched by favorite_id. The listener is called once for each id found and
    // not for an unknown one.
    std::erase_if(list, [&](const Variant& item) {
      if (item.GetString("favorite_id") != id)
        return false;
      seqs.push_back(item.GetInteger("seq_id"));
      return true;
    });
    if (seqs.empty())
      continue;
    if (removed_listener_)
      removed_listener_(id);
    for (int64_t seq : seqs)
      favorite_map_.erase(seq);
  }
  KLOG(6) << "delete favorite success, delete count:" << favorite_ids.size()
          << ", remain:" << list.size();
}

void FavoriteCacheManager::UpdateMemoryCache(
    const base::variant::VariantArray& items,
    const std::set<int64_t>& remove_seqs) {
  // Items go in before removals, so a seq_id in both, say 7, ends up removed. An item with a known
  // seq_id replaces the old one.
  for (const Variant& item : items)
    favorite_map_.insert_or_assign(item.GetInteger("seq_id"), item);
  for (int64_t seq : remove_seqs)
    favorite_map_.erase(seq);
  auto& list = favorite_list_.AsArray();
  list.clear();
  list.reserve(favorite_map_.size());
  for (const auto& [seq, item] : favorite_map_)
    list.push_back(item);
  list.shrink_to_fit();
  KLOG(6) << "update cache finish, insert items : " << items.size()
          << ", remove items, " << remove_seqs.size()
          << ", remain:" << favorite_map_.size();
}

}  // namespace kevda
