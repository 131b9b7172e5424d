#include "vinsora_sdk/client/vinsora_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "util/scoped_env_for_test.h"
#include "vinsora_sdk/storage/request_storage.h"
#include "vinsora_sdk/storage/request_storage_for_test.h"
#include "vinsora_sdk/transport/transport_mgr.h"
#include "vinsora_sdk/transport/transport_mgr_for_test.h"

namespace vinsora {
namespace {

namespace fs = std::filesystem;

TEST(ToValidUtf8Test, KeepsUtf8AndRefusesWhatTheLocaleCannotRead) {
  // In the C and UTF-8 locales no byte sequence that is not UTF-8 converts.
  std::setlocale(LC_CTYPE, "C");
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"größe 文字", "größe 文字"},
      {"gr\xf6\xdf"
       "e",
       "Invalid UTF-8 String"},
      {"\xc3", "Invalid UTF-8 String"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(ToValidUtf8(in), out) << in;
}

TEST(VinsoraClientStartTest, ThreadFailureLeavesAClientThatStoresNothing) {
  std::string pattern = fs::temp_directory_path() / "vinsora_cl_XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  util::ScopedEnvForTest runtime("XDG_RUNTIME_DIR", dir);
  ReleaseInstanceLocksForTest();
  VinsoraConfig config;
  config.app_key = "THREADLESSKEY";
  config.upload_channel = 1;
  config.data_dir = dir;
  config.use_database = true;
  config.stop_wait_ms = 100;
  vinsora::TransportMgrTestPeer::FailThreadCreation(true);
  EXPECT_NO_THROW(VinsoraClient::InitSDK(config));
  vinsora::TransportMgrTestPeer::FailThreadCreation(false);
  EXPECT_EQ(TransportMgr::Instance(), nullptr);
  VinsoraClient::Report("ev_nowhere", {{"MV1", "a"}}, 0, "");
  EXPECT_FALSE(fs::exists(dir + "/dt_THREADLESSKEY_10.db"));
  VinsoraClient::UninitSDK();
  ReleaseInstanceLocksForTest();
  fs::remove_all(dir);
}

bool IsEmpty(const VinsoraConfig& c) {
  return c.app_key.empty() && c.upload_channel == 0 && c.data_dir.empty() &&
         !c.use_database && c.stop_wait_ms == 0;
}

// The stored configuration is what the client's parts read: empty in a new
// process, then each InitSDK's whole, kept after UninitSDK.
TEST(VinsoraClientStartTest, ConfigIsTheLastStartsWholeRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process of its own: no start has run there yet.
  EXPECT_EXIT(std::exit(IsEmpty(VinsoraClient::config()) ? 0 : 1),
              testing::ExitedWithCode(0), "");

  std::string pattern = fs::temp_directory_path() / "vinsora_cf_XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  util::ScopedEnvForTest runtime("XDG_RUNTIME_DIR", dir);
  VinsoraConfig first;
  first.app_key = "FIRSTKEY";
  first.upload_channel = 1;
  first.data_dir = dir + "/first";
  first.use_database = true;
  first.stop_wait_ms = 100;
  ReleaseInstanceLocksForTest();
  VinsoraClient::InitSDK(first);
  EXPECT_EQ(VinsoraClient::config().app_key, "FIRSTKEY");
  VinsoraClient::UninitSDK();

  VinsoraConfig second;
  second.app_key = "SECONDKEY";
  second.upload_channel = 2;
  second.data_dir = dir + "/second";
  second.use_database = false;
  second.stop_wait_ms = 250;
  VinsoraClient::InitSDK(second);
  VinsoraClient::UninitSDK();
  const VinsoraConfig& kept = VinsoraClient::config();
  EXPECT_EQ(kept.app_key, "SECONDKEY");
  EXPECT_EQ(kept.upload_channel, 2);
  EXPECT_EQ(kept.data_dir, dir + "/second");
  EXPECT_FALSE(kept.use_database);
  EXPECT_EQ(kept.stop_wait_ms, 250);
  ReleaseInstanceLocksForTest();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vinsora
