// The memory list of favorites: order, replacement, drops and removal.
#include "kevda/services/favorite/favorite_cache_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kevda {
namespace {

using base::variant::Variant;
using base::variant::VariantArray;

Variant Item(int64_t seq, const std::string& id) {
  Variant m(base::variant::kVariantTypeMap);
  m.Set("seq_id", Variant(seq));
  m.Set("favorite_id", Variant(id));
  return m;
}

VariantArray Items(const std::vector<std::pair<int64_t, std::string>>& v) {
  VariantArray out;
  for (const auto& [seq, id] : v)
    out.push_back(Item(seq, id));
  return out;
}

std::string Listed(const FavoriteCacheManager& cache) {
  std::string out;
  for (const Variant& item : cache.GetFavoriteList().AsArray())
    out += (out.empty() ? "" : ",") + item.GetString("favorite_id") + "@" +
           std::to_string(item.GetInteger("seq_id"));
  return out;
}

TEST(FavoriteCacheManagerTest, UpdatesKeepOneEntryPerSequenceNewestFirst) {
  FavoriteCacheManager cache;
  EXPECT_TRUE(cache.GetFavoriteList().IsArray());
  cache.UpdateMemoryCache(Items({{2, "b"}, {5, "e"}, {3, "c"}}), {});
  EXPECT_EQ(Listed(cache), "e@5,c@3,b@2");
  // The same sequence replaces; a dropped one goes; an unknown one is
  // ignored.
  cache.UpdateMemoryCache(Items({{3, "c2"}, {1, "a"}}), {5, 99});
  EXPECT_EQ(Listed(cache), "c2@3,b@2,a@1");
  EXPECT_EQ(cache.GetFavoriteCount(), 3u);
  // Nothing in, nothing out: the same content.
  cache.UpdateMemoryCache({}, {});
  EXPECT_EQ(Listed(cache), "c2@3,b@2,a@1");
}

TEST(FavoriteCacheManagerTest, RemovalTellsTheListenerOfCachedIdsOnly) {
  FavoriteCacheManager cache;
  std::vector<std::string> heard;
  cache.SetRemovedListener([&](const std::string& id) { heard.push_back(id); });
  cache.UpdateMemoryCache(Items({{3, "c"}, {2, "b"}, {1, "a"}}), {});
  cache.RemoveFromCache({"b", "nobody"});
  EXPECT_EQ(heard, std::vector<std::string>{"b"});
  EXPECT_EQ(Listed(cache), "c@3,a@1");
  EXPECT_EQ(cache.GetFavoriteCount(), 2u);
  // Its sequence left the map too: a later update does not bring it back.
  cache.UpdateMemoryCache({}, {});
  EXPECT_EQ(Listed(cache), "c@3,a@1");

  cache.ClearMemoryCache();
  EXPECT_EQ(cache.GetFavoriteCount(), 0u);
  EXPECT_TRUE(cache.GetFavoriteList().AsArray().empty());
  EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
}  // namespace kevda
