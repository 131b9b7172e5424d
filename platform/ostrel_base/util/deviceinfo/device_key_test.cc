#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "util/deviceinfo/device_info.h"
#include "util/deviceinfo/wifi_ssid_internal.h"
#include "util/file/temp_dir_for_test.h"
#include "util/networkinfo/netns_for_test.h"
#include "util/scoped_env_for_test.h"

namespace util::deviceinfo {
namespace {

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SystemEncryptKeyTest : public ::testing::Test {
 protected:
  std::string KeyPath() const {
    return dir_.Path("data/ostrel_base/device_key");
  }

  file::TempDirForTest dir_;
  ScopedEnvForTest data_home_{"XDG_DATA_HOME", dir_.Path("data")};
};

TEST_F(SystemEncryptKeyTest, IsMadeOnceAndKeptForTheUserAlone) {
  const std::string key = GetSystemEncryptKey();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Read(KeyPath()), key + "\n");
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  EXPECT_EQ(Mode(dir_.Path("data/ostrel_base")), 0700u);
  EXPECT_EQ(GetSystemEncryptKey(), key);

  // Another user's data folder gets a key of its own.
  file::TempDirForTest other;
  ScopedEnvForTest other_home("XDG_DATA_HOME", other.Path("data"));
  const std::string other_key = GetSystemEncryptKey();
  EXPECT_EQ(other_key.size(), 64u);
  EXPECT_NE(other_key, key);
}

TEST_F(SystemEncryptKeyTest, WithoutXdgDataHomeLivesUnderHome) {
  ScopedEnvForTest relative("XDG_DATA_HOME", "relative/data");
  ScopedEnvForTest home("HOME", dir_.Path("home"));
  const std::string key = GetSystemEncryptKey();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(Read(dir_.Path("home/.local/share/ostrel_base/device_key")),
            key + "\n");
  EXPECT_FALSE(std::filesystem::exists("relative/data"));
}

TEST_F(SystemEncryptKeyTest, ARaceOfCallersEndsWithOneKey) {
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys)
    threads.emplace_back([&k] { k = GetSystemEncryptKey(); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  EXPECT_EQ(keys[0].size(), 64u);
  EXPECT_EQ(Read(KeyPath()), keys[0] + "\n");
  // No temporary file is left behind.
  size_t files = 0;
  for (auto& e :
       std::filesystem::directory_iterator(dir_.Path("data/ostrel_base"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SystemEncryptKeyTest, AKeyOthersCouldReadIsNarrowedAndKept) {
  const std::string key = GetSystemEncryptKey();
  ASSERT_EQ(::chmod(KeyPath().c_str(), 0644), 0);
  EXPECT_EQ(GetSystemEncryptKey(), key);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
}

TEST_F(SystemEncryptKeyTest, ADamagedOrRedirectedKeyFileIsLeftAlone) {
  const std::string content[] = {
      "",
      "short\n",
      std::string(64, 'g') + "\n",
      std::string(64, 'A') + "\n",
      std::string(200, 'a'),
  };
  for (const auto& c : content) {
    SCOPED_TRACE(c);
    dir_.Write("data/ostrel_base/device_key", c);
    EXPECT_EQ(GetSystemEncryptKey(), "");
    EXPECT_EQ(Read(KeyPath()), c);
  }
  // A link planted at the key's place is not followed, and its target is
  // neither read nor replaced.
  std::filesystem::remove(KeyPath());
  const std::string target = dir_.Write("elsewhere", std::string(64, 'a'));
  ASSERT_EQ(::symlink(target.c_str(), KeyPath().c_str()), 0);
  EXPECT_EQ(GetSystemEncryptKey(), "");
  EXPECT_EQ(Read(target), std::string(64, 'a'));
}

TEST(SsidTextTest, KeepsUtf8AndWritesOtherBytesAsEscapes) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"home-net", "home-net"},
      {"caf\xc3\xa9 \xe7\xbd\x91", "caf\xc3\xa9 \xe7\xbd\x91"},
      {"\xf0\x9f\x93\xb6", "\xf0\x9f\x93\xb6"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"new\nline", "new\\x0aline"},
      {"back\\slash", "back\\x5cslash"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc3", "\\xc3"},                             // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SsidText(c.raw), c.text);
  }
}

TEST(WifiSsidTest, IsEmptyInANetworkWithoutWirelessInterfaces) {
  std::string ssid = "unset";
  const bool ran = networkinfo::test::RunInNewNetworkNamespace(
      [&] { ssid = GetWifiSSID(); });
  if (!ran)
    GTEST_SKIP() << "network namespaces are not allowed here";
  EXPECT_EQ(ssid, "");
}

TEST(DeviceModelNameTest, IsTheFirmwaresProductName) {
  std::ifstream dmi("/sys/class/dmi/id/product_name");
  std::string expected;
  if (dmi) {
    std::getline(dmi, expected);
    while (!expected.empty() && expected.back() == ' ')
      expected.pop_back();
  } else {
    std::ifstream tree("/proc/device-tree/model");
    std::getline(tree, expected, '\0');
  }
  EXPECT_EQ(GetDeviceModelName(), expected);
}

}  // namespace
}  // namespace util::deviceinfo
