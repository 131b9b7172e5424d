// The device-identity service as the registry makes it, on a started runtime
// whose main looper runs on its own thread, against the library's variants
// and a cache file prepared beforehand.
#include "kevda/services/lorvid/lorvid_biz_service_impl.h"

#include <stdio.h>

#include <atomic>
#include <cctype>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/zkv/zkv.h"
#include "kevda/services/common/common_biz_service.h"
#include "kevda/services/lorvid/lorvid_biz_service_peer_for_test.h"
#include "kevda/services/lorvid/lorvid_sdk/lorvid_binding_peer_for_test.h"
#include "kevda/services/lorvid/lorvid_test_support_for_test.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

namespace kevda {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;

constexpr int64_t kHourMs = 3600 * 1000;
constexpr char kCached[] = "cachedcachedcachedcachedcachedcached";
constexpr char kZeros[] = "000000000000000000000000000000000000";

std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

bool IsIdentifier(const std::string& text) {
  if (text.size() != 36)
    return false;
  for (unsigned char ch : text) {
    if (!std::isalnum(ch))
      return false;
  }
  return true;
}

class LorvidBizServiceTest : public test::LorvidTestBase {
 protected:
  void SetUp() override { StartRuntime(); }

  std::string CachePath() {
    CommonBizService* common = QueryCommonBizService();
    std::string dir = common ? common->GetDatabaseDir() : std::string();
    // A relative path would put the file in the working directory.
    EXPECT_EQ(dir.substr(0, log_.temp().Path("").size()), log_.temp().Path(""));
    return dir + "lorvid_config";
  }

  void WriteCache(const std::string& lorvid36, int64_t query_time) {
    std::filesystem::create_directories(
        std::filesystem::path(CachePath()).parent_path());
    auto store = base::zkv::ZKV::Create(
        CachePath(),
        base::zkv::ZKVVersionConfig::ClearIncompatibleVersionData(2));
    ASSERT_TRUE(store);
    base::json::JsonValue json(base::json::kJsonObject);
    json.SetJsonObject("lorvid_16", "");
    json.SetJsonObject("lorvid_36", lorvid36);
    json.SetJsonObject("query_time", query_time);
    ASSERT_TRUE(store->SetString("lorvid_config", json.ToStyledString()));
  }

  // The cache's JSON as the sqlite3 tool reads it from the file.
  base::json::JsonValue ReadCacheWithTool() {
    std::string text =
        RunCommand("sqlite3 '" + CachePath() +
                   "' \"select cast(value as text) from kv where "
                   "key = 'lorvid_config'\"");
    base::json::JsonValue json;
    EXPECT_EQ(json.ParseFromJson(text, text.size()), base::json::kJsonParseOk)
        << text;
    return json;
  }

  // Looks the service up on the main looper, as the library's start does.
  LorvidBizServiceImpl* Start() {
    LorvidBizServiceImpl* service = OnMainLooper([] {
      return dynamic_cast<LorvidBizServiceImpl*>(QueryLorvidBizService());
    });
    EXPECT_NE(service, nullptr);
    return service;
  }

  bool WaitForIdentity(LorvidBizServiceImpl* service,
                       const std::string& unlike) {
    return WaitFor([&] {
      std::string id = service->GetLorvid36();
      return !id.empty() && id != unlike;
    });
  }

  struct USKeyAnswer {
    std::string uskey, md5;
    uint64_t timestamp = 0;
    bool timed_out = false;
    bool on_main = false;
  };
  struct USKeyCalls {
    std::mutex mutex;
    std::vector<USKeyAnswer> answers;
    size_t size() {
      std::lock_guard lock(mutex);
      return answers.size();
    }
  };
  LorvidBizService::USKeyCallback Record(USKeyCalls* calls) {
    return [calls](const std::string& uskey, const std::string& md5,
                   uint64_t timestamp, bool timed_out) {
      std::lock_guard lock(calls->mutex);
      calls->answers.push_back(
          {uskey, md5, timestamp, timed_out,
           base::threading::LooperThread::IsCurrentLooper(
               base::threading::LooperThread::MainLooper())});
    };
  }
};

TEST_F(LorvidBizServiceTest, FirstStartFetchesOnceAndWritesTheCache) {
  UseVariant("traced");
  const int64_t before = util::time::GetTimestampMsec();
  LorvidBizServiceImpl* service = Start();
  ASSERT_TRUE(WaitForIdentity(service, ""));
  const std::string id = service->GetLorvid36();
  EXPECT_TRUE(IsIdentifier(id)) << id;
  EXPECT_GE(log_.Count("lorvid cache invalid"), 1u);
  EXPECT_EQ(TraceCount("b"), 1u);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadCacheWithTool()["lorvid_36"].AsString() == id; }));
  base::json::JsonValue json = ReadCacheWithTool();
  EXPECT_EQ(json["lorvid_16"].AsString(), "");
  EXPECT_GE(json["query_time"].AsInteger(), before);
  EXPECT_LE(json["query_time"].AsInteger(), util::time::GetTimestampMsec());
  // The runtime's slots answer from the service.
  EXPECT_EQ(GetRuntimeHooks().current_lorvid36(), id);
  EXPECT_EQ(LorvidBizServiceTestPeer::startup_watchdog_delay_ms(*service),
            60000u);
  LorvidBizServiceTestPeer::RunStartupWatchdog(*service);
  EXPECT_TRUE(EventsOf("get_lorvid_failed").empty());
}

