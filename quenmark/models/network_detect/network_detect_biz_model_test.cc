#include "quenmark/models/network_detect/network_detect_biz_model.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/singleton.h"
#include "base/threading/looper_test_util.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "util/networkinfo/netns_for_test.h"

namespace tv {
namespace {

using kevda::Variant;
using util::networkinfo::test::Rtnl;
using util::networkinfo::test::RunInNewNetworkNamespace;
using Env = test::BizModelEnvForTest;

constexpr char kSwitch[] =
    "system_helper.network.detect_cgi_connectivity_switch";

// What the model sent: its asynchronous answers and its events, as JSON.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answers;
  std::vector<std::string> events;

  void Add(std::vector<std::string>& list, const Variant& value) {
    std::lock_guard lock(mutex);
    list.push_back(base::json::VariantToJsonStr(value));
    changed.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), done);
  }
};

// Inside a network namespace of its own: a veth link with a default route
// (a connected network), the HTTPS peer on its loopback, a runtime and the
// model. The detector is the process's; it is released at the end so that
// the next case probes afresh.
class NetworkDetectCase {
 public:
  bool Setup(bool switch_on, const std::string& probe_path) {
    // A detector an earlier case made (through the signal's connection
    // strategy, say) keeps the probe address and the last result it had.
    base::DestroyScopeSingletons();
    Rtnl rtnl;
    if (rtnl.AddVethPair("nd0", "nd1") != 0)
      return false;
    if (rtnl.SetLinkUp("lo", true) != 0 || rtnl.SetLinkUp("nd1", true) != 0 ||
        rtnl.SetLinkUp("nd0", true) != 0 ||
        rtnl.AddAddress("nd0", "10.79.0.1", 24) != 0 ||
        rtnl.AddDefaultRoute("nd0", "10.79.0.2") != 0) {
      return false;
    }
    if (!base::net::test::MakeTestCertificates(dir_.path(), "probe",
                                               "127.0.0.1")) {
      return false;
    }
    base::net::AddTrustedCaFile(dir_.path() + "/probe_ca.pem");
    peer_ = std::make_unique<base::net::test::TestPeer>(
        std::vector<std::string>{"--cert", dir_.path() + "/probe_cert.pem",
                                 "--key", dir_.path() + "/probe_key.pem"});
    if (peer_->port() <= 0)
      return false;
    saved_settings_ = kevda::utils::GetNetSettings();
    kevda::utils::NetSettings settings = saved_settings_;
    settings.probe_url = peer_->Url(probe_path, "127.0.0.1", true);
    kevda::utils::SetNetSettingsForTest(settings);
    env_ = std::make_unique<Env>();
    env_->remote().Set(kSwitch, Variant(switch_on));
    model_ = env_->Make<NetworkDetectBizModel>("kNetworkDetect");
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      model_->Subscribe(1, 9, [this](const Variant* payload) {
        seen_.Add(seen_.events, payload ? *payload : Variant());
      });
    });
    return WaitConnected();
  }
  ~NetworkDetectCase() {
    model_.reset();
    env_.reset();
    base::DestroyScopeSingletons();
    if (peer_)
      kevda::utils::SetNetSettingsForTest(saved_settings_);
  }

  bool WaitConnected() {
    return base::threading::test::WaitUntil(
        [&] {
          Variant state;
          return Env::Call(*model_, 1, "", &state) &&
                 state.GetBoolean("connected");
        },
        10000);
  }
  // Asynchronous method 1; the answer lands in seen_.answers.
  bool Ask() {
    return CallOnMainLooper<bool>(
        FROM_HERE,
        [&] {
          return model_->AsyncCall(
              1, nullptr,
              [this](Variant&& answer) { seen_.Add(seen_.answers, answer); },
              nullptr);
        },
        false);
  }
  std::vector<std::string> Answers() {
    std::lock_guard lock(seen_.mutex);
    return seen_.answers;
  }

  util::file::TempDirForTest dir_;
  std::unique_ptr<base::net::test::TestPeer> peer_;
  kevda::utils::NetSettings saved_settings_;
  std::unique_ptr<Env> env_;
  std::shared_ptr<NetworkDetectBizModel> model_;
  Seen seen_;
};

// A listener of the base library's network reports beside the model's.
// The library calls its listeners one after another in one report, under a
// lock that the removal takes too: once the report reached this one and it
// is removed, that report has been handed to every listener there was.
class LinkWatcher : public util::networkinfo::INetworkListener {
 public:
  LinkWatcher() { util::networkinfo::AddNetworkListener(this); }
  ~LinkWatcher() override { util::networkinfo::RemoveNetworkListener(this); }

  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override {
    if (info && !info->IsConnected())
      disconnected_ = true;
  }
  // Waits for a report of no connection; the report is over when it
  // returns true.
  bool WaitDisconnected() {
    const bool seen = base::threading::test::WaitUntil(
        [&] { return disconnected_.load(); }, 10000);
    util::networkinfo::RemoveNetworkListener(this);
    return seen;
  }

 private:
  std::atomic<bool> disconnected_{false};
};

