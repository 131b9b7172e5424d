/*
 * Checks both the answers of Http3Cache and the raw entries it leaves in its store. Each test gets
 * a started runtime and builds caches that read the settable clock g_now. OpenStore opens the same
 * store a second time, so a test can inspect or plant values without going through the cache.
 */
#include "kevda/net/http3_cache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "util/file/file_util.h"

namespace kevda::net {
namespace http3_cache_test {
namespace {

// Read by the clock lambda on each call, so a test can move time under a cache that already
// exists. It outlives a single test, which is why the fixture sets it back to 1000.
std::atomic<int64_t> g_now{1000};

class Http3CacheTest : public ::testing::Test {
 protected:
  Http3CacheTest() : log_(/*start=*/false) {
    test::StartRuntimeForTest(log_);
    g_now = 1000;
  }
  ~Http3CacheTest() override { Runtime::ShutdownRuntime(); }

  std::shared_ptr<Http3Cache> Make() {
    return std::make_shared<Http3Cache>([] { return g_now.load(); });
  }
  std::unique_ptr<base::zkv::ZKV> OpenStore() {
    return base::zkv::ZKV::Concurrent(
        util::file::MakeFilePath(GetGlobalPreferencesDirPath(),
                                 Http3Cache::kStoreName),
        base::zkv::ZKVVersionConfig::
            KeepOldVersionAndUseLatestVersionForNewFile());
  }

  test::LogCaptureForTest log_;
};

TEST_F(Http3CacheTest, HostRecordsLastAsLongAsAdvertised) {
  auto cache = Make();
  EXPECT_FALSE(cache->IsHostSupportH3("a.test"));
  EXPECT_FALSE(cache->HasH3Server());
  cache->UpdateHostSupportH3("a.test", 3600);
  EXPECT_TRUE(cache->IsHostSupportH3("a.test"));
  EXPECT_TRUE(cache->HasH3Server());
  // 1000 + 3600. The key is spelled out rather than built from the constant, so a changed suffix,
  // which would orphan records already stored, fails here.
  EXPECT_EQ(OpenStore()->GetInt64("a.testhttp3_cache_host_outdated_time"),
            4600);
  g_now = 4599;
  EXPECT_TRUE(cache->IsHostSupportH3("a.test"));
  g_now = 4600;
  EXPECT_FALSE(cache->IsHostSupportH3("a.test"));
  // The global expiry counts up to and including its second.
  EXPECT_TRUE(cache->HasH3Server());

  // A shorter lifetime shortens the host, never the global expiry.
  g_now = 1000;
  cache->UpdateHostSupportH3("a.test", 10);
  EXPECT_EQ(OpenStore()->GetInt64("a.testhttp3_cache_host_outdated_time"),
            1010);
  EXPECT_EQ(OpenStore()->GetInt64(Http3Cache::kHasH3ServerOutdatedKey), 4600);

  g_now = 4601;
  EXPECT_FALSE(cache->HasH3Server());
  // The default of true shows that HasH3Server really stored false and did not merely remove the
  // entry.
  EXPECT_FALSE(OpenStore()->GetBool(Http3Cache::kHasH3ServerKey, true));
  cache->UpdateHostSupportH3("b.test", 100);
  EXPECT_TRUE(cache->HasH3Server());
}

TEST_F(Http3CacheTest, InvalidTimesAreNoServer) {
  auto cache = Make();
  OpenStore()->SetBool(Http3Cache::kHasH3ServerKey, true);
  EXPECT_FALSE(cache->HasH3Server());
  EXPECT_TRUE(OpenStore()->GetBool(Http3Cache::kHasH3ServerKey, false))
      << "nothing changed";
  // The update stores an expiry of 50, so the expiry is valid here and it is the clock at 0 that
  // makes the answer false.
  g_now = 0;
  cache->UpdateHostSupportH3("a.test", 50);
  EXPECT_FALSE(cache->HasH3Server());
}

TEST_F(Http3CacheTest, DegradeStatesKeepTheirTimeAcrossInstances) {
  // This cache is destroyed at the end of the statement, so what the next one reads can only come
  // from the store.
  Make()->CacheDegradeState("h_Ethernet", 2);
  auto cache = Make();
  EXPECT_EQ(cache->GetCachedDegradeState("h_Ethernet"), 2);
  EXPECT_EQ(cache->GetCachedDegradeTime("h_Ethernet"), 1000);
  EXPECT_EQ(cache->GetCachedDegradeState("h_Wifi_a"), 0);
  EXPECT_EQ(cache->GetCachedDegradeTime("h_Wifi_a"), 0);
  EXPECT_EQ(OpenStore()->GetInt32("h_Ethernethttp3_degrade_state"), 2);
}

}  // namespace
}  // namespace http3_cache_test
}  // namespace kevda::net
