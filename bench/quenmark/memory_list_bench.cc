// The memory list page's next page: 20 memories of kMemory's answer
// appended to a list of 1,000 by the list view model and written by its
// adapter as the page's "memory_list" callback text. The peer writes the
// same 1,020 rows as the same JSON with the base library's writer alone.
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "base/log/log.h"
#include "quenmark/generated/memory/memory_view_model_wrappers.h"
#include "quenmark/models/memory/memory_list_view_model_impl.h"

namespace {

using tv::Memory::MemoryBizModelStub;

// Compares a list view model taking in one more page, with its observer writing the whole state as
// JSON, against the same state built by hand with the JSON writer. Both sides draw their memories
// from Row: one holds rows 0 to 999 and appends Page's rows 1000 to 1019, the other writes rows 0
// to 1019 itself. Both texts end in OnText, so each side pays for the same length scan. main pairs
// the two benchmarks in one comparison instead of registering them singly.
constexpr int kHeld = 1000;
constexpr int kPage = 20;

tv::Memory::Memorydata Row(int n) {
  tv::Memory::Memorydata row;
  row.content = "Prefers green tea over coffee in the morning, memory " +
                std::to_string(n);
  // One minute older per row, so a list built in order of n runs newest first: row 0 has
  // 1766000000 and row 1019 has 1765938860.
  row.timestamp = 1766000000u - static_cast<uint32_t>(n) * 60u;
  row.memory_id = "mem-" + std::to_string(n);
  row.update_id = "upd-" + std::to_string(n);
  return row;
}

MemoryBizModelStub::GetMemoryListResult Page() {
  MemoryBizModelStub::GetMemoryListResult result;
  result.success = true;
  result.total_count = 5000;
  // Numbering goes on from the held rows, so no memory_id of the page (mem-1000 to mem-1019)
  // repeats one of mem-0 to mem-999.
  for (int n = kHeld; n < kHeld + kPage; ++n) {
    tv::Memory::MemoryItem item;
    tv::Memory::Memorydata row = Row(n);
    item.memory_id = row.memory_id;
    item.memory_content = row.content;
    item.update_at = row.timestamp;
    item.update_id = row.update_id;
    result.memory_list.push_back(std::move(item));
  }
  return result;
}

class ListPage : public tv::Memory::MemoryListViewModelImpl {
 public:
  void Hold(const tv::Memory::MemoryList& list) { memory_list_->Set(list); }
  void Append(const MemoryBizModelStub::GetMemoryListResult& result) {
    // The id Row(999) carries as update_id, the last held row; it has to follow kHeld if that
    // changes.
    OnMemoryListResult("upd-999", result);
  }
};

size_t g_text_bytes = 0;
void OnText(const char* json, void*) {
  // Walks the text to its terminating null, so the whole text is read, not just its pointer.
  g_text_bytes = std::char_traits<char>::length(json);
  benchmark::DoNotOptimize(json);
}

void BM_AppendPageAndWriteState(benchmark::State& state) {
  base::log::SetLogLevel(6);
  tv::Memory::MemoryList held;
  for (int n = 0; n < kHeld; ++n)
    held.memory_list.push_back(Row(n));
  held.total_count = 5000;
  held.has_more = true;
  const MemoryBizModelStub::GetMemoryListResult page = Page();
  ListPage view_model;
  tv::IViewModelWrapper* wrapper =
      tv::Memory::MemoryListViewModelWrapperInstance();
  wrapper->ObserveState(&view_model, 1, 0, &OnText,
                        new tv::ArcDescriptor{nullptr, nullptr, nullptr});
  for (auto _ : state) {
    state.PauseTiming();
    // Puts the list back to 1,000 rows before each append; without it the list would go on from
    // the previous round's rows. The clock is stopped because copying the held rows is not part of
    // the page's cost.
    view_model.Hold(held);
    state.ResumeTiming();
    view_model.Append(page);
  }
  state.counters["text_bytes"] = static_cast<double>(g_text_bytes);
}

void BM_WriterAlone(benchmark::State& state) {
  std::vector<tv::Memory::Memorydata> rows;
  for (int n = 0; n < kHeld + kPage; ++n)
    rows.push_back(Row(n));
  // Wraps a uint32 as an object with its digits as a string: 5000 becomes
  // {"_value":"5000","_type":"uint32"}. The timestamp and both counts take this form.
  auto count = [](uint32_t value) {
    base::json::JsonValue number(base::json::kJsonObject);
    number.SetJsonObject("_value",
                         base::json::JsonValue(std::to_string(value)));
    number.SetJsonObject("_type", base::json::JsonValue("uint32"));
    return number;
  };
  size_t bytes = 0;
  for (auto _ : state) {
    // Built anew each round, since the finished list is moved into the state object and that into
    // the outer one.
    base::json::JsonValue list(base::json::kJsonArray);
    for (const tv::Memory::Memorydata& row : rows) {
      base::json::JsonValue item(base::json::kJsonObject);
      item.SetJsonObject("content", base::json::JsonValue(row.content));
      item.SetJsonObject("timestamp", count(row.timestamp));
      item.SetJsonObject(
          "type", base::json::JsonValue(static_cast<long long>(row.type)));
      item.SetJsonObject("memory_id", base::json::JsonValue(row.memory_id));
      item.SetJsonObject("update_id", base::json::JsonValue(row.update_id));
      item.SetJsonObject("is_selected", base::json::JsonValue(row.is_selected));
      list.AddaJsonObject(std::move(item));
    }
    base::json::JsonValue value(base::json::kJsonObject);
    value.SetJsonObject("memory_list", std::move(list));
    value.SetJsonObject("has_more", base::json::JsonValue(true));
    value.SetJsonObject("total_count", count(5000));
    value.SetJsonObject("is_select_all", base::json::JsonValue(false));
    value.SetJsonObject("selected_total_count", count(0));
    base::json::JsonValue object(base::json::kJsonObject);
    // The state sits under its own name, so the key appears twice:
    // {"memory_list":{"memory_list":[...],"has_more":true,...}}.
    object.SetJsonObject("memory_list", std::move(value));
    std::string text = object.ToStyledString();
    bytes = text.size();
    OnText(text.c_str(), nullptr);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Comparison next_page{
      "MemoryListNextPage",
      [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond);
      },
      {{"ours", BM_AppendPageAndWriteState}, {"writer", BM_WriterAlone}}};
  alternated_runs::Add(next_page);
  return alternated_runs::Main(argc, argv, [] {});
}
