// After the program's last case the network threads, the name-lookup pool
// and the loopers are stopped: a thread still running or ending while the
// process exits can be caught half way by the leak check, which then takes
// what only that thread holds (its line buffer, the TLS library's error
// state) for lost; stopped, what a case really left behind is all the check
// reports.
#include <gtest/gtest.h>

#include "base/net/dns/dns_resolver.h"
#include "base/net/dns/dns_test_util.h"
#include "base/net/http_connection_pool.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace base::net {
namespace {

class ProgramEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    StopNetworkThreads();
    // A thread let go inside a lookup ends once the lookup returns and the
    // next stop finds it idle.
    EXPECT_TRUE(threading::test::WaitUntil([] {
      DnsResolver::GetLocal()->Uninit();
      return test::ResolverThreads() == 0;
    }));
    threading::LooperThread::UnInitializeLoopers();
  }
};

[[maybe_unused]] const ::testing::Environment* const kProgramEnd =
    ::testing::AddGlobalTestEnvironment(new ProgramEnd);

}  // namespace
}  // namespace base::net