// A cache younger than 48 hours is served without a fetch; an older one, or
// one dated in the future, is served and refreshed once.
TEST_F(LorvidBizServiceTest, CacheAgeDecidesTheFetch) {
  const struct {
    int64_t age_ms;
    size_t fetches;
  } cases[] = {{47 * kHourMs, 0}, {48 * kHourMs, 1}, {-kHourMs, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms);
    Runtime::ShutdownRuntime();
    LorvidLibraryTestPeer::Reset();
    std::filesystem::remove(log_.temp().Path("trace.txt"));
    StartRuntime();
    UseVariant("traced");
    WriteCache(kCached, util::time::GetTimestampMsec() - c.age_ms);
    const size_t unable =
        log_.Count("lorvid fetch unable: lorvid_switch: 1 need_refresh: 0");
    LorvidBizServiceImpl* service = Start();
    ASSERT_NE(service, nullptr);
    if (c.fetches == 0) {
      EXPECT_EQ(service->GetLorvid36(), kCached);
      EXPECT_EQ(
          log_.Count("lorvid fetch unable: lorvid_switch: 1 need_refresh: 0"),
          unable + 1);
    } else {
      ASSERT_TRUE(WaitForIdentity(service, kCached));
    }
    DrainMain();
    EXPECT_EQ(TraceCount("b"), c.fetches);
  }
}

TEST_F(LorvidBizServiceTest,
       HyphenatedCacheServesZerosUntilOneFetchReplacesIt) {
  const std::string hyphenated = "5d1c0b7e-aaaa-bbbb-cccc-0123456789ab";
  // Without a library the zeros stay; the file keeps what it held.
  UseVariant("");
  WriteCache(hyphenated, util::time::GetTimestampMsec());
  LorvidBizServiceImpl* service = Start();
  EXPECT_EQ(service->GetLorvid36(), kZeros);
  EXPECT_EQ(ReadCacheWithTool()["lorvid_36"].AsString(), hyphenated);

  Runtime::ShutdownRuntime();
  LorvidLibraryTestPeer::Reset();
  StartRuntime();
  UseVariant("traced");
  service = Start();
  ASSERT_TRUE(WaitForIdentity(service, kZeros));
  EXPECT_TRUE(IsIdentifier(service->GetLorvid36()));
  EXPECT_EQ(TraceCount("b"), 1u);
}

TEST_F(LorvidBizServiceTest, CallbackIsCalledAtOnceAndOnlyTheLatestAfterwards) {
  UseVariant("traced");
  std::mutex mutex;
  std::vector<std::string> first, second;
  LorvidBizServiceImpl* service = nullptr;
  ASSERT_TRUE(RunOnMainLooper([&] {
    service = dynamic_cast<LorvidBizServiceImpl*>(QueryLorvidBizService());
    ASSERT_NE(service, nullptr);
    // The library's answer is still queued behind this task.
    service->SetLorvidInfoCallback([&](LorvidQuery::LorvidQueryData data) {
      std::lock_guard lock(mutex);
      first.push_back(data.lorvid16 + "/" + data.lorvid36);
    });
    service->SetLorvidInfoCallback([&](LorvidQuery::LorvidQueryData data) {
      std::lock_guard lock(mutex);
      second.push_back(data.lorvid16 + "/" + data.lorvid36);
    });
  }));
  ASSERT_TRUE(WaitForIdentity(service, ""));
  DrainMain();
  const std::string id = "/" + service->GetLorvid36();
  std::lock_guard lock(mutex);
  EXPECT_EQ(first, (std::vector<std::string>{"/"}));
  // The change itself, then the final pair once more.
  EXPECT_EQ(second, (std::vector<std::string>{"/", id, id}));
}

TEST_F(LorvidBizServiceTest,
       AsynchronousUSKeyWithoutLibraryCarriesTheBusDigest) {
  UseVariant("");
  WriteCache(kCached, util::time::GetTimestampMsec());
  LorvidBizServiceImpl* service = Start();
  USKeyCalls calls;
  service->GetUSKeyInfo(Record(&calls));
  ASSERT_TRUE(WaitFor([&] { return calls.size() == 1; }));
  DrainMain();
  std::lock_guard lock(calls.mutex);
  ASSERT_EQ(calls.answers.size(), 1u);
  const USKeyAnswer& answer = calls.answers[0];
  EXPECT_EQ(answer.uskey, "");
  EXPECT_FALSE(answer.timed_out);
  EXPECT_TRUE(answer.on_main);
  const std::string bus = std::string("lorvid=") + kCached +
                          "&timestamp=" + std::to_string(answer.timestamp) +
                          "&platform=" + util::deviceinfo::GetOSName();
  const std::string md5sum = RunCommand("printf '%s' '" + bus + "' | md5sum");
  EXPECT_EQ(answer.md5, md5sum.substr(0, 32));
}

