#include "kevda/util/domain/static_domains.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/dns/dns_resolver.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/util/domain/domain_config_service_impl.h"
#include "kevda/util/domain/static_domains_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"

namespace kevda::utils::domain {
namespace {

using base::threading::test::RunOnMainLooper;
using IpList = std::vector<std::string>;

NetSettings TestSettings() {
  NetSettings settings;
  settings.production = {"api.p.test", "web.p.test", "lc.p.test", "q.p.test",
                         ""};
  settings.test = {"api.t.test", "", "lc.t.test", "q.t.test", "192.0.2.9"};
  settings.pre_release = {"api.r.test", "web.r.test", "lc.r.test", "q.r.test",
                          ""};
  settings.anycast_long_connection = {"192.0.2.1", "192.0.2.2"};
  settings.anycast_quic = {"192.0.2.3", "192.0.2.4"};
  settings.anycast_api = {"192.0.2.5", "192.0.2.6"};
  return settings;
}

// A runtime started for one server environment, with the test settings.
// The tables are read and written from any thread; configuration changes
// reach them on the main looper, which runs on a thread of its own as in
// production.
class StaticDomainsTest : public ::testing::Test {
 protected:
  StaticDomainsTest() : log_(/*start=*/false) {
    SetNetSettingsForTest(TestSettings());
  }
  ~StaticDomainsTest() override {
    Runtime::ShutdownRuntime();
    SetNetSettingsForTest(saved_net_settings_);
    kevda::utils::domain::StaticDomainsTestPeer::Reset(
        *StaticDomainsInterceptorImpl::GetInstance());
    StaticDomainsInterceptorImpl::GetInstance()->ClearAnycastIpList();
    for (const char* host :
         {"lc.p.test", "q.p.test", "api.p.test", "h1", "h2", "h3"})
      base::net::StaticDnsResolver::SetStaticAddressList(host, {});
  }

  void Start(int32_t server_env) {
    Runtime::ShutdownRuntime();
    kevda::utils::domain::StaticDomainsTestPeer::Reset(
        *StaticDomainsInterceptorImpl::GetInstance());
    StaticDomainsInterceptorImpl::GetInstance()->ClearAnycastIpList();
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    startup.server_env = server_env;
    Runtime::StartupRuntime(startup);
  }

  StaticDomainsInterceptorImpl* interceptor() {
    return StaticDomainsInterceptorImpl::GetInstance();
  }
  // A change of the anycast key as the configuration service delivers it.
  static void AnycastChanged() {
    ASSERT_TRUE(RunOnMainLooper([] {
      DomainConfigServiceImpl::GetInstance()->OnConfigChanged(
          "kevda_anycast_ip_list");
    }));
  }

