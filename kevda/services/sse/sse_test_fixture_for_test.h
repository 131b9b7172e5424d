// Tests only: a started runtime with a compute looper, a fake remote
// configuration, a record of the quality events, the event-stream peer, and
// a listener that records what reaches it.
//
// The main looper runs on a thread of its own, as in production: the cases
// reach the SSE units there through OnMain and take answers back through
// locals.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/sse/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/sse/sse_request_scope.h"
#include "kevda/services/sse/sse_service_impl.h"

namespace kevda::sse::test {

// Records every call on the main looper; event data is the parser's copy of
// the bytes.
class RecordingListener : public SSEEventListener {
 public:
  void OnResponseHeader(SSERequest* request,
                        const std::vector<base::net::SSEHeader>& headers,
                        std::unique_ptr<SSEResponse> response) override {
    (void)request;
    calls.push_back("headers");
    header_status = response->GetStatusCode();
    this->headers = headers;
  }
  void OnEvent(SSERequest* request,
               int64_t error_code,
               const std::string& event,
               SSEData& data) override {
    (void)request, (void)event;
    calls.push_back("event");
    error_codes.push_back(error_code);
    events.push_back(data ? *std::static_pointer_cast<std::string>(data) : "");
  }
  void OnEvents(SSERequest* request,
                std::vector<SSEParsedEvent>& batch) override {
    (void)request;
    calls.push_back("events");
    for (auto& event : batch) {
      error_codes.push_back(event.error_code);
      events.push_back(
          event.data ? *std::static_pointer_cast<std::string>(event.data) : "");
    }
  }
  void OnComplete(SSERequest* request,
                  std::unique_ptr<SSEResponse> response) override {
    (void)request;
    calls.push_back("complete");
    ++completions;
    status = response->GetStatusCode();
    connect_error = response->GetConnectErrorCode();
    detail_error = response->GetDetailErrorCode();
  }

  std::vector<std::string> calls;
  std::vector<base::net::SSEHeader> headers;
  std::vector<std::string> events;
  std::vector<int64_t> error_codes;
  int header_status = 0;
  int completions = 0;
  int status = 0;
  int connect_error = 0;
  int detail_error = 0;
};

inline SSEMessageParser CopyingParser() {
  return [](int64_t, const std::string&, const std::vector<uint8_t>& data) {
    return std::static_pointer_cast<void>(
        std::make_shared<std::string>(data.begin(), data.end()));
  };
}

struct ReportedEvent {
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

class SSETest : public ::testing::Test {
 protected:
  SSETest() : log_(/*start=*/false) {}

  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
    }
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          if (type != 1)
            return;
          std::lock_guard lock(EventsMutex());
          Events().push_back({code, std::move(params)});
        };
    StartRuntime();
  }

  void TearDown() override {
    StopRuntime();
    MutableRuntimeHooks().report_event = nullptr;
    SetSSEHeldBytesHighMark(0);
    // The loopers go with the case: the next one makes its own, with its
    // main looper where it wants it.
    base::threading::LooperThread::UnInitializeLoopers();
  }

  void StartRuntime() {
    base::threading::LooperOptions options;
    base::threading::LooperThread::InitializeLoopers("kevda", options);
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    Runtime::StartupRuntime(startup);
    RunMain();
  }

  void StopRuntime() {
    RunMain();
    Runtime::ShutdownRuntime();
    RunMain();
  }

  // Runs `task` on the main looper and returns once it ran (at once on the
  // main looper's own thread).
  static void OnMain(std::function<void()> task) {
    ASSERT_TRUE(base::threading::test::RunOnMainLooper(std::move(task)));
  }
  // Lets the main looper run what is due: inline on its own thread, else
  // waiting for it.
  void RunMain() {
    if (auto main = base::threading::LooperThread::MainLooper())
      base::threading::test::RunLooperUntilIdle(main);
  }
  // Runs the main looper until `done` holds; false after 20 seconds. `done`
  // is asked on the main looper, where the listeners write.
  bool RunUntil(const std::function<bool()>& done) {
    return base::threading::test::WaitUntilOnMainLooper(done, 20000);
  }

  void SetConfig(const std::string& key, int64_t value) {
    adapters_.config->Set(key, base::variant::Variant(value));
    adapters_.config->Fire(key, key);
    RunMain();
  }

  std::unique_ptr<SSERequest> Build(const std::string& path,
                                    uint8_t frequency = 0) {
    return SSERequestBuilder(peer_.Url(path), SSERequest::kGet)
        .SetHttpsOnly(false)
        .SetEventFrequency(frequency)
        .Build();
  }

  // The body of a plain GET to the peer, fetched off the main looper.
  std::string Fetch(const std::string& path) {
    base::net::test::RecordingDelegate delegate;
    auto looper = base::threading::LooperThread::Create("fetch");
    auto http = base::net::CreateHttpClient(looper, &delegate, nullptr);
    auto request = base::net::CreateHttpRequest(
        peer_.Url(path), base::net::HttpMethod::kGet, true);
    if (!http || !request)
      return "";
    request->SetHttpsOnly(false);
    if (!http->Execute(std::move(request)) || !delegate.WaitForCompletions())
      return "";
    http.reset();
    looper->Quit();
    return delegate.TakeResult().body;
  }
  // Requests the peer has seen, its own bookkeeping excluded.
  int PeerRequests() {
    const std::string reply = Fetch("/requests");
    const size_t at = reply.find("\"count\": ");
    return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 9);
  }

  SSEServiceImpl* Service() {
    return dynamic_cast<SSEServiceImpl*>(QuerySSEService());
  }

  static std::vector<ReportedEvent> EventsOf(const std::string& code) {
    std::lock_guard lock(EventsMutex());
    std::vector<ReportedEvent> found;
    for (const auto& event : Events()) {
      if (event.code == code)
        found.push_back(event);
    }
    return found;
  }
  static std::mutex& EventsMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<ReportedEvent>& Events() {
    static std::vector<ReportedEvent> events;
    return events;
  }

  kevda::test::LogCaptureForTest log_;
  kevda::test::ScopedNetworkAdapters adapters_;
  base::net::test::SSETestPeer peer_;
};

}  // namespace kevda::sse::test
