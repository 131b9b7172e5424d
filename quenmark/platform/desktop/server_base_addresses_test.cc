#include "quenmark/platform/desktop/server_base_addresses.h"

#include <string>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/domain/static_domains_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "quenmark/platform/desktop/platform_config.h"

namespace tv {
namespace {

using kevda::utils::NetSettings;
using kevda::utils::domain::StaticDomainsInterceptorImpl;

NetSettings Settings() {
  NetSettings settings;
  settings.production = {"api.p.test", "web.p.test", "lc.p.test", "q.p.test",
                         ""};
  settings.test = {"127.0.0.1:8443", "", "lc.t.test", "q.t.test", "192.0.2.9"};
  settings.pre_release = {"api.r.test", "web.r.test", "lc.r.test", "q.r.test",
                          ""};
  return settings;
}

class ServerBaseAddressesTest : public ::testing::Test {
 protected:
  ServerBaseAddressesTest() : log_(/*start=*/false) {
    kevda::utils::SetNetSettingsForTest(Settings());
  }
  ~ServerBaseAddressesTest() override {
    // Empty settings would leave every later start of the stack without
    // hosts.
    kevda::utils::SetNetSettingsForTest(saved_settings_);
    kevda::utils::domain::StaticDomainsTestPeer::Reset(
        *StaticDomainsInterceptorImpl::GetInstance());
  }

  const NetSettings saved_settings_ = kevda::utils::GetNetSettings();
  kevda::test::LogCaptureForTest log_;
};

// The shell's requests go where the library's go: the hosts of the network
// settings for the environment in effect, unless the configuration named a
// secure address of its own.
TEST_F(ServerBaseAddressesTest, ShellAddressesFollowTheLibrarysHosts) {
  struct Case {
    int server_env;
    const char* dkey_env_before;
    const char* cgi_env_before;
    const char* dkey_env;
    const char* cgi_env;
  } cases[] = {
      {0, "", "", "https://api.p.test", "https://web.p.test"},
      // The test environment serves its pages from its API host.
      {1, "", "", "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {3, "", "", "https://api.r.test", "https://web.r.test"},
      {0, "https://configured.test", "", "https://configured.test",
       "https://web.p.test"},
      // What the shell would not use is not a choice worth keeping.
      {0, "http://plain.test", "HTTPS://upper.test", "https://api.p.test",
       "https://web.p.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_env);
    DesktopConfigImpl config;
    config.SetDataString("dkey_env", c.dkey_env_before);
    config.SetDataString("cgi-env", c.cgi_env_before);
    kevda::utils::domain::StaticDomainsTestPeer::Reset(
        *StaticDomainsInterceptorImpl::GetInstance());
    kevda::utils::domain::InitStaticDomains(c.server_env);
    PublishServerBaseAddresses(config);
    EXPECT_EQ(config.GetDataString("dkey_env"), c.dkey_env);
    EXPECT_EQ(config.GetDataString("cgi-env"), c.cgi_env);
  }
}

// The update settings reach the shell as data strings: the web service's
// origin unless a secure one was configured, and always the settings' key.
TEST_F(ServerBaseAddressesTest, UpdateOriginAndKeyComeFromTheSettings) {
  struct Case {
    const char* origin;
    const char* key;
    const char* ow_env_before;
    const char* key_before;
    const char* ow_env;
    const char* key_after;
  } cases[] = {
      {"https://ow.test", "S0VZ", "", "", "https://ow.test", "S0VZ"},
      {"https://ow.test/", "S0VZ", "https://configured.test",
       "T1RIRVI=", "https://configured.test", "S0VZ"},
      {"http://plain.test", "", "", "T1RIRVI=", "", ""},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    NetSettings settings = Settings();
    settings.update = {c.key, c.origin};
    kevda::utils::SetNetSettingsForTest(settings);
    DesktopConfigImpl config;
    config.SetDataString("dkey_ow_env", c.ow_env_before);
    config.SetDataString("dkey_update_public_key", c.key_before);
    kevda::utils::domain::StaticDomainsTestPeer::Reset(
        *StaticDomainsInterceptorImpl::GetInstance());
    kevda::utils::domain::InitStaticDomains(0);
    PublishServerBaseAddresses(config);
    EXPECT_EQ(config.GetDataString("dkey_ow_env"), c.ow_env);
    EXPECT_EQ(config.GetDataString("dkey_update_public_key"), c.key_after);
  }
}

TEST_F(ServerBaseAddressesTest, UnknownHostsLeaveTheDataStringsAlone) {
  DesktopConfigImpl config;
  config.SetDataString("dkey_env", "http://plain.test");
  kevda::utils::domain::StaticDomainsTestPeer::Reset(
      *StaticDomainsInterceptorImpl::GetInstance());
  PublishServerBaseAddresses(config);
  EXPECT_EQ(config.GetDataString("dkey_env"), "http://plain.test");
  EXPECT_EQ(config.GetDataString("cgi-env"), "");
}

}  // namespace
}  // namespace tv
