/*
 * Checks that servers and account id placed in the network settings show up in the next
 * GetHttpDnsSettings call, which holds only while no override hides them.
 */
#include "kevda/net/dns/http_dns_settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"

namespace kevda::net {
namespace {

TEST(HttpDnsSettingsTest, ServersAndAccountComeFromTheNetworkSettings) {
  utils::NetSettings settings = utils::ReadNetSettings();
  settings.http_dns_servers = {"192.0.2.8", "192.0.2.9"};
  settings.http_dns_account_id = "Acct77";
  utils::SetNetSettingsForTest(settings);
  const HttpDnsSettings got = GetHttpDnsSettings();
  // The record in got owns its strings, so replacing the settings here leaves the values checked
  // below unchanged.
  utils::SetNetSettingsForTest(utils::ReadNetSettings());
  EXPECT_EQ(got.default_servers,
            (std::vector<std::string>{"192.0.2.8", "192.0.2.9"}));
  EXPECT_EQ(got.account_id, "Acct77");
  // The test build brings no key.
  EXPECT_EQ(got.des_key, "");
}

}  // namespace
}  // namespace kevda::net
