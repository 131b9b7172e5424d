// The favorites list as a page gets it: a server page of 20 favorites turned
// into list item maps and merged into the memory list of 1,000 favorites
// (the same sequences again, as a refresh brings them), then the whole list
// written as the JSON text the page receives; beside the base library's
// JSON writer alone on the same 1,000 maps. Alternated rounds.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/json/json_convert.h"
#include "base/variant/variant.h"
#include "kevda/services/favorite/favorite_biz_service_impl.h"
#include "kevda/services/favorite/favorite_cache_manager.h"
#include "kevda/services/favorite/favorite_cgi_manager.h"

namespace {

using base::variant::Variant;

constexpr int kCached = 1000;
constexpr int kPage = 20;

kevda::CGIFavoriteItemInfo ItemOf(int n) {
  kevda::CGIFavoriteItemInfo item;
  item.type = 1 + n % 5;
  item.seq_id = 100000 + n;
  item.timestamp = 1700000000000 + n;
  item.favorite_id = "fav-" + std::to_string(item.seq_id);
  item.title = "A saved answer about topic " + std::to_string(n);
  item.desc = "The first words of the answer that was kept, number " +
              std::to_string(n) + ", as the list shows them";
  if (n % 4 == 0)
    item.ext =
        "{\"agent_id\": \"naQivTmsDa\", \"source\": " + std::to_string(n % 7) +
        "}";
  return item;
}

struct Fixture {
  Fixture() {
    std::vector<kevda::CGIFavoriteItemInfo> all;
    for (int n = 0; n < kCached; ++n)
      all.push_back(ItemOf(n));
    cache.UpdateMemoryCache(kevda::ReadFavoriteListFromCGIResult(all).AsArray(),
                            {});
    for (int n = 500; n < 500 + kPage; ++n)
      page.push_back(ItemOf(n));
    list = cache.GetFavoriteList();
  }
  kevda::FavoriteCacheManager cache;
  std::vector<kevda::CGIFavoriteItemInfo> page;
  Variant list;  // the same 1,000 maps, for the writer alone
};

Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

void BM_OursMergeAndWrite(benchmark::State& state) {
  Fixture& f = Get();
  size_t bytes = 0;
  for (auto _ : state) {
    const Variant items = kevda::ReadFavoriteListFromCGIResult(f.page);
    f.cache.UpdateMemoryCache(items.AsArray(), {});
    const std::string text =
        base::json::VariantToJsonStr(f.cache.GetFavoriteList());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["cached"] = static_cast<double>(f.cache.GetFavoriteCount());
}

void BM_PeerWriterAlone(benchmark::State& state) {
  Fixture& f = Get();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = base::json::VariantToJsonStr(f.list);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Comparison list;
  list.name = "FavoritePageMergedAndWritten";
  list.configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond);
  };
  list.sides = {{"ours", BM_OursMergeAndWrite},
                {"writer_alone", BM_PeerWriterAlone}};
  alternated_runs::Add(list);
  return alternated_runs::Main(argc, argv, [] {});
}
