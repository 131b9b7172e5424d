#include "vinsora_sdk/client/vinsora_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>

#include "util/scoped_env_for_test.h"
#include "vinsora_sdk/storage/request_storage.h"
#include "vinsora_sdk/transport/transport_mgr.h"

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
  TransportMgr::FailThreadCreationForTest(true);
  EXPECT_NO_THROW(VinsoraClient::InitSDK(config));
  TransportMgr::FailThreadCreationForTest(false);
  EXPECT_EQ(TransportMgr::Instance(), nullptr);
  VinsoraClient::Report("ev_nowhere", {{"MV1", "a"}}, 0, "");
  EXPECT_FALSE(fs::exists(dir + "/dt_THREADLESSKEY_10.db"));
  VinsoraClient::UninitSDK();
  ReleaseInstanceLocksForTest();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vinsora
