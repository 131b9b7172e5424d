// The favorites list held in memory: list item maps keyed by their "seq_id",
// offered as one array from the highest "seq_id" down. The favorites service
// owns it and is told, through the removed listener, which favorites a
// delete took out.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/variant/variant.h"

namespace kevda {

class FavoriteCacheManager {
 public:
  using RemovedListener = std::function<void(const std::string& favorite_id)>;

  FavoriteCacheManager();
  ~FavoriteCacheManager();
  FavoriteCacheManager(const FavoriteCacheManager&) = delete;
  FavoriteCacheManager& operator=(const FavoriteCacheManager&) = delete;

  void SetRemovedListener(RemovedListener listener);
  void ClearMemoryCache();
  // The listener hears each id that was cached; it must not call back into
  // the cache.
  void RemoveFromCache(const std::vector<std::string>& favorite_ids);
  // Stores each item under its "seq_id" (a later one replaces an earlier
  // one) and drops the listed sequences.
  void UpdateMemoryCache(const base::variant::VariantArray& items,
                         const std::set<int64_t>& remove_seqs);
  size_t GetFavoriteCount() const { return favorite_map_.size(); }
  const base::variant::Variant& GetFavoriteList() const {
    return favorite_list_;
  }

 private:
  RemovedListener removed_listener_;
  // The cached sequences; each favorite itself lives once, in the list, so
  // that a page merged into a long list copies only the page.
  std::set<int64_t, std::greater<int64_t>> favorite_map_;
  base::variant::Variant favorite_list_;
};

}  // namespace kevda
