// kFailOver with the real fail-over service, the API peer on 127.0.0.1 as
// the fail-over server: the service's notifications become the model's
// events, its answers the model's; a model gone at shut-down is no delegate
// any more; and without the service every answer is the empty one.
#include "quenmark/models/fail_over/fail_over_model_impl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/net/fail_over/fail_over_ip_manager.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/fail_over/fail_over_service_impl.h"
#include "kevda/services/fail_over/fail_over_service_peer_for_test.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/log/log_models_registration.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Failover {
namespace fail_over_model_impl_test {
namespace {

using base::threading::LooperThread;
using Stub = FailOverBizModelStub;
using Hosts = std::unordered_map<std::string, std::string>;

constexpr char kServerListKey[] = "infra.network.failover_request_address_list";
constexpr char kPath[] = "/api/devops/getfailoverinfo";

void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

bool WaitOnMain(std::function<bool()> done) {
  return base::threading::test::WaitUntil(
      [&] {
        bool yes = false;
        OnMain([&] { yes = done(); });
        return yes;
      },
      20000);
}

// What the model's subscribers saw, and on which thread.
struct Seen {
  std::vector<bool> fail_over;
  std::vector<Hosts> backup_hosts;
  bool off_main = false;
};

class FailOverModelTest : public ::testing::Test {
 protected:
  FailOverModelTest() {
    env_.remote().Set(
        kServerListKey,
        "[\"127.0.0.1:" + std::to_string(api_.peer.port()) + "\"]");
    Log::RegisterLogAndFailOverModels(runtime_.bindings());
    runtime_.Init("");
  }
  ~FailOverModelTest() override {
    OnMain([&] { scope_.reset(); });
    // The platform keeps the signed-in user for the whole process: sign out
    // while the services still listen, so that the next case starts signed
    // out.
    OnMain([] { kevda::PlatformLogout(); });
    runtime_.UnInit();
    kevda::net::fail_over::FailOverIpManager::GetInstance()->ClearFailOverIp();
    kevda::net::fail_over::FailOverIpManager::GetInstance()->SetBackupHosts({});
  }

  // The server's next replies carry `data` in a success envelope.
  void Reply(const std::string& data) {
    api_.peer.Script(std::string("{\"") + kPath +
                     "\": {\"body\": {\"code\": 0, \"data\": " + data + "}}}");
  }

  // The model, made by its lookup (which registers it and starts the
  // watch), with the test's subscriptions.
  FailOverModelImpl* MakeModel() {
    FailOverModelImpl* model = nullptr;
    OnMain([&] {
      model = dynamic_cast<FailOverModelImpl*>(TypeModelOf("kFailOver"));
      if (!model)
        return;
      scope_.emplace();
      FailOverBizModelProxy client(model);
      client.SubscribeOnFailOverChangedEvent(
          *scope_, [this](const Stub::OnFailOverChangedEvent& e) {
            seen_.off_main |=
                !LooperThread::IsCurrentLooper(LooperThread::MainLooper());
            seen_.fail_over.push_back(e.in_fail_over);
          });
      client.SubscribeOnBackupHostsChangedEvent(
          *scope_, [this](const Stub::OnBackupHostsChangedEvent& e) {
            seen_.backup_hosts.push_back(e.backup_hosts);
          });
    });
    EXPECT_NE(model, nullptr);
    return model;
  }

  // The account state becomes known, so the watch polls.
  void SignIn() {
    OnMain([] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
  }

  static kevda::FailOverServiceImpl* Service() {
    return dynamic_cast<kevda::FailOverServiceImpl*>(
        kevda::QueryFailOverService());
  }

  tv::test::PeerAsApiBase api_;
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  std::optional<kevda::AsyncScope> scope_;
  Seen seen_;
};

TEST_F(FailOverModelTest, TheServicesChangesBecomeEventsAndAnswers) {
  Reply(R"({"next_access_conf": {"failover": true, "use_backup_host": true,
             "ip_list_version": "V1", "backup_host_version": "B1"},
            "rz_ip_list": {"h.test": ["192.0.2.1"]},
            "dns_backup_host": {"a.test": "b.test"}})");
  FailOverModelImpl* model = MakeModel();
  ASSERT_NE(model, nullptr);
  // Before any notification the model answers what the service holds.
  OnMain([&] {
    auto in = FailOverBizModelProxy(model).IsInFailOver({});
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(in->in_fail_over);
  });
  SignIn();
  ASSERT_TRUE(WaitOnMain([&] {
    return !seen_.fail_over.empty() && !seen_.backup_hosts.empty();
  })) << env_.log().Text();
  OnMain([&] {
    EXPECT_EQ(seen_.fail_over, (std::vector<bool>{true}));
    ASSERT_EQ(seen_.backup_hosts.size(), 1u);
    EXPECT_EQ(seen_.backup_hosts[0], (Hosts{{"a.test", "b.test"}}));
    EXPECT_FALSE(seen_.off_main);
    FailOverBizModelProxy client(model);
    auto hosts = client.GetBackupHosts({});
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(hosts->backup_hosts, (Hosts{{"a.test", "b.test"}}));
    auto in = client.IsInFailOver({});
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->in_fail_over);
  });
  EXPECT_GE(env_.log().Count("a.test:b.test \n"), 1u);

