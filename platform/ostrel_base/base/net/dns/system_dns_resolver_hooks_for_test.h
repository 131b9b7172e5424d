// Tests of the resolver pool's shutdown hold its threads at its pause
// points.
#pragma once

#include "base/net/dns/system_dns_resolver.h"

namespace base::net::internal {

class ResolverPoolHooksTestPeer {
 public:
  static void SetThreadStart(ResolverThreadStartHook hook) {
    ResolverPoolHooks::SetThreadStart(hook);
  }
  static void SetAnswer(ResolverAnswerHook hook) {
    ResolverPoolHooks::SetAnswer(hook);
  }
};

// Called by each pool thread as it starts; null removes it.
inline void SetResolverThreadStartHookForTest(ResolverThreadStartHook hook) {
  ResolverPoolHooksTestPeer::SetThreadStart(hook);
}
// Called by a pool thread once its lookup has returned; null removes it.
inline void SetResolverAnswerHookForTest(ResolverAnswerHook hook) {
  ResolverPoolHooksTestPeer::SetAnswer(hook);
}

}  // namespace base::net::internal
