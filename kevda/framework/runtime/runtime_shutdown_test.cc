// Shut-down with work in flight: the runtime runs as in production (main
// looper on its own thread), a business service has API requests and event
// streams running against slow peers on 127.0.0.1, and the test's thread
// quits the runtime in the middle of their replies.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/sse/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/cgi/http_request.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/sse/sse_request.h"
#include "kevda/services/sse/sse_request_scope.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace kevda {
namespace {

// A business id without a factory of its own.
constexpr int32_t kRequesterId = 26;

bool OnMainLooper() {
  auto main = base::threading::LooperThread::MainLooper();
  return main && main->IsCurrent();
}

// What every requester saw, over all rounds.
struct Tally {
  std::atomic<int> replies{0};
  // Replies or stream calls that reached a requester after its OnUnInit.
  std::atomic<int> after_uninit{0};
  std::atomic<int> off_main_looper{0};
  std::atomic<int> uninits{0};
  std::atomic<int> uninits_off_main_looper{0};
};

Tally& TheTally() {
  static Tally tally;
  return tally;
}

// A business service as the chat and project services are: it owns its API
// requests and its stream scope, and is told of their replies on the main
// looper. It keeps them through its OnUnInit, so that a reply dispatched
// after that shows.
class RequesterService : public BizService, public sse::SSEEventListener {
 public:
  void OnInit() override {}
  void OnUnInit() override {
    TheTally().uninits.fetch_add(1);
    if (!OnMainLooper())
      TheTally().uninits_off_main_looper.fetch_add(1);
    torn_down_.store(true);
  }

  // Main looper.
  void Send(const std::vector<std::string>& api_urls,
            const std::vector<std::string>& stream_urls) {
    for (const std::string& url : api_urls) {
      ASSERT_NE(api_scope_.SendRequest(
                    cgi::HttpRequestBuilder().SetUrl(url).Build(),
                    [this](const cgi::HttpResponse&) { Heard(); }, nullptr),
                0u);
    }
    for (const std::string& url : stream_urls) {
      scope_.SendRequest(
          sse::SSERequestBuilder(url, sse::SSERequest::kGet)
              .SetHttpsOnly(false)
              .Build(),
          this,
          [](int64_t, const std::string&, const std::vector<uint8_t>&) {
            return sse::SSEData();
          },
          nullptr);
    }
  }

  void OnResponseHeader(sse::SSERequest*,
                        const std::vector<base::net::SSEHeader>&,
                        std::unique_ptr<sse::SSEResponse>) override {
    Heard();
  }
  void OnEvent(sse::SSERequest*,
               int64_t,
               const std::string&,
               sse::SSEData&) override {
    Heard();
  }
  void OnEvents(sse::SSERequest*, std::vector<sse::SSEParsedEvent>&) override {
    Heard();
  }
  void OnComplete(sse::SSERequest*,
                  std::unique_ptr<sse::SSEResponse>) override {
    Heard();
  }

 private:
  void Heard() {
    TheTally().replies.fetch_add(1);
    if (torn_down_.load())
      TheTally().after_uninit.fetch_add(1);
    if (!OnMainLooper())
      TheTally().off_main_looper.fetch_add(1);
  }

  // Atomic so that a tear-down on the wrong thread is counted, not raced.
  std::atomic<bool> torn_down_{false};
  cgi::HttpRequestScope api_scope_;
  sse::SSERequestScope scope_;
};

void RegisterRequester() {
  ServiceFactory factory;
  factory.make = []() -> std::shared_ptr<Service> {
    return std::make_shared<RequesterService>();
  };
  factory.to_interface = [](Service* service) -> void* { return service; };
  internal::AddServiceFactory(kBizServiceCategory, kRequesterId,
                              std::move(factory));
}

TEST(RuntimeShutdownTest, QuitsTwentyTimesWithRepliesAndStreamsInFlight) {
  test::LogCaptureForTest log(/*start=*/false);
  test::ApiPeer api(log.temp().Path(""));
  base::net::test::SSETestPeer streams;
  ASSERT_NE(api.port(), 0);
  ASSERT_TRUE(api.trusted());
  ASSERT_NE(streams.port(), 0);
  // Headers at once, then a body that trickles; and replies that are quick,
  // so that some are queued for the main looper when the quit comes.
  api.Script(R"({"/api/slow": {"body": {"code": 0, "data": "x"},
                               "pieces": 40, "piece_delay_ms": 10},
                 "/api/late": {"delay_ms": 150, "body": {"code": 0}},
                 "/api/quick": {"body": {"code": 0}}})");
  RegisterBuiltinServices();
  // The requester's id goes back to what it had for the tests that follow.
  struct RestoreFactory {
    ~RestoreFactory() {
      internal::AddServiceFactory(kBizServiceCategory, kRequesterId, saved);
    }
    ServiceFactory saved =
        FindServiceFactory(kBizServiceCategory, kRequesterId);
  } restore;
  RegisterRequester();
  Tally& tally = TheTally();
  // Counted from zero in every run of the case (--gtest_repeat).
  for (std::atomic<int>* count :
       {&tally.replies, &tally.after_uninit, &tally.off_main_looper,
        &tally.uninits, &tally.uninits_off_main_looper})
    count->store(0);

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::ScopedTestHosts hosts;
    test::ScopedNetworkAdapters adapters;
    test::StartRuntimeForTest(log);
    std::vector<std::string> api_urls;
    for (const std::string& host : test::ApiTestHosts()) {
      for (const char* path : {"/api/slow", "/api/late", "/api/quick"})
        api_urls.push_back(api.HttpsUrl(host, path));
    }
    const std::vector<std::string> stream_urls = {
        streams.Url("/sse/events?n=400&delay_ms=5"),
        streams.Url("/sse/slow_done?n=3&delay_ms=20"),
        streams.Url("/sse/silent")};
    const int heard_before = tally.replies.load();
    std::promise<void> sent;
    base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
      auto* requester = QueryBizServiceAs<RequesterService>(kRequesterId);
      if (requester)
        requester->Send(api_urls, stream_urls);
      sent.set_value();
    });
    sent.get_future().wait();
    // Quit at different moments: at once, or once a few replies have been
    // dispatched and more are arriving.
    const int wanted = (round % 4) * 4;
    base::threading::test::WaitUntil(
        [&] { return tally.replies.load() >= heard_before + wanted; }, 3000);
    Runtime::ShutdownRuntime();
    ASSERT_EQ(Runtime::SharedInstance(), nullptr);
  }

  EXPECT_EQ(tally.uninits.load(), 20);
  EXPECT_EQ(tally.uninits_off_main_looper.load(), 0);
  EXPECT_EQ(tally.after_uninit.load(), 0);
  EXPECT_EQ(tally.off_main_looper.load(), 0);
  // The quits did come while replies were arriving.
  EXPECT_GT(tally.replies.load(), 0);
}

}  // namespace
}  // namespace kevda
