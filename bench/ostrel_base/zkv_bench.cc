// Reads and writes of a key-value store file, beside bare SQLite doing the
// same on the same schema: the store's table, write-ahead log,
// synchronous=NORMAL, statements prepared once and kept, one connection
// behind one lock (the store is shared by threads, so is the peer). The
// sides alternate round by round (alternated_runs.h).
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/zkv/zkv.h"
#include "util/crypto/crypto.h"

namespace {

namespace fs = std::filesystem;
using base::zkv::ZKV;
using base::zkv::ZKVVersionConfig;

// Keys hold the values 0 to 999, so no stored integer is negative and a read that falls back to -1
// can be told from a hit.
constexpr int kKeys = 1000;

// The peer: the store's schema and settings, kept statements, no checks
// beyond the value's kind.
class RawStore {
 public:
  explicit RawStore(const std::string& path) {
    // NOMUTEX turns off SQLite's own locking of the connection, so each public method has to take
    // mutex_ before touching it.
    sqlite3_open_v2(
        path.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
        nullptr);
    sqlite3_busy_timeout(db_, 10000);
    // The value column has no declared type, so SQLite keeps integers and text as they were bound;
    // the type column tells readers which kind to expect.
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, "
                 "type INTEGER NOT NULL, value) WITHOUT ROWID;"
                 "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY NOT "
                 "NULL, value INTEGER NOT NULL) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    // Both statements name the kv table, so they can be prepared only after the schema above
    // exists.
    sqlite3_prepare_v3(db_, "SELECT type, value FROM kv WHERE key = ?1", -1,
                       SQLITE_PREPARE_PERSISTENT, &get_, nullptr);
    sqlite3_prepare_v3(
        db_, "INSERT OR REPLACE INTO kv(key, type, value) VALUES(?1, ?2, ?3)",
        -1, SQLITE_PREPARE_PERSISTENT, &put_, nullptr);
  }
  ~RawStore() {
    // Statements go before the connection: close_v2 would otherwise keep the connection open until
    // the last of them is finalized.
    sqlite3_finalize(get_);
    sqlite3_finalize(put_);
    sqlite3_close_v2(db_);
  }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  // The type numbers are the store's (kZKVTypeInt64, kZKVTypeString).
  int64_t GetInt64(std::string_view key, int64_t fallback) {
    std::lock_guard lock(mutex_);
    BindKey(get_, key);
    int64_t out = fallback;
    // A missing key, a row of another type and a value not stored as an integer all leave the
    // fallback in place. For "absent" with -1, the step yields no row and -1 comes back.
    if (sqlite3_step(get_) == SQLITE_ROW &&
        sqlite3_column_int(get_, 0) == base::zkv::kZKVTypeInt64 &&
        sqlite3_column_type(get_, 1) == SQLITE_INTEGER) {
      out = sqlite3_column_int64(get_, 1);
    }
    Done(get_);
    return out;
  }
  std::string GetString(std::string_view key) {
    std::lock_guard lock(mutex_);
    BindKey(get_, key);
    std::string out;
    if (sqlite3_step(get_) == SQLITE_ROW &&
        sqlite3_column_int(get_, 0) == base::zkv::kZKVTypeString) {
      // The pointer belongs to the statement and dies at its reset, so the bytes are copied out
      // before Done. It is null for a zero-length value, which then reads as an empty string.
      const void* data = sqlite3_column_blob(get_, 1);
      if (data)
        out.assign(static_cast<const char*>(data),
                   sqlite3_column_bytes(get_, 1));
    }
    Done(get_);
    return out;
  }
  bool SetInt64(std::string_view key, int64_t value) {
    std::lock_guard lock(mutex_);
    BindKey(put_, key);
    sqlite3_bind_int(put_, 2, base::zkv::kZKVTypeInt64);
    sqlite3_bind_int64(put_, 3, value);
    const bool ok = sqlite3_step(put_) == SQLITE_DONE;
    Done(put_);
    return ok;
  }
  bool SetString(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    BindKey(put_, key);
    sqlite3_bind_int(put_, 2, base::zkv::kZKVTypeString);
    sqlite3_bind_text(put_, 3, value.data(), static_cast<int>(value.size()),
                      SQLITE_STATIC);
    // An INSERT returns no rows, so success is SQLITE_DONE, not SQLITE_ROW.
    const bool ok = sqlite3_step(put_) == SQLITE_DONE;
    Done(put_);
    return ok;
  }

 private:
  // The key is parameter 1 in both statements. SQLITE_STATIC makes SQLite keep the caller's
  // pointer without copying, so the bytes must outlive the step; Done drops the binding before the
  // caller gets control back.
  static void BindKey(sqlite3_stmt* s, std::string_view key) {
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()),
                      SQLITE_STATIC);
  }
  // Reset ends the statement's implicit transaction and readies it for the next call; it leaves
  // bindings alone, hence the separate clear. Must run with mutex_ held.
  static void Done(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }

  // Guards the kept statements as well as the connection: their bindings and current row are
  // shared by all callers.
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
};

// The store's calls, for either side.
struct ZkvSide {
  std::unique_ptr<ZKV> store;
  int64_t GetInt64(std::string_view k, int64_t d) {
    return store->GetInt64(k, d);
  }
  std::string GetString(std::string_view k) { return store->GetString(k); }
  bool SetInt64(std::string_view k, int64_t v) { return store->SetInt64(k, v); }
  bool SetString(std::string_view k, std::string_view v) {
    return store->SetString(k, v);
  }
};

