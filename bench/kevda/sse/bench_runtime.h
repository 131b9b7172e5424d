// The runtime and the event-stream peer the stream benchmarks share: one of
// each per process, whichever benchmark asks first. The main looper runs on
// a thread of its own, as in the application.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include "base/net/dns/dns_resolver.h"
#include "base/net/sse/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "kevda/framework/src/runtime/runtime.h"

namespace kevda_sse_bench {

// Names under ".bench" are 127.0.0.1: idle streams spread over several hosts
// so that the per-host limit of running requests does not hold them back.
class BenchHostsResolver : public base::net::DnsResolver {
 public:
  void DoLookup(std::shared_ptr<base::threading::Looper> looper,
                std::shared_ptr<base::net::DnsRequest> request) override {
    base::net::DnsResult result;
    const std::string& host = request->host();
    if (host.size() > 6 && host.compare(host.size() - 6, 6, ".bench") == 0)
      result.addresses.push_back(base::net::InetAddress{"127.0.0.1", 0, 0});
    else
      result.error_code = base::net::kDnsErrorNotFound;
    NotifyResponse(looper, request, result);
  }
};

inline void StartRuntimeOnce() {
  static bool started = [] {
    base::threading::LooperThread::InitializeLoopers("bench", {});
    char dir_template[] = "/tmp/kevda_sse_bench_XXXXXX";
    const std::string dir = mkdtemp(dir_template) ? dir_template : "/tmp";
    kevda::RuntimePrepareConfig prepare;
    // The level release builds log at.
    prepare.log_level = 6;
    prepare.log_dir = dir + "/logs";
    kevda::Runtime::PrepareRuntime(prepare);
    kevda::RuntimeStartupConfig startup;
    startup.app_directory = dir + "/app";
    startup.temp_directory = dir + "/tmp";
    kevda::Runtime::StartupRuntime(startup);
    base::net::DnsResolver::SetGlobal(std::make_shared<BenchHostsResolver>());
    return true;
  }();
  (void)started;
}

inline base::net::test::SSETestPeer& Peer() {
  static auto* peer = new base::net::test::SSETestPeer();
  return *peer;
}

}  // namespace kevda_sse_bench
