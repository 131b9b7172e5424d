/*
 * Builds up interfaces, addresses and routes step by step in a network namespace of its own and
 * checks the reported stack after each step, leaving the machine's own network out of it.
 */
#include "base/net/dns/local_ip_stack.h"

#include <gtest/gtest.h>

#include "util/networkinfo/netns_for_test.h"

namespace base::net {
namespace {

using util::networkinfo::test::Rtnl;
using util::networkinfo::test::RunInNewNetworkNamespace;

// Each family counts once a route to the outside exists and the address the
// kernel would send from is a real one.
TEST(LocalIPStackTest, FollowsTheRoutesOfTheNamespace) {
  // Set inside the lambda, whose return and failed ASSERTs leave only the lambda; the skip has to
  // happen in the test body below.
  bool no_veth = false;
  bool ran = RunInNewNetworkNamespace([&] {
    Rtnl rtnl;
    EXPECT_EQ(GetLocalIPStack(), kLocalIPStackNone);

    ASSERT_EQ(rtnl.SetLinkUp("lo", true), 0);
    EXPECT_EQ(GetLocalIPStack(), kLocalIPStackNone) << "loopback only";

    int veth = rtnl.AddVethPair("stk0", "stk1");
    if (veth == -EOPNOTSUPP) {
      no_veth = true;
      return;
    }
    ASSERT_EQ(veth, 0);
    ASSERT_EQ(rtnl.SetLinkUp("stk0", true), 0);
    // The peer must be up too, since a veth end has no carrier while its other end is down.
    ASSERT_EQ(rtnl.SetLinkUp("stk1", true), 0);
    ASSERT_EQ(rtnl.AddAddress("stk0", "10.77.0.1", 24), 0);
    ASSERT_EQ(rtnl.AddDefaultRoute("stk0", "10.77.0.2"), 0);
    EXPECT_EQ(GetLocalIPStack(), kLocalIPStackV4);

    ASSERT_EQ(rtnl.AddAddress("stk0", "fd77::1", 64), 0);
    ASSERT_EQ(rtnl.AddDefaultRoute("stk0", "fd77::2"), 0);
    EXPECT_EQ(GetLocalIPStack(), kLocalIPStackDual);

    // Linux drops the IPv4 routes of an interface along with its last IPv4 address, so only IPv6
    // remains.
    ASSERT_EQ(rtnl.RemoveAddress("stk0", "10.77.0.1", 24), 0);
    EXPECT_EQ(GetLocalIPStack(), kLocalIPStackV6);
  });
  if (!ran || no_veth)
    GTEST_SKIP() << "network namespaces or veth links are not available here";
}

}  // namespace
}  // namespace base::net