  // Given up: an empty table still fires, the same flag fires again.
  OnMain([&] {
    model->OnBackupHostsChanged({});
    model->OnFailOverChanged(true);
  });
  OnMain([&] {
    ASSERT_EQ(seen_.backup_hosts.size(), 2u);
    EXPECT_TRUE(seen_.backup_hosts[1].empty());
    EXPECT_EQ(seen_.fail_over, (std::vector<bool>{true, true}));
  });
}

// A notification from another thread is handled on the main looper; one
// still on its way when the model goes reaches nothing.
TEST_F(FailOverModelTest, NotificationsOffTheMainLooperAreHandledThere) {
  FailOverModelImpl* model = MakeModel();
  ASSERT_NE(model, nullptr);
  std::thread([model] {
    model->OnFailOverChanged(true);
    model->OnBackupHostsChanged({{"x.test", "y.test"}});
  }).join();
  ASSERT_TRUE(WaitOnMain([&] { return !seen_.backup_hosts.empty(); }));
  OnMain([&] {
    EXPECT_EQ(seen_.fail_over, (std::vector<bool>{true}));
    EXPECT_FALSE(seen_.off_main);
  });

  // Quitting while a notification waits for its turn.
  OnMain([&] {
    std::thread([model] { model->OnFailOverChanged(false); }).join();
    runtime_.UnInit();  // inline: this is the main looper
  });
  ASSERT_TRUE(tv::test::ScopedMainLooper::Drain());
  OnMain([&] { EXPECT_EQ(seen_.fail_over, (std::vector<bool>{true})); });
}

// The provider ends its models at shut-down without OnUnInitialize: the
// model must stop being the service's delegate all the same, or the next
// notification reaches freed memory.
TEST_F(FailOverModelTest, AModelGoneAtShutDownIsNoDelegateAnyMore) {
  Reply(R"({"next_access_conf": {"failover": true, "ip_list_version": "V1"},
            "rz_ip_list": {"h.test": ["192.0.2.1"]}})");
  ASSERT_NE(MakeModel(), nullptr);
  SignIn();
  ASSERT_TRUE(WaitOnMain([&] { return !seen_.fail_over.empty(); }));
  OnMain([&] { scope_.reset(); });
  runtime_.UnInit();

  // The server recovers; the service tells its delegates.
  Reply(R"({"next_access_conf": {"failover": false}})");
  int replies = 0;
  OnMain([&] {
    kevda::FailOverServiceImpl* service = Service();
    ASSERT_NE(service, nullptr);
    replies = kevda::FailOverServiceTestPeer::replies(*service);
    kevda::FailOverServiceTestPeer::FireTimer(*service);
  });
  ASSERT_TRUE(WaitOnMain([&] {
    return Service() &&
           kevda::FailOverServiceTestPeer::replies(*Service()) > replies;
  }));
  OnMain([&] { EXPECT_FALSE(Service()->IsInFailOver()); });
  EXPECT_EQ(env_.log().Count("delegate not found"), 0u);
}

TEST_F(FailOverModelTest, UnInitializedFirstItsDestructionStaysQuiet) {
  FailOverModelImpl* model = MakeModel();
  ASSERT_NE(model, nullptr);
  OnMain([&] { model->UnInit(); });
  runtime_.UnInit();
  EXPECT_EQ(env_.log().Count("delegate not found"), 0u);
}

// No runtime, so no fail-over service: every answer is the empty one, with
// its line.
TEST(FailOverWithoutServiceTest, AnswersEmptyWithALineEach) {
  kevda::test::LogCaptureForTest log;
  tv::test::ScopedMainLooper main;
  auto model = std::make_shared<FailOverModelImpl>();
  model->SetType("kFailOver");
  OnMain([&] {
    model->Init();  // neither added nor watching: two lines
    FailOverBizModelProxy client(model.get());
    auto hosts = client.GetBackupHosts({});
    ASSERT_NE(hosts, nullptr);
    EXPECT_TRUE(hosts->backup_hosts.empty());
    auto in = client.IsInFailOver({});
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(in->in_fail_over);
    model->UnInit();
    model.reset();
  });
  EXPECT_EQ(log.Count("FailOverService is null"), 5u);
}

}  // namespace
}  // namespace fail_over_model_impl_test
}  // namespace tv::Failover
