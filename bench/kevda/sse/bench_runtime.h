// The runtime and the event-stream peer the stream benchmarks share: one of
// each per process, whichever benchmark asks first. The main looper runs on
// a thread of its own, as in the application.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "base/net/dns/dns_resolver.h"
#include "base/net/sse/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime.h"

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

// What StartRuntimeOnce made, for StopRuntime.
struct StartedRuntime {
  bool started = false;
  // The runtime's folder (logs, app and temporary data) under $TMPDIR.
  std::string dir;
};

inline StartedRuntime& Started() {
  static StartedRuntime started;
  return started;
}

inline void StartRuntimeOnce() {
  static bool started = [] {
    base::threading::LooperThread::InitializeLoopers("bench", {});
    const char* tmp = std::getenv("TMPDIR");
    std::string dir_template =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/kevda_sse_bench_XXXXXX";
    const std::string dir =
        mkdtemp(dir_template.data()) ? dir_template : std::string();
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
    Started().started = true;
    Started().dir = dir;
    return true;
  }();
  (void)started;
}

// Stops what StartRuntimeOnce started, before the process's exit: the
// services leave the main looper and the loopers' threads end while every
// singleton they use is still there, where at exit the singletons would go
// first under running threads. Then removes the runtime's folder.
inline void StopRuntime() {
  StartedRuntime& started = Started();
  if (!started.started)
    return;
  started.started = false;
  kevda::Runtime::ShutdownRuntime();
  if (!started.dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(started.dir, ignored);
  }
}

inline base::net::test::SSETestPeer& Peer() {
  static auto* peer = new base::net::test::SSETestPeer();
  return *peer;
}

}  // namespace kevda_sse_bench