// A fresh folder with kKeys keys of each kind, removed at the end.
template <typename Side>
class StoreFixture {
 public:
  StoreFixture() {
    // The random suffix keeps one fixture's store apart from another's.
    dir_ = fs::temp_directory_path() / ("zkv_bench_" + util::crypto::Random());
    fs::create_directories(dir_);
    const std::string path = (dir_ / "store").string();
    // The branch must be chosen at compile time: RawStore has no store member, and ZkvSide has no
    // constructor taking a path.
    if constexpr (std::is_same_v<Side, ZkvSide>) {
      side_ = std::make_unique<ZkvSide>();
      side_->store = ZKV::Concurrent(
          path,
          ZKVVersionConfig::KeepOldVersionAndUseLatestVersionForNewFile());
    } else {
      side_ = std::make_unique<RawStore>(path);
    }
    // Key 5 becomes "settings.key.5" holding 5 and "s.settings.key.5" holding 100 bytes; GetString
    // relies on that prefix and length.
    for (int i = 0; i < kKeys; ++i) {
      keys_.push_back("settings.key." + std::to_string(i));
      side_->SetInt64(keys_.back(), i);
      side_->SetString("s." + keys_.back(), std::string(100, 'v'));
    }
  }
  ~StoreFixture() {
    // The store is closed before its folder is deleted, since some platforms refuse to remove open
    // files. The error code overload keeps a failed removal from throwing out of the destructor.
    side_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Side& side() { return *side_; }
  // Wraps around, so callers can count up without a bound: index 1003 gives key 3.
  const std::string& key(size_t i) const { return keys_[i % keys_.size()]; }

 private:
  fs::path dir_;
  std::unique_ptr<Side> side_;
  std::vector<std::string> keys_;
};

template <typename Side>
void GetInt64(benchmark::State& state) {
  // One fixture per Side, shared by all threads of a run. Thread 0 creates it before the loop and
  // deletes it after; the others touch it only inside the loop, whose start and end the benchmark
  // library synchronizes across threads.
  static StoreFixture<Side>* fixture = nullptr;
  if (state.thread_index() == 0)
    fixture = new StoreFixture<Side>;
  // Spreads the threads over the keys: four threads start at 0, 7, 14 and 21.
  size_t i = state.thread_index() * 7;
  for (auto _ : state) {
    if (fixture->side().GetInt64(fixture->key(i++), -1) < 0) {
      state.SkipWithError("key not read");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete fixture;
    fixture = nullptr;
  }
}

template <typename Side>
void GetString(benchmark::State& state) {
  StoreFixture<Side> fixture;
  size_t i = 0;
  for (auto _ : state) {
    if (fixture.side().GetString("s." + fixture.key(i++)).size() != 100) {
      state.SkipWithError("key not read");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Side>
void GetMissing(benchmark::State& state) {
  StoreFixture<Side> fixture;
  for (auto _ : state)
    benchmark::DoNotOptimize(fixture.side().GetInt64("absent", -1));
  state.SetItemsProcessed(state.iterations());
}

template <typename Side>
void SetInt64(benchmark::State& state) {
  StoreFixture<Side> fixture;
  size_t i = 0;
  for (auto _ : state) {
    // The first pass rewrites the values the fixture stored; from i = 1000 on they change, as key
    // 0 then gets 1000.
    if (!fixture.side().SetInt64(fixture.key(i), static_cast<int64_t>(i))) {
      state.SkipWithError("write failed");
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Side>
void SetString(benchmark::State& state) {
  StoreFixture<Side> fixture;
  const std::string value(state.range(0), 'x');
  size_t i = 0;
  for (auto _ : state) {
    // These keys lack the "s." prefix, so the first pass replaces integer rows with strings and
    // later passes overwrite strings.
    if (!fixture.side().SetString(fixture.key(i++), value)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counts value bytes only, not the keys.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <void (*Zkv)(benchmark::State&), void (*Raw)(benchmark::State&)>
void Compare(
    const std::string& name,
    std::function<void(benchmark::internal::Benchmark*)> configure = {}) {
  alternated_runs::Add(
      {name, std::move(configure), {{"zkv", Zkv}, {"sqlite-kept", Raw}}});
}

}  // namespace

int main(int argc, char** argv) {
  Compare<GetInt64<ZkvSide>, GetInt64<RawStore>>("ZkvGetInt64");
  // GetInt64 is the one benchmark here whose fixture is shared between threads; the others build a
  // local one per thread. Real time is used because a thread waiting for the lock burns little CPU
  // time.
  Compare<GetInt64<ZkvSide>, GetInt64<RawStore>>(
      "ZkvGetInt64/4threads",
      [](benchmark::internal::Benchmark* b) { b->Threads(4)->UseRealTime(); });
  Compare<GetString<ZkvSide>, GetString<RawStore>>("ZkvGetString");
  Compare<GetMissing<ZkvSide>, GetMissing<RawStore>>("ZkvGetMissing");
  Compare<SetInt64<ZkvSide>, SetInt64<RawStore>>("ZkvSetInt64");
  Compare<SetString<ZkvSide>, SetString<RawStore>>(
      "ZkvSetString/100",
      [](benchmark::internal::Benchmark* b) { b->Arg(100); });
  Compare<SetString<ZkvSide>, SetString<RawStore>>(
      "ZkvSetString/10000",
      [](benchmark::internal::Benchmark* b) { b->Arg(10000); });
  return alternated_runs::Main(argc, argv, {});
}
