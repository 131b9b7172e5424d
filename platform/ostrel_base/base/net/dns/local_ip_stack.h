// Which IP families this machine can reach the outside world with.
#pragma once

namespace base::net {

enum LocalIPStack : int {
  kLocalIPStackNone = 0,
  kLocalIPStackV4 = 1,
  kLocalIPStackV6 = 2,
  kLocalIPStackDual = 3,  // kLocalIPStackV4 | kLocalIPStackV6
};

// Asks the routing table, without sending anything: a family counts when a
// route to a public address of it exists and the source address the kernel
// picks for it is neither loopback nor link-local.
LocalIPStack GetLocalIPStack();

}  // namespace base::net
