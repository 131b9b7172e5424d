#include "util/networkinfo/network_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "util/networkinfo/netns_for_test.h"

namespace util::networkinfo {
namespace {

using test::Rtnl;
using test::RunInNewNetworkNamespace;

constexpr auto kTimeout = std::chrono::seconds(30);

struct Seen {
  NetworkType type;
  bool connected;
  int32_t ip_stack;
};

// Records each connectivity change and lets the test wait for the next one.
class RecordingListener : public INetworkListener {
 public:
  void OnConnectivityChanged(INetworkInfo* info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(
        {info->GetNetworkType(), info->IsConnected(), info->GetIPStack()});
    changed_.notify_all();
  }

  // Waits until the latest change satisfies `want`: one burst of changes may
  // be reported in more than one step.
  template <typename Want>
  bool WaitForLatest(Want want, Seen* latest) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = changed_.wait_for(
        lock, kTimeout, [&] { return !seen_.empty() && want(seen_.back()); });
    if (ok)
      *latest = seen_.back();
    return ok;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// A listener that leaves from inside its own call.
class LeavingListener : public INetworkListener {
 public:
  void OnConnectivityChanged(INetworkInfo*) override {
    ++calls;
    removed = RemoveNetworkListener(this);
  }
  int calls = 0;
  bool removed = false;
};

// The adapter, started inside a namespace of its own, sees a network come up
// and go away again, and reports it to its listeners.
TEST(NetworkInfoTest, AdapterReportsANetworkComingAndGoing) {
  bool no_veth = false;
  bool ran = RunInNewNetworkNamespace([&] {
    Rtnl rtnl;
    int veth = rtnl.AddVethPair("nia0", "nia1");
    if (veth == -EOPNOTSUPP) {
      no_veth = true;
      return;
    }
    ASSERT_EQ(veth, 0);
    RecordingListener recorder;
    LeavingListener leaving;
    // Whatever assertion ends the body, nothing keeps calling into it.
    struct Cleanup {
      RecordingListener* recorder;
      LeavingListener* leaving;
      ~Cleanup() {
        RemoveNetworkListener(recorder);
        RemoveNetworkListener(leaving);
        UninitializeNetworkAdapter();
      }
    } cleanup{&recorder, &leaving};
    ASSERT_TRUE(InitializeNetworkAdapter());
    // `leaving` first: once the recorder has seen a change, so has it.
    ASSERT_TRUE(AddNetworkListener(&leaving));
    ASSERT_TRUE(AddNetworkListener(&recorder));

    EXPECT_FALSE(GetActiveNetworkInfo()->IsConnected());
    EXPECT_EQ(GetActiveNetworkType(), kNetworkTypeNone);
    EXPECT_EQ(GetNetworkTypeStr(), "none");

    ASSERT_EQ(rtnl.SetLinkUp("lo", true), 0);
    ASSERT_EQ(rtnl.SetLinkUp("nia1", true), 0);
    ASSERT_EQ(rtnl.SetLinkUp("nia0", true), 0);
    ASSERT_EQ(rtnl.AddAddress("nia0", "10.78.0.1", 24), 0);
    ASSERT_EQ(rtnl.AddDefaultRoute("nia0", "10.78.0.2"), 0);

    Seen seen{};
    ASSERT_TRUE(recorder.WaitForLatest(
        [](const Seen& s) { return s.connected; }, &seen));
    EXPECT_EQ(seen.type, kNetworkTypeEthernet);
    EXPECT_EQ(seen.ip_stack, 1);
    std::shared_ptr<INetworkInfo> info = GetActiveNetworkInfo();
    EXPECT_TRUE(info->IsConnected());
    EXPECT_TRUE(info->IsAvailable());
    EXPECT_TRUE(info->HasDetail());
    EXPECT_EQ(info->GetInterfaceIndex(),
              static_cast<int32_t>(if_nametoindex("nia0")));
    EXPECT_EQ(GetNetworkTypeStr(), "ethernet");
    EXPECT_EQ(leaving.calls, 1);
    EXPECT_TRUE(leaving.removed);

    ASSERT_EQ(rtnl.AddAddress("nia0", "fd78::1", 64), 0);
    ASSERT_EQ(rtnl.AddDefaultRoute("nia0", "fd78::2"), 0);
    EXPECT_TRUE(recorder.WaitForLatest(
        [](const Seen& s) { return s.connected && s.ip_stack == 3; }, &seen));

    ASSERT_EQ(rtnl.SetLinkUp("nia0", false), 0);
    ASSERT_TRUE(recorder.WaitForLatest(
        [](const Seen& s) { return !s.connected; }, &seen));
    EXPECT_EQ(seen.type, kNetworkTypeNone);
    EXPECT_FALSE(GetActiveNetworkInfo()->IsConnected());
    EXPECT_EQ(leaving.calls, 1) << "a removed listener is not called";

    EXPECT_TRUE(RemoveNetworkListener(&recorder));
  });
  if (!ran || no_veth)
    GTEST_SKIP() << "network namespaces or veth links are not available here";
}

// Without the adapter, the queries read the tables on each call.
TEST(NetworkInfoTest, QueriesWorkWithoutTheAdapter) {
  bool no_veth = false;
  bool ran = RunInNewNetworkNamespace([&] {
    EXPECT_FALSE(GetActiveNetworkInfo()->IsConnected());
    Rtnl rtnl;
    int veth = rtnl.AddVethPair("nib0", "nib1");
    if (veth == -EOPNOTSUPP) {
      no_veth = true;
      return;
    }
    ASSERT_EQ(veth, 0);
    ASSERT_EQ(rtnl.SetLinkUp("nib1", true), 0);
    ASSERT_EQ(rtnl.SetLinkUp("nib0", true), 0);
    ASSERT_EQ(rtnl.AddAddress("nib0", "fd79::1", 64), 0);
    ASSERT_EQ(rtnl.AddDefaultRoute("nib0", "fd79::2"), 0);
    // The link counts once the kernel has seen its carrier, which it does a
    // moment after the link came up.
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [] { return GetActiveNetworkInfo()->IsConnected(); }));
    EXPECT_EQ(GetActiveNetworkInfo()->GetIPStack(), 2);
    EXPECT_EQ(GetActiveNetworkType(), kNetworkTypeEthernet);
  });
  if (!ran || no_veth)
    GTEST_SKIP() << "network namespaces or veth links are not available here";
}

TEST(NetworkInfoTest, ListenerRegistration) {
  RecordingListener listener;
  EXPECT_FALSE(AddNetworkListener(nullptr));
  EXPECT_TRUE(AddNetworkListener(&listener));
  EXPECT_FALSE(AddNetworkListener(&listener)) << "added twice";
  EXPECT_TRUE(RemoveNetworkListener(&listener));
  EXPECT_FALSE(RemoveNetworkListener(&listener)) << "removed twice";
}

TEST(NetworkInfoTest, IsIPv6) {
  const struct {
    const char* text;
    bool ipv6;
  } kCases[] = {
      {"::1", true},
      {"2001:db8::8:800:200c:417a", true},
      {"fe80::1%eth0", true},
      {"::ffff:192.0.2.1", true},
      {"fe80::1%", false},
      {"[::1]", false},
      {"192.0.2.1", false},
      {"example.com", false},
      {"", false},
      {"1:2:3:4:5:6:7:8:9", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(IsIPv6(c.text), c.ipv6) << c.text;
}

TEST(NetworkInfoTest, NetworkTypeNames) {
  EXPECT_EQ(NetworkTypeToStr(kNetworkTypeNone), "none");
  EXPECT_EQ(NetworkTypeToStr(kNetworkTypeWifi), "wifi");
  EXPECT_EQ(NetworkTypeToStr(kNetworkType2G), "2g");
  EXPECT_EQ(NetworkTypeToStr(kNetworkType3G), "3g");
  EXPECT_EQ(NetworkTypeToStr(kNetworkType4G), "4g");
  EXPECT_EQ(NetworkTypeToStr(kNetworkTypeEthernet), "ethernet");
  EXPECT_EQ(NetworkTypeToStr(kNetworkType5G), "5g");
}

}  // namespace
}  // namespace util::networkinfo
