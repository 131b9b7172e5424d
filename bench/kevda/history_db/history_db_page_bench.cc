// One page of history conversations (20 rows plus the rows tied with the
// last) read through the history-conversation database manager, from the
// request on kevda's main looper to its callback there, out of a database of
// 100 projects with 100 conversations each; beside it the same SELECTs
// prepared once and stepped with the SQLite C API on the same file. Also a
// page store: 20 rows inserted or replaced, then the trim to 100 per project.
#include <sqlite3.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/project/conversation_database/conversation_database_manager.h"

namespace {

using base::threading::LooperThread;
using base::variant::Variant;

// The seed gives p0 to p99 kPerProject rows each. The same number is the limit OursStore trims to,
// so only the project it adds to goes over it.
constexpr int kProjects = 100;
constexpr int kPerProject = 100;
constexpr int kPage = 20;
// The project both page benchmarks read. OursStore adds rows to p7 alone, so these reads keep
// meeting the seeded rows.
constexpr const char* kProject = "p42";

// Kept outside Fixture because main still needs the path after the fixture is destroyed.
std::string& TempDir() {
  static std::string dir;
  return dir;
}

// Blocks until `task` has run on the main looper, so calling it from that looper would deadlock.
// The lambda may capture locals by reference only because this frame waits for it. Notifying under
// the lock keeps the waiter from returning, and destroying cv, before notify_all is done.
void OnMain(const std::function<void()>& task) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
    task();
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
}

// Runs `call` on the main looper and waits for the callback it is given.
size_t Call(
    const std::function<void(kevda::ConversationDatabaseManager*,
                             kevda::ConversationDatabaseManager::Callback)>&
        call) {
  // The callback shares these locals by reference, so it must come exactly once: with none the
  // caller waits for good, and a second one could write to a dead frame.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  size_t rows = 0;
  LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
    call(kevda::ConversationDatabaseManager::GetInstance(),
         [&](bool, Variant& data) {
           std::lock_guard lock(mutex);
           // The bool is ignored. A result without a "data" array counts as zero rows, which
           // OursPage reports as a short page.
           rows = data.IsMap() && data["data"].IsArray()
                      ? data["data"].AsArray().size()
                      : 0;
           done = true;
           cv.notify_all();
         });
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  return rows;
}

// Five pinned conversations, then unpinned ones whose last_replied_at comes
// in threes, so a page of 20 ends inside a tie.
Variant ProjectRows(int project, int first_time) {
  // Rows 0 to 4 sort first by top_time, so a page of 20 goes on with 15 unpinned rows from row 5.
  // For rows 18, 19 and 20, (101 - i) / 3 is 27 each time: two of them end the page and the third
  // is the tie left over, 21 rows in all. `first_time` shifts both the ids and the times.
  Variant list(base::variant::kVariantTypeArray);
  for (int i = 0; i < kPerProject; ++i) {
    Variant v(base::variant::kVariantTypeMap);
    v.Set("id", Variant("c" + std::to_string(project) + "_" +
                        std::to_string(first_time + i)));
    v.Set("title",
          Variant("A conversation title of some length " + std::to_string(i)));
    v.Set("model_id", Variant("model-1"));
    v.Set("agent_id", Variant("agent-7"));
    v.Set("agent_name", Variant("Helper"));
    v.Set("top_time", Variant(uint64_t(i < 5 ? 5000 + i : 0)));
    v.Set("last_replied_at", Variant(uint64_t(1700000000 + first_time +
                                              (kPerProject + 1 - i) / 3)));
    v.Set("description", Variant(std::string(120, 'd')));
    v.Set("chat_model_ext_info", Variant("{\"k\":1}"));
    list.Add(v);
  }
  return list;
}

// Starts the runtime, logs in, seeds the database through the manager, then opens a raw connection
// with prepared statements on the same file. Each step needs the ones before it.
struct Fixture {
  std::string file;
  sqlite3* raw = nullptr;
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* ties = nullptr;
  sqlite3_stmt* count = nullptr;
  uint64_t last_top = 0;
  uint64_t last_reply = 0;
  int store_round = 0;