TEST_F(LorvidBizServiceTest, BlockingUSKeyTimesOutOnceAndDropsTheLateAnswer) {
  UseVariant("n_slow");
  LorvidBizServiceTestPeer::SetAppKey("TESTKEY");
  LorvidBizServiceImpl* service = Start();
  LorvidBizServiceTestPeer::SetAppKey("");
  // The time-out falls due when the test says, well before the library's
  // slow answer.
  base::threading::test::ManualClock clock;
  USKeyCalls calls;
  service->GetUSKeyInfo(Record(&calls));
  DrainMain();  // the work is on its way and the time-out set
  EXPECT_EQ(calls.size(), 0u);
  // Runs the time-out, then waits for every looper to be idle: the slow
  // work's too, whose late answer has by then come to the main looper.
  clock.Advance(
      std::chrono::milliseconds(LorvidBizServiceImpl::kUSKeyTimeoutMs));
  DrainMain();
  std::lock_guard lock(calls.mutex);
  ASSERT_EQ(calls.answers.size(), 1u);
  EXPECT_TRUE(calls.answers[0].timed_out);
  EXPECT_EQ(calls.answers[0].uskey, "");
  EXPECT_EQ(calls.answers[0].md5, "");
  EXPECT_EQ(calls.answers[0].timestamp, 0u);
}

TEST_F(LorvidBizServiceTest, RequestIdAfterTheLargestIsOne) {
  UseVariant("");
  LorvidBizServiceImpl* service = Start();
  LorvidBizServiceTestPeer::SetNextRequestId(
      *service, std::numeric_limits<int64_t>::max());
  USKeyCalls calls;
  service->GetUSKeyInfo(Record(&calls));
  EXPECT_EQ(LorvidBizServiceTestPeer::last_request_id(*service),
            std::numeric_limits<int64_t>::max());
  service->GetUSKeyInfo(Record(&calls));
  EXPECT_EQ(LorvidBizServiceTestPeer::last_request_id(*service), 1);
  ASSERT_TRUE(WaitFor([&] { return calls.size() == 2; }));
}

TEST_F(LorvidBizServiceTest, NoIdentityAtTheWatchdogReportsOnce) {
  UseVariant("");
  LorvidBizServiceImpl* service = Start();
  EXPECT_EQ(LorvidBizServiceTestPeer::startup_watchdog_delay_ms(*service),
            60000u);
  EXPECT_EQ(service->GetLorvid36(), "");
  LorvidBizServiceTestPeer::RunStartupWatchdog(*service);
  auto events = EventsOf("get_lorvid_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].params.empty());
}

// This build has no app key: the library starts, but no USKey is asked of it
// and request headers carry none.
TEST_F(LorvidBizServiceTest, BuildWithoutAppKeySendsNoUSKey) {
  UseVariant("traced");
  LorvidBizServiceImpl* service = Start();
  ASSERT_TRUE(WaitForIdentity(service, ""));
  EXPECT_EQ(GetRuntimeHooks().current_device_key(), "");
  EXPECT_EQ(service->GetCurrentUSKeyInfo().uskey, "");
  EXPECT_EQ(TraceCount("n"), 0u);
  EXPECT_EQ(log_.Text().find(service->GetLorvid36()), std::string::npos);
}

TEST_F(LorvidBizServiceTest, AppKeyGivesUSKeysOfTheBusText) {
  UseVariant("traced");
  LorvidBizServiceTestPeer::SetAppKey("TESTKEY");
  LorvidBizServiceImpl* service = Start();
  LorvidBizServiceTestPeer::SetAppKey("");
  ASSERT_TRUE(WaitForIdentity(service, ""));
  USKeyCalls calls;
  service->GetUSKeyInfo(Record(&calls));
  ASSERT_TRUE(WaitFor([&] { return calls.size() == 1; }));
  const std::string header = GetRuntimeHooks().current_device_key();
  std::lock_guard lock(calls.mutex);
  const USKeyAnswer& answer = calls.answers[0];
  EXPECT_EQ(answer.uskey.size(), 64u);
  EXPECT_FALSE(answer.timed_out);
  EXPECT_EQ(header.size(), 64u);
  EXPECT_EQ(TraceCount("m"), 1u);
  EXPECT_EQ(log_.Text().find(answer.uskey), std::string::npos);
}

TEST_F(LorvidBizServiceTest, IdentityIsReadOnOtherThreadsWhileItIsReplaced) {
  UseVariant("traced");
  WriteCache("hyphen-ated", util::time::GetTimestampMsec());
  std::atomic<bool> stop{false};
  std::atomic<LorvidBizServiceImpl*> service{nullptr};
  std::thread reader([&] {
    while (!stop.load()) {
      if (LorvidBizServiceImpl* s = service.load()) {
        std::string id = s->GetLorvid36();
        EXPECT_TRUE(id.empty() || IsIdentifier(id)) << id;
        s->GetCurrentUSKeyInfo();
      }
    }
  });
  service = Start();
  EXPECT_TRUE(WaitForIdentity(service.load(), kZeros));
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace kevda
