/*
 * Keeps the favorites as one array from the highest "seq_id" down, with a set of the same
 * sequences beside it. An update merges a page into the array in one pass, while a removal
 * searches the array by "favorite_id". Each change must touch both the set and the array, since
 * the set supplies the count and the array the content.
 */
#include "kevda/services/favorite/favorite_cache_manager.h"

#include <functional>
#include <map>
#include <utility>

#include "base/log/log_writer.h"

namespace kevda {

using base::variant::Variant;

// The list is an array from the start, so AsArray() works before the first update.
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
    // Erasing loses the items, so their sequences are gathered here to clear the set afterwards;
    // an id may sit under several.
    std::vector<int64_t> seqs;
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
  // The page by sequence, newest first; a later item replaces an earlier.
  std::map<int64_t, const Variant*, std::greater<int64_t>> incoming;
  for (const Variant& item : items)
    incoming.insert_or_assign(item.GetInteger("seq_id"), &item);
  for (const auto& [seq, item] : incoming)
    favorite_map_.insert(seq);
  // Runs after the insertion above, so a sequence both in the page and in remove_seqs ends up
  // dropped.
  for (int64_t seq : remove_seqs) {
    favorite_map_.erase(seq);
    incoming.erase(seq);
  }
  // Both the list and the page run from the highest sequence down: one merge
  // keeps the order, moving the kept favorites and copying the page's.
  auto& old_list = favorite_list_.AsArray();
  base::variant::VariantArray merged;
  merged.reserve(favorite_map_.size());
  auto next = incoming.begin();
  // List 5,3,2 with page 3,1 and 5 removed: 5 is skipped, 3 comes from the page, 2 is moved, and
  // the loop below appends 1.
  for (Variant& kept : old_list) {
    const int64_t seq = kept.GetInteger("seq_id");
    for (; next != incoming.end() && next->first > seq; ++next)
      merged.push_back(*next->second);
    if (next != incoming.end() && next->first == seq) {
      merged.push_back(*next->second);
      ++next;
      continue;
    }
    if (remove_seqs.count(seq))
      continue;
    merged.push_back(std::move(kept));
  }
  for (; next != incoming.end(); ++next)
    merged.push_back(*next->second);
  merged.shrink_to_fit();
  favorite_list_ = Variant(std::move(merged));
  KLOG(6) << "update cache finish, insert items : " << items.size()
          << ", remove items, " << remove_seqs.size()
          << ", remain:" << favorite_map_.size();
}

}  // namespace kevda
