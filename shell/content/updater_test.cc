#include "content/updater.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tavelin/build_info.h"

namespace tavelin::content {
namespace {

// The query's pairs in order, as name=value texts.
std::vector<std::string> Pairs(const std::string& url) {
  std::vector<std::string> pairs;
  size_t at = url.find('?');
  while (at != std::string::npos) {
    const size_t next = url.find('&', at + 1);
    pairs.push_back(url.substr(
        at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return pairs;
}

TEST(UpgradeQueryTest, OnlyAnHttpsOriginReplacesTheDefaultService) {
  const struct {
    std::string ow_env;
    std::string origin;
  } cases[] = {
      {"", kDefaultWebServiceOrigin},
      {"https://web.test", "https://web.test"},
      {"https://web.test:8443", "https://web.test:8443"},
      {"http://web.test", kDefaultWebServiceOrigin},
      {"https://web.test/other?x=", kDefaultWebServiceOrigin},
      {"https://user@web.test", kDefaultWebServiceOrigin},
      {"https://", kDefaultWebServiceOrigin},
  };
  for (const auto& c : cases) {
    UpgradeQueryInputs inputs;
    inputs.ow_env = c.ow_env;
    const std::string url = build_upgrade_query_url(inputs);
    EXPECT_EQ(url.substr(0, url.find('?')),
              c.origin + "/web-service/tavelin/query-tavelin-upgrade-info")
        << c.ow_env;
  }
}

TEST(UpgradeQueryTest, DescribesTheInstallationInOrder) {
  UpgradeQueryInputs inputs;
  inputs.os = "Linux";
  inputs.os_version = "6.1.0-13 amd64";
  inputs.model = "Think/Pad";
  inputs.lorvid_id = "abc";
  std::vector<std::string> pairs = Pairs(build_upgrade_query_url(inputs));
  ASSERT_EQ(pairs.size(), 12u);
  EXPECT_EQ(pairs[0].substr(0, 6), "nonce=");
  const std::vector<std::string> rest(pairs.begin() + 1, pairs.end());
  EXPECT_EQ(rest, (std::vector<std::string> {
              "platform=linux", "os=Linux", "os_version=6.1.0-13+amd64",
                  "model=Think%2FPad", "lorvid_id=abc",
#if defined(__x86_64__)
                  "arch=x86_64",
#else
                "arch=aarch64",
#endif
                  std::string("base_ver=") + build_info::kAppVersion,
                  std::string("channel_id=") + build_info::kChannelId,
                  std::string("app_publish_channel=") +
                      build_info::kPublishChannel,
                  std::string("package_type=") + build_info::kPackageType,
                  "branch=" + form_encode(build_info::kBranch)
            }));
  inputs.user_id = "u 1";
  pairs = Pairs(build_upgrade_query_url(inputs));
  ASSERT_EQ(pairs.size(), 13u);
  EXPECT_EQ(pairs.back(), "user_id=u+1");
}

TEST(UpgradeQueryTest, EveryAddressHasAFreshNonceOfTwelveLetters) {
  std::set<std::string> nonces;
  for (int i = 0; i < 50; ++i) {
    const std::string nonce = Pairs(build_upgrade_query_url({}))[0].substr(6);
    ASSERT_EQ(nonce.size(), 12u);
    for (char c : nonce)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << nonce;
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 50u);
}

TEST(UpgradeQueryTest, FormEncodesAsFormsDo) {
  EXPECT_EQ(form_encode("release/release_2.33.0"), "release%2Frelease_2.33.0");
  EXPECT_EQ(form_encode("a b*c~d\xc3\xa9"), "a+b*c%7Ed%C3%A9");
  EXPECT_EQ(form_encode("&=?#%"), "%26%3D%3F%23%25");
}

}  // namespace
}  // namespace tavelin::content