  // The process's own settings (ctest's loopback hosts), for the cases after.
  const NetSettings saved_net_settings_ = GetNetSettings();
  // The loopers go with the case: the next one makes its own. A start after
  // the first one makes them anew with its runtime.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "kevda"};
  test::LogCaptureForTest log_;
  test::ScopedNetworkAdapters adapters_;
};

TEST_F(StaticDomainsTest, HostsOfEachServerEnvironment) {
  const struct {
    int32_t env;
    const char* api;
    const char* web;
    const char* long_connection;
    const char* quic;
    const char* backend;
  } cases[] = {
      {0, "api.p.test", "web.p.test", "lc.p.test", "q.p.test", "web.p.test"},
      {1, "api.t.test", "api.t.test", "lc.t.test", "q.t.test", "192.0.2.9"},
      {2, "api.t.test", "api.t.test", "lc.t.test", "q.t.test", "192.0.2.9"},
      {3, "api.r.test", "web.r.test", "lc.r.test", "q.r.test", "web.r.test"},
      {4, "api.p.test", "web.p.test", "lc.p.test", "q.p.test", "web.p.test"},
      {5, "api.p.test", "web.p.test", "lc.p.test", "q.p.test", "web.p.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    Start(c.env);
    EXPECT_EQ(GetApiHost(), c.api);
    EXPECT_EQ(GetApiBaseUrl(), std::string("https://") + c.api + "/");
    EXPECT_EQ(GetWebBaseUrl(), std::string("https://") + c.web + "/");
    EXPECT_EQ(GetLongConnectionDomain(), c.long_connection);
    EXPECT_EQ(GetLongConnectionQuicDomain(), c.quic);
    EXPECT_EQ(GetBackendHost(), c.backend);
    EXPECT_EQ(interceptor()->GetScheme(kLongConnection), "");
    EXPECT_EQ(DomainConfigServiceImpl::GetInstance()->GetStaticDomainUrl(
                  kLongConnection),
              std::string("https://") + c.long_connection + "/");
    EXPECT_EQ(GetAnycastIpList(c.api).empty(), c.env != 0);
  }
}

TEST_F(StaticDomainsTest, BuiltInAnycastAddressesOnlyForProduction) {
  Start(0);
  EXPECT_EQ(GetAnycastIpList("lc.p.test"), (IpList{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(GetAnycastIpList("q.p.test"), (IpList{"192.0.2.3", "192.0.2.4"}));
  EXPECT_EQ(GetAnycastIpList("api.p.test"), (IpList{"192.0.2.5", "192.0.2.6"}));
  EXPECT_EQ(base::net::StaticDnsResolver::GetStaticAddressList("api.p.test"),
            (IpList{"192.0.2.5", "192.0.2.6"}));

  // Configuration wins over the built-in lists.
  adapters_.config->Set("kevda_anycast_ip_list",
                        R"([{"api.p.test": ["198.51.100.1"]}])");
  Start(0);
  EXPECT_EQ(GetAnycastIpList("api.p.test"), (IpList{"198.51.100.1"}));
  EXPECT_TRUE(GetAnycastIpList("lc.p.test").empty());
}

TEST_F(StaticDomainsTest,
       AnycastConfigurationReplacesTheTableAsFarAsItIsValid) {
  const struct {
    const char* config;
    IpList h1;
    IpList h2;
    const char* log;
  } cases[] = {
      {R"([{"h1": ["192.0.2.1", 7, "192.0.2.2"]}, {"h2": ["192.0.2.3"]}])",
       {"192.0.2.1", "192.0.2.2"},
       {"192.0.2.3"},
       "add anycast ip : h2--192.0.2.3"},
      {R"([{"h1": ["192.0.2.1"]}, 5, {"h2": ["192.0.2.3"]}])",
       {"192.0.2.1"},
       {},
       "item is not a json"},
      {R"([{"": ["192.0.2.9"], "h1": ["192.0.2.1"], "h2": ["192.0.2.3"]}])",
       {"192.0.2.1"},
       {},
       "clear default anycast ips"},
      {R"([{"h1": [1, 2]}, {"h2": "192.0.2.3"}])",
       {},
       {},
       "h2, ip list is not an array"},
      {"[]", {}, {}, "clear default anycast ips"},
  };
  Start(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    interceptor()->SetAnycastIpList("h1", {"203.0.113.1"});
    interceptor()->SetAnycastIpList("h2", {"203.0.113.2"});
    interceptor()->UpdateAnycastByConfig(c.config);
    EXPECT_EQ(interceptor()->GetAnycastIpList("h1"), c.h1);
    EXPECT_EQ(interceptor()->GetAnycastIpList("h2"), c.h2);
    EXPECT_GE(log_.Count(c.log), 1u);
  }
  // The static DNS lists set before stay when a later text leaves the host
  // out.
  EXPECT_EQ(base::net::StaticDnsResolver::GetStaticAddressList("h2"),
            (IpList{"192.0.2.3"}));

  // Not an array, or not JSON: nothing changes.
  interceptor()->SetAnycastIpList("h1", {"203.0.113.1"});
  for (const char* text : {R"({"h1": ["192.0.2.1"]})", "not json", ""}) {
    interceptor()->UpdateAnycastByConfig(text);
    EXPECT_EQ(interceptor()->GetAnycastIpList("h1"), (IpList{"203.0.113.1"}));
  }
}

TEST_F(StaticDomainsTest, ConfigurationChangesReachTheTableUnlessEmpty) {
  Start(1);
  interceptor()->SetAnycastIpList("h3", {"203.0.113.3"});
  OnConfigChangeListener* listener =
      adapters_.config->ListenerOf("kevda_anycast_ip_list");
  ASSERT_NE(listener, nullptr);
  adapters_.config->Set("kevda_anycast_ip_list", "");
  AnycastChanged();
  EXPECT_EQ(GetAnycastIpList("h3"), (IpList{"203.0.113.3"}));
  adapters_.config->Set("kevda_anycast_ip_list", R"([{"h3": ["192.0.2.33"]}])");
  AnycastChanged();
  EXPECT_EQ(GetAnycastIpList("h3"), (IpList{"192.0.2.33"}));
}

TEST_F(StaticDomainsTest, UrlsOfApiPathsAndOfOthers) {
  Start(0);
  EXPECT_EQ(MakeCgiCommonUrlPath("api/a/b"), "https://api.p.test/api/a/b");
  EXPECT_EQ(MakeCgiCommonUrlPath("/api/a"), "https://web.p.test//api/a");
  EXPECT_EQ(log_.Count("/api/a should not use MakeCgiCommonUrlPath"), 1u);

  kevda::utils::domain::StaticDomainsTestPeer::Reset(*interceptor());
  EXPECT_EQ(MakeCgiCommonUrlPath("api/a"), "api/a");
  EXPECT_EQ(interceptor()->GetDomain(kQuic), "");
  EXPECT_EQ(log_.Count("domain has not set, type = 3"), 1u);
  EXPECT_EQ(log_.Count("domain has not set, type = 0"), 1u);
}

}  // namespace
}  // namespace kevda::utils::domain