  Fixture() {
    char pattern[] = "/tmp/history_db_bench_XXXXXX";
    TempDir() = mkdtemp(pattern) ? pattern : "/tmp";
    ::setenv("XDG_DATA_HOME", (TempDir() + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (TempDir() + "/run").c_str(), 1);
    // The environment is set before this point, while no looper thread exists yet that could read
    // it at the same time.
    base::threading::LooperOptions options;
    options.create_compute = false;
    LooperThread::InitializeLoopers("kevda", options);
    kevda::RuntimePrepareConfig prepare;
    prepare.log_level = 3;
    prepare.log_dir = TempDir() + "/logs";
    kevda::Runtime::PrepareRuntime(prepare);
    kevda::RuntimeStartupConfig startup;
    startup.app_directory = kevda::env_util::DefaultAppDirectory();
    startup.temp_directory = kevda::env_util::DefaultTempDirectory();
    kevda::Runtime::StartupRuntime(startup);
    OnMain([] {
      kevda::QueryService(0, 3);
      Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "bench";
      info["token"] = "t";
      kevda::PlatformLoginSucceeded(info);
    });
    // The path is dereferenced just below, so the set-up waits until it has a value.
    base::threading::test::WaitUntil(
        [] { return kevda::GetCurrentUserDatabaseDirPath().has_value(); },
        20000);
    // The name is appended without a separator, so the directory path has to end in one.
    file = *kevda::GetCurrentUserDatabaseDirPath() + "history_conversation.db";
    for (int p = 0; p < kProjects; ++p) {
      const Variant rows = ProjectRows(p, 0);
      const std::string id = "p" + std::to_string(p);
      Call([&](auto* m, auto cb) {
        m->InsertOrReplaceConversationInfo(id, rows, cb);
      });
    }
    // Opened only after the seeding: without SQLITE_OPEN_CREATE the file has to exist already.
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    const char* columns =
        "project_id, id, title, model_id, model_version, agent_id, "
        "agent_name, chat_type, first_replied_at, last_replied_at, "
        "deleted_at, data_time_tag, top_time, chat_model_id, "
        "chat_model_ext_info, last_reply_content, conversation_type";
    const std::string order = " ORDER BY top_time DESC, last_replied_at DESC";
    const std::string first_sql = std::string("SELECT ") + columns +
                                  " FROM conversation_list WHERE project_id = "
                                  "?" +
                                  order + " LIMIT ?";
    // Finds rows that share the last row's last_replied_at but are not on the page. Excluding
    // three ids is enough because the seed has at most three unpinned rows per time. The top_time
    // = 0 test keeps out pinned rows, which can share a time with unpinned ones, as rows 3 and 4
    // do with row 5.
    const std::string ties_sql =
        std::string("SELECT ") + columns +
        " FROM conversation_list WHERE project_id = ? AND id NOT IN (?, ?, ?) "
        "AND last_replied_at = ? AND top_time = 0" +
        order;
    sqlite3_prepare_v2(raw, first_sql.c_str(), -1, &first, nullptr);
    sqlite3_prepare_v2(raw, ties_sql.c_str(), -1, &ties, nullptr);
    sqlite3_prepare_v2(raw,
                       "SELECT count(*) FROM conversation_list WHERE "
                       "project_id = ?",
                       -1, &count, nullptr);
  }

  // The statements are finalized before their connection closes. The singletons and the logout are
  // handled on the main looper, so both come before the loopers are taken down.
  ~Fixture() {
    sqlite3_finalize(first);
    sqlite3_finalize(ties);
    sqlite3_finalize(count);
    sqlite3_close(raw);
    OnMain([] { base::DestroyScopeSingletons(); });
    OnMain([] { kevda::PlatformLogout(); });
    kevda::Runtime::ShutdownRuntime();
    LooperThread::UnInitializeLoopers();
  }
};

// Held by pointer so that main can destroy the fixture at a chosen moment instead of during static
// destruction.
std::unique_ptr<Fixture>& Slot() {
  static std::unique_ptr<Fixture> fixture;
  return fixture;
}

// The first benchmark to ask builds the fixture. The benchmarks call this ahead of their timed
// loop, so the set-up is not measured.
Fixture& Get() {
  if (!Slot())
    Slot() = std::make_unique<Fixture>();
  return *Slot();
}

// Ten text and seven integer slots, together the 17 columns the page queries select.
struct RawRow {
  std::string text[10];
  int64_t number[7] = {};
};

// Reads every column of every row, as the manager's records do.
size_t StepRows(sqlite3_stmt* stmt, std::string* last_ids, RawRow& last) {
  size_t n = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    RawRow row;
    int t = 0;
    int k = 0;
    for (int c = 0; c < 17; ++c) {
      // Slots fill in order of arrival by storage class, not by column: a value that is not an
      // integer, NULL included, takes the next text slot. With chat_type and first_replied_at
      // stored as integers, last_replied_at lands in number[2], which the tie query is given.
      if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
        row.number[k++ % 7] = sqlite3_column_int64(stmt, c);
      } else {
        const auto* s = sqlite3_column_text(stmt, c);
        row.text[t++ % 10].assign(
            s ? reinterpret_cast<const char*>(s) : "",
            static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    if (last_ids) {
      // A sliding window of the last three ids: after 20 rows it holds those of the 18th, 19th and
      // 20th.
      for (int i = 0; i < 2; ++i)
        last_ids[i] = std::move(last_ids[i + 1]);
      last_ids[2] = row.text[1];
    }
    last = std::move(row);
    ++n;
  }
  // A statement has to be reset before it can be bound again for the next iteration.
  sqlite3_reset(stmt);
  return n;
}

void OursPage(benchmark::State& state) {
  Get();
  kevda::ConversationReqInfo req;
  req.project_id = kProject;
  req.page_size = kPage;
  for (auto _ : state) {
    const size_t rows =
        Call([&](auto* m, auto cb) { m->QueryConversationInfoList(req, cb); });
    if (rows < kPage) {
      state.SkipWithError("short page");
      break;
    }
    state.counters["rows"] = static_cast<double>(rows);
  }
}

void PeerPage(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    // One transaction lets the three SELECTs read the same snapshot of the database.
    sqlite3_exec(f.raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(f.first, 1, kProject, -1, SQLITE_STATIC);
    sqlite3_bind_int(f.first, 2, kPage);
    std::string ids[3];
    RawRow last;
    size_t rows = StepRows(f.first, ids, last);
    // The page's last row (text[1] is the id; number[3] last_replied_at).
    sqlite3_bind_text(f.ties, 1, kProject, -1, SQLITE_STATIC);
    // The ids fill parameters 2 to 4, ahead of the time in 5. SQLITE_TRANSIENT makes SQLite copy
    // them, as the statement keeps its bindings after `ids` is gone.
    for (int i = 0; i < 3; ++i)
      sqlite3_bind_text(f.ties, 2 + i, ids[i].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(f.ties, 5, last.number[2]);
    RawRow tie;
    rows += StepRows(f.ties, nullptr, tie);
    sqlite3_bind_text(f.count, 1, kProject, -1, SQLITE_STATIC);
    sqlite3_step(f.count);
    benchmark::DoNotOptimize(sqlite3_column_int64(f.count, 0));
    sqlite3_reset(f.count);
    sqlite3_exec(f.raw, "COMMIT", nullptr, nullptr, nullptr);
    if (rows < kPage) {
      state.SkipWithError("short page");
      break;
    }
    state.counters["rows"] = static_cast<double>(rows);
  }
}

// Not a peer: the two looper hops every request makes (main to worker and
// back), with no work, to show what of ours is the road itself.
void HopsOnly(benchmark::State& state) {
  Get();
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
      LooperThread::WorkerLooper()->PostTask(FROM_HERE, [&] {
        LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
          std::lock_guard lock(mutex);
          done = true;
          cv.notify_all();
        });
      });
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
}

// 20 newer conversations of one project stored, then every project trimmed
// back to 100.
void OursStore(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    state.PauseTiming();
    // Each round moves ids and times on by 100, from c7_1000 to c7_1100 and so on, so no id
    // repeats. The counter lives in the fixture so that it carries on when this function is
    // entered again.
    Variant rows = ProjectRows(7, 1000 + 100 * f.store_round++);
    rows.AsArray().resize(kPage);
    state.ResumeTiming();
    Call([&](auto* m, auto cb) {
      m->InsertOrReplaceConversationInfo("p7", rows, cb);
    });
    // The insert takes p7 from 100 rows to 120, so each trim has 20 to remove.
    Call([&](auto* m, auto cb) {
      m->DeleteExcessHistoryConversation({kPerProject}, cb);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond);
  };
  alternated_runs::Add(
      {"HistoryPage",
       configure,
       {{"ours", OursPage}, {"sqlite", PeerPage}, {"hops-only", HopsOnly}}});
  alternated_runs::Add({"HistoryStore", configure, {{"ours", OursStore}}});
  // The fixture goes before its directory, because until then the database is open and the runtime
  // is running. If no benchmark built it, the reset does nothing.
  return alternated_runs::Main(argc, argv, [] {
    Slot().reset();
    std::error_code ec;
    if (!TempDir().empty())
      std::filesystem::remove_all(TempDir(), ec);
  });
}