void RunCase(const std::function<void(NetworkDetectCase&)>& body) {
  bool set_up = false;
  bool ran = RunInNewNetworkNamespace([&] {
    NetworkDetectCase c;
    set_up = c.Setup(false, "/status/200");
    if (set_up)
      body(c);
  });
  if (!ran || !set_up)
    GTEST_SKIP() << "network namespaces or veth links are not available here";
}

TEST(NetworkDetectBizModelTest, ProbeAnswersFollowThePage) {
  const struct {
    const char* path;
    const char* answer;
  } cases[] = {{"/status/200", "true"}, {"/status/500", "false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool set_up = false;
    bool ran = RunInNewNetworkNamespace([&] {
      NetworkDetectCase one;
      set_up = one.Setup(true, c.path);
      if (!set_up)
        return;
      Variant enabled;
      ASSERT_TRUE(Env::Call(*one.model_, 2, "", &enabled));
      EXPECT_TRUE(enabled.AsBoolean());
      ASSERT_TRUE(one.Ask());
      ASSERT_TRUE(
          one.seen_.WaitFor([&] { return !one.seen_.answers.empty(); }));
      EXPECT_EQ(one.Answers(), std::vector<std::string>{c.answer});
    });
    if (!ran || !set_up)
      GTEST_SKIP() << "network namespaces or veth links are not available";
  }
}

TEST(NetworkDetectBizModelTest, RequestDuringAProbeIsRefusedAndNeverAnswered) {
  bool set_up = false;
  bool ran = RunInNewNetworkNamespace([&] {
    NetworkDetectCase one;
    set_up = one.Setup(true, "/slow?pieces=1&delay=500");
    if (!set_up)
      return;
    ASSERT_TRUE(one.Ask());
    EXPECT_FALSE(one.Ask());
    ASSERT_TRUE(one.seen_.WaitFor([&] { return !one.seen_.answers.empty(); }));
    // The probe's outcome is told on the main looper: an answer to the
    // refused request would come from there too.
    ASSERT_TRUE(Env::RunMainLooper());
    EXPECT_EQ(one.Answers(), std::vector<std::string>{"true"});
    EXPECT_EQ(one.env_->log().Count("cgi connectivity is detecting"), 1u);
    // Done: the next request is taken again (answered from the last probe).
    EXPECT_TRUE(one.Ask());
  });
  if (!ran || !set_up)
    GTEST_SKIP() << "network namespaces or veth links are not available";
}

TEST(NetworkDetectBizModelTest, SwitchOffOrNetworkDownAnswersAtOnce) {
  RunCase([](NetworkDetectCase& c) {
    // Switch off: true at once, nothing probed.
    ASSERT_TRUE(c.Ask());
    EXPECT_EQ(c.Answers(), std::vector<std::string>{"true"});
    // Switch on while the link is down: false at once.
    c.env_->remote().Set(kSwitch, Variant(true));
    c.env_->remote().Fire(kSwitch, kSwitch);
    Env::RunMainLooper();
    Rtnl rtnl;
    ASSERT_EQ(rtnl.SetLinkUp("nd0", false), 0);
    ASSERT_TRUE(c.seen_.WaitFor([&] {
      return !c.seen_.events.empty() &&
             c.seen_.events.back().find("\"connected\":false") !=
                 std::string::npos;
    }));
    ASSERT_TRUE(c.Ask());
    EXPECT_EQ(c.Answers(), (std::vector<std::string>{"true", "false"}));
  });
}

TEST(NetworkDetectBizModelTest, LinkChangesFireTheNetworkState) {
  RunCase([](NetworkDetectCase& c) {
    Rtnl rtnl;
    ASSERT_EQ(rtnl.SetLinkUp("nd0", false), 0);
    ASSERT_TRUE(c.seen_.WaitFor([&] {
      return !c.seen_.events.empty() &&
             c.seen_.events.back() ==
                 R"({"connected":false,"network_type":"none"})";
    }));
    ASSERT_EQ(rtnl.SetLinkUp("nd0", true), 0);
    ASSERT_EQ(rtnl.AddDefaultRoute("nd0", "10.79.0.2"), 0);
    ASSERT_TRUE(c.seen_.WaitFor([&] {
      return c.seen_.events.back() ==
             R"({"connected":true,"network_type":"ethernet"})";
    }));
    Variant state;
    ASSERT_TRUE(Env::Call(*c.model_, 1, "", &state));
    EXPECT_EQ(base::json::VariantToJsonStr(state),
              R"({"connected":true,"network_type":"ethernet"})");
    // No result value: refused.
    EXPECT_FALSE(Env::Call(*c.model_, 1, ""));
    EXPECT_FALSE(Env::Call(*c.model_, 2, ""));
  });
}

// The module runtime releases models without UnInit: the base library must
// not be left calling a released model.
TEST(NetworkDetectBizModelTest, ReleasedModelIsNoLongerCalled) {
  RunCase([](NetworkDetectCase& c) {
    RunOnMainLooperAndWait(FROM_HERE, [&] { c.model_.reset(); });
    LinkWatcher watcher;
    Rtnl rtnl;
    ASSERT_EQ(rtnl.SetLinkUp("nd0", false), 0);
    ASSERT_TRUE(watcher.WaitDisconnected());
    ASSERT_TRUE(Env::RunMainLooper());
  });
}

}  // namespace
}  // namespace tv
