// The remote configuration's start-up load: DataManager::Init over a store
// of 2,000 items on the caller's thread (the store opened, every item read,
// parsed and decoded into the value map), beside a plain SQLite query of the
// same rows whose item and value documents the project's JSON reader parses
// into the same map.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "kestrand/core/internal/data/data_manager.h"
#include "kestrand/core/internal/data/decoder.h"
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"

namespace {

// MakeStore writes one entry more than this, the request context, which the peer keeps out of its
// map so that its final size check matches.
constexpr int kItems = 2000;

// Set once by MakeStore, then read by StorePath and by the clean-up in main.
std::string& Folder() {
  static std::string folder;
  return folder;
}

std::string StorePath() {
  return Folder() + "/store";
}

// Must run before either benchmark, since both open StorePath(). The local store is destroyed on
// return, before the first run opens its own.
void MakeStore() {
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
  char pattern[] = "/tmp/dynamic_config_bench_XXXXXX";
  Folder() = mkdtemp(pattern);
  kevda::dynamic_resource::QuarneZKVStorageImpl store(StorePath());
  for (int i = 0; i < kItems; ++i) {
    kestrand::Config item("config.key." + std::to_string(i));
    item.op = 1;
    // The value is a JSON document held as a string inside the item, which is why the peer parses
    // twice. For i = 3 it holds "value number 3 with some text" and switch_state 1.
    item.value = "{\"config_value_type\":1,\"config_value\":\"value number " +
                 std::to_string(i) +
                 " with some text\",\"switch_state\":" + std::to_string(i % 2) +
                 "}";
    item.report.hit_sub_task_id = std::to_string(i);
    item.biz_content.tab.exp_data = "exp" + std::to_string(i);
    item.debug_info = "debug";
    store.setStringForKey(kestrand::EncodeStoredConfig(item), item.key);
  }
  store.setString(kestrand::kRequestContextKey, "context-token");
}

// The setting is shared by the iterations, while the store and the manager are new in each, so
// opening and releasing them count in the time. The lookup of item 0 turns a failed load into a
// reported error.
void BM_DataManagerInit(benchmark::State& state) {
  auto setting = std::make_shared<kestrand::KestrandSetting>(
      kestrand::KestrandSettingParam());
  for (auto _ : state) {
    auto store =
        std::make_shared<kevda::dynamic_resource::QuarneZKVStorageImpl>(
            StorePath());
    auto manager = std::make_shared<kestrand::DataManager>(setting, store);
    manager->Init();
    if (!manager->GetDataByKey("config.key.0"))
      state.SkipWithError("items missing");
  }
}

// Opens, reads and closes the database within each iteration, to match what the other side pays.
void BM_SqliteAndJson(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(StorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, value FROM kv", -1, &statement,
                       nullptr);
    std::map<std::string, std::shared_ptr<kestrand::KestrandData>> data;
    std::string context;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const std::string key(
          reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      const char* text =
          reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      // Asked after sqlite3_column_text, so it is the byte length of the UTF-8 text just fetched.
      const int length = sqlite3_column_bytes(statement, 1);
      if (key == kestrand::kRequestContextKey) {
        context.assign(text, static_cast<size_t>(length));
        continue;
      }
      base::json::JsonValue item;
      // ParseFromJson returns 0 on success. A row that fails here or below is left out, and the
      // size check then reports it.
      if (item.ParseFromJson(text, static_cast<size_t>(length)) != 0)
        continue;
      base::json::JsonValue value;
      const std::string document = item["value"].AsString();
      if (value.ParseFromJson(document.data(), document.size()) != 0)
        continue;
      auto record = std::make_shared<kestrand::KestrandData>(key);
      record->config_value_type =
          static_cast<int32_t>(value["config_value_type"].AsInteger());
      record->config_value = value["config_value"].AsString();
      record->switch_state =
          static_cast<int32_t>(value["switch_state"].AsInteger());
      record->report.hit_sub_task_id =
          item["report"]["hitSubTaskID"].AsString();
      record->exp_data = item["bizContent"]["tab"]["expData"].AsString();
      record->debug_info = item["debugInfo"].AsString();
      data.emplace(key, std::move(record));
    }
    // sqlite3_close refuses a connection that still has unfinalized statements, so the statement
    // goes first.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (data.size() != kItems)
      state.SkipWithError("items missing");
  }
}

}  // namespace

int main(int argc, char** argv) {
  MakeStore();
  alternated_runs::Comparison init;
  init.name = "DynamicConfigInit";
  init.configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->MinTime(0.5);
  };
  init.sides = {{"ours", BM_DataManagerInit}, {"peer", BM_SqliteAndJson}};
  alternated_runs::Add(init);
  return alternated_runs::Main(argc, argv, [] {
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
  });
}
