// The home drawer's next page as the project model handles it: a 20-row
// server page put into a cached list of 1,000 conversations
// (PutConversationListLoadMoreDataToCache: dedup, merge, sort, the merged
// list rebuilt) and the list data of event 8 written as the JSON text the
// page receives. The peer is the base library's JSON writer alone, writing
// the same 1,000 conversation maps.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/json/json_convert.h"
#include "base/log/log.h"
#include "base/variant/variant.h"
#include "quenmark/models/project/conversation_cache.h"

namespace {

using base::variant::Variant;

constexpr int kCached = 1000;
constexpr int kPage = 20;

// A conversation as the project service hands it out.
Variant Conversation(int n, uint64_t last_replied_at) {
  Variant map(base::variant::kVariantTypeMap);
  map.Set("id", "conv-" + std::to_string(n));
  map.Set("title", "A conversation about topic number " + std::to_string(n));
  map.Set("model_id", "");
  map.Set("model_version", "");
  map.Set("agent_id", "naQivTmsDa");
  map.Set("agent_name", "");
  map.Set("chat_type", 0);
  map.Set("first_replied_at", Variant(last_replied_at - 100));
  map.Set("last_replied_at", Variant(last_replied_at));
  map.Set("last_replied_tag", "earlier");
  map.Set("deleted_at", Variant(uint64_t{0}));
  map.Set("data_time_tag", "");
  map.Set("top_time", Variant(uint64_t{n % 50 == 0 ? last_replied_at : 0}));
  map.Set("chat_model_id", "");
  map.Set("chat_model_ext_info", "");
  map.Set("description", "The last reply of conversation " + std::to_string(n) +
                             ", cut to one line.");
  map.Set("conversation_type", 0);
  return map;
}

Variant Conversations(int first, int count) {
  Variant list(base::variant::kVariantTypeArray);
  for (int n = first; n < first + count; ++n)
    list.Add(Conversation(n, 1700000000u - static_cast<uint64_t>(n) * 60));
  return list;
}

void BM_PutPageAndWriteEvent(benchmark::State& state) {
  base::log::SetLogLevel(4);
  tv::ConversationCache cache;
  cache.InitOrActiveProject("");
  cache.PutConversationListLoadMoreDataToCache("", Conversations(0, kCached),
                                               kCached, false);
  // The next page repeats the rows after the list's last cursor: the same
  // 20 every time, so the list stays at 1,000 plus the page.
  const Variant page = Conversations(kCached, kPage);
  size_t bytes = 0;
  for (auto _ : state) {
    auto put = cache.PutConversationListLoadMoreDataToCache(
        "", page, kCached + kPage, false);
    // Event 8's list data, as the model builds it from the put's copy.
    Variant data(base::variant::kVariantTypeMap);
    data.Set("list", std::move(put.result["list"]));
    data.Set("total_count", Variant(cache.GetTotalCount("")));
    data.Set("project_id", "");
    std::string text = base::json::VariantToJsonStr(data);
    bytes = text.size();
    benchmark::DoNotOptimize(put);
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_WriterAlone(benchmark::State& state) {
  Variant data(base::variant::kVariantTypeMap);
  data.Set("list", Conversations(0, kCached + kPage));
  data.Set("total_count", Variant(uint64_t{kCached + kPage}));
  data.Set("project_id", "");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = base::json::VariantToJsonStr(data);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Comparison next_page{
      "HomeDrawerNextPage",
      [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond);
      },
      {{"ours", BM_PutPageAndWriteEvent}, {"writer", BM_WriterAlone}}};
  alternated_runs::Add(next_page);
  return alternated_runs::Main(argc, argv, [] {});
}
