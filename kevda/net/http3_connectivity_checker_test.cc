/*
 * Exercises the checker against a Caddy site, an address that does not parse and a UDP port that
 * stays silent. Work on the checker is sent to the main looper with RunOnMainLooper, while the
 * test thread polls a Results object until an outcome arrives or the wait ends.
 */
#include "kevda/net/http3_connectivity_checker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/net/strategy_test_util_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net {
namespace http3_connectivity_checker_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

// Filled on the main looper and read from the test thread, hence the mutex. An entry is the
// success flag as 0 or 1, a space and the status, so a refused start reads "0 -404".
class Results : public Http3ConnectivityChecker::Delegate {
 public:
  void OnCheckComplete(bool success, const Http3CheckResult& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(LooperThread::IsCurrentLooper(LooperThread::MainLooper()));
    seen_.push_back(std::to_string(success) + " " +
                    std::to_string(result.status));
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The runtime's main looper runs on a thread of its own, as in production;
// the checker is made, driven and ended there, as the strategy does.
class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() : log_(/*start=*/false) {
    kevda::test::StartRuntimeForTest(log_);
    EXPECT_TRUE(RunOnMainLooper([&] {
      checker_ = Http3ConnectivityChecker::Create();
      checker_->SetDelegate(&results_);
    }));
  }
  ~CheckerTest() override {
    // The delegate is detached and the checker dropped while the main looper still runs; shutting
    // the runtime down first would leave no looper to do it on.
    EXPECT_TRUE(RunOnMainLooper([&] {
      checker_->RemoveDelegate(&results_);
      checker_.reset();
    }));
    Runtime::ShutdownRuntime();
  }

  kevda::test::LogCaptureForTest log_;
  Results results_;
  std::shared_ptr<Http3ConnectivityChecker> checker_;
};

TEST_F(CheckerTest, ProbeOverHttp3AnsweredWith200) {
  util::file::TempDirForTest dir;
  test::CaddySite caddy(dir.Path("caddy"), {});
  ASSERT_TRUE(caddy.ready());
  // The site's certificate is checked against this root, so it has to be added before the probe
  // connects.
  ASSERT_TRUE(base::net::AddTrustedCaFile(caddy.root_ca()));
  ASSERT_TRUE(
      RunOnMainLooper([&] { checker_->Check(caddy.Url("/api/quic/sniff")); }));
  // Twice the 10000 ms the checker allows for connecting, which leaves room for a slow handshake.
  ASSERT_TRUE(WaitUntil([&] { return !results_.seen().empty(); }, 20000));
  EXPECT_EQ(results_.seen(), std::vector<std::string>{"1 200"});
}

TEST_F(CheckerTest, ProbeThatCannotStartIsAFailure) {
  // No request can be built from this text, so the result arrives through PostRefusal.
  ASSERT_TRUE(RunOnMainLooper([&] { checker_->Check("not a url"); }));
  ASSERT_TRUE(WaitUntil([&] { return !results_.seen().empty(); }));
  EXPECT_EQ(results_.seen(), std::vector<std::string>{"0 -404"});
}

TEST_F(CheckerTest, CancelDropsTheProbeAndAWrongRemovalChangesNothing) {
  const int port = base::net::test::ClosedLoopbackPort();
  test::SilentUdpPort silent(port);
  ASSERT_TRUE(silent.bound());
  // Check and both Cancel calls share one main-looper task, so no result task can run on that
  // looper between them.
  ASSERT_TRUE(RunOnMainLooper([&] {
    checker_->Check("https://localhost:" + std::to_string(port) + "/");
    checker_->Cancel();
    // Nothing running: no effect.
    checker_->Cancel();
  }));
  Results other;
  ASSERT_TRUE(RunOnMainLooper([&] { checker_->RemoveDelegate(&other); }));
  // The delegate stayed: a later result still reaches it.
  ASSERT_TRUE(RunOnMainLooper([&] { checker_->Check("not a url"); }));
  ASSERT_TRUE(WaitUntil([&] { return !results_.seen().empty(); }));
  // The single entry belongs to the second Check; the cancelled probe has added none.
  EXPECT_EQ(results_.seen(), std::vector<std::string>{"0 -404"});
  EXPECT_TRUE(other.seen().empty());
}

}  // namespace
}  // namespace http3_connectivity_checker_test
}  // namespace kevda::net
