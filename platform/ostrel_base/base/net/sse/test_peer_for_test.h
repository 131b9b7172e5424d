// The event-stream peer (tests/peers/sse/sse_peer.py) on a free loopback
// port, for one test. Only for tests.
#pragma once

#include <string>

#include "base/net/test_peer_for_test.h"

namespace base::net::test {

class SSETestPeer : public TestPeer {
 public:
  explicit SSETestPeer(const std::vector<std::string>& extra_args = {})
      : TestPeer("tests/peers/sse/sse_peer.py", extra_args) {}
};

}  // namespace base::net::test

namespace base::net::test {

// The peer that answers like a failing or lying server
// (tests/peers/sse/hostile_sse_peer.py). Only for tests.
class HostileSSETestPeer : public TestPeer {
 public:
  HostileSSETestPeer() : TestPeer("tests/peers/sse/hostile_sse_peer.py", {}) {}
};

}  // namespace base::net::test
