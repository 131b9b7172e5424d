#include "kevda/cgi/cgi_service_impl.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/recording_server_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/watchdog.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/cgi/cgi_request_impl.h"
#include "kevda/cgi/cgi_service_for_test.h"
#include "kevda/cgi/http_request.h"

namespace kevda {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunLooperUntilIdle;

// Records what the service tells one request's owner.
class Owner : public ICGIResponseDelegate {
 public:
  void OnResponseHeader(CGIRequestImpl*, ICGIResponseHeader* header) override {
    header_trace_id = header->GetHeader("x-TRACEID");
    ++headers;
  }
  int64_t OnResponse(CGIRequestImpl*,
                     int32_t status,
                     const char* data,
                     int32_t length) override {
    statuses.push_back(status);
    body.assign(data ? data : "", data ? static_cast<size_t>(length) : 0);
    return result;
  }
  std::vector<int32_t> statuses;
  std::string body;
  std::string header_trace_id;
  int headers = 0;
  int64_t result = 0;
};

// Lets a request go on the main looper, where it was made and used (at once
// when already there).
struct DeleteOnMain {
  void operator()(CGIRequestImpl* request) const {
    if (!base::threading::test::RunOnMainLooper([request] { delete request; }))
      delete request;  // no main looper left: nothing else can reach it
  }
};
using Request = std::unique_ptr<CGIRequestImpl, DeleteOnMain>;

// The service, its requests and their owners live on the main looper, which
// runs on a thread of its own as in production: the cases make and send
// their requests there, and read the owners there once RunUntil saw them
// answered. Steps that rely on the main looper not running between them are
// one task.
class CGIServiceTest : public test::ApiClientTest {
 protected:
  CGIServiceTest() : ApiClientTest() {}

  CGIServiceImpl* service() {
    return dynamic_cast<CGIServiceImpl*>(GetCGIService());
  }
  // A request for `url` admitted with `owner` as its delegate. On the main
  // looper.
  Request SendHere(const std::string& url, Owner* owner) {
    Request request(CreateRequest().release());
    EXPECT_TRUE(request);
    if (!request)
      return nullptr;
    request->SetUrl(url.c_str());
    service()->Request(request.get(), owner);
    return request;
  }
  // The same, from the test's thread.
  Request Send(const std::string& url, Owner* owner) {
    Request request;
    OnMain([&] { request = SendHere(url, owner); });
    return request;
  }
  // What `owner` heard so far, read on the main looper.
  std::vector<int32_t> StatusesOf(const Owner& owner) {
    return FromMain([&] { return owner.statuses; });
  }
  std::set<std::string> RunningHosts() {
    return FromMain([&] { return service()->running_hosts(); });
  }
  std::string Url(const std::string& host, const std::string& path) {
    return peer_.HttpsUrl(host, path);
  }
  // The body of RequestIdsAndSettersOfARequest; on the main looper.
  void CheckIdsAndSetters();
};

TEST_F(CGIServiceTest, AtMostThreeHostsRunAndAFourthStartsWhenOneTurnsIdle) {
  peer_.Script(R"({"/api/slow": {"delay_ms": 400, "body": {"code": 0}}})");
  std::vector<std::unique_ptr<Owner>> owners;
  std::vector<Request> requests;
  std::set<std::string> running_at_once;
  // One task: no host turns idle before the count is read.
  OnMain([&] {
    for (const std::string& host : test::ApiTestHosts()) {
      owners.push_back(std::make_unique<Owner>());
      requests.push_back(SendHere(Url(host, "/api/slow"), owners.back().get()));
    }
    running_at_once = service()->running_hosts();
  });
  EXPECT_EQ(running_at_once,
            (std::set<std::string>{"a.test", "b.test", "c.test"}));
  EXPECT_EQ(log_.Count("cgi_queue_log host:d.test direct start failed, "
                       "running_host_set_size:3"),
            1u);
  ASSERT_TRUE(RunUntil([&] {
    for (auto& owner : owners) {
      if (owner->statuses.empty())
        return false;
    }
    return true;
  }));
  for (auto& owner : owners)
    EXPECT_EQ(StatusesOf(*owner), std::vector<int32_t>{200});
  EXPECT_TRUE(RunningHosts().empty());
}

TEST_F(CGIServiceTest, ConfigurationOnlyLowersTheHostLimit) {
  const struct {
    int64_t configured;
    uint32_t limit;
  } cases[] = {{10, 3}, {1, 1}, {-1, 3}, {0, 0}, {3, 3}};
  for (const auto& c : cases) {
    adapters_.config->Set("infra.network.max_concurrent_host_count_switch",
                          c.configured);
    EXPECT_EQ(FromMain([&] {
                service()->OnConfigChanged(
                    "infra.cgi.cancel_when_account_changed_switch");
                return service()->max_concurrent_host();
              }),
              c.limit)
        << c.configured;
  }
}

TEST_F(CGIServiceTest, ARequestThatWaitsBeyondItsTotalTimeFailsWithMinus600) {
  peer_.Script(R"({"/api/slow": {"delay_ms": 1500, "body": {"code": 0}},
                   "/api/late": {"body": {"code": 0}}})");
  Owner first, second;
  Request running;
  Request waiting;
  int32_t state = -1;
  OnMain([&] {
    running = SendHere(Url("a.test", "/api/slow"), &first);
    waiting.reset(CreateRequest().release());
    waiting->SetUrl(Url("a.test", "/api/late").c_str());
    waiting->SetTotalTimeout(200);
    service()->Request(waiting.get(), &second);
    state = waiting->GetState();
  });
  EXPECT_EQ(state, kCGIRequestQueued);
  ASSERT_TRUE(RunUntil([&] { return !second.statuses.empty(); }));
  EXPECT_EQ(StatusesOf(second), std::vector<int32_t>{-600});
  ASSERT_TRUE(RunUntil([&] { return !first.statuses.empty(); }));
  EXPECT_EQ(StatusesOf(first), std::vector<int32_t>{200});
  for (const auto& request : peer_.Requests())
    EXPECT_NE(request["path"].AsString(), "/api/late");
  // Reported once, as the failure it was.
  auto reports = EventsOf("api_request_qua");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].params["MV506"], "-600");
}

TEST_F(CGIServiceTest, PlainHttpWithHttpsOnlyFailsBeforeAnyByteIsSent) {
  base::net::test::IdleListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string url =
      "http://a.test:" + std::to_string(listener.port()) + "/api/x";

  Owner owner;
  auto request = Send(url, &owner);
  ASSERT_TRUE(RunUntil([&] { return !owner.statuses.empty(); }));
  EXPECT_EQ(StatusesOf(owner), std::vector<int32_t>{-400});
  EXPECT_FALSE(listener.Reached()) << "a connection reached the plain listener";
}

TEST_F(CGIServiceTest, ARequestWithoutABaseRequestFailsAtOnceAndFreesItsHost) {
  peer_.Script(R"({"/api/ok": {"body": {"code": 0}}})");
  Owner broken, next;
  // The same host key as the next request, but no request can be made.
  Request first;
  Request second;
  OnMain([&] {
    first = SendHere("ftp://a.test/api/x", &broken);
    second = SendHere(Url("a.test", "/api/ok"), &next);
  });
  ASSERT_TRUE(RunUntil([&] { return !next.statuses.empty(); }));
  EXPECT_EQ(StatusesOf(broken), std::vector<int32_t>{-400});
  EXPECT_EQ(StatusesOf(next), std::vector<int32_t>{200});
}

TEST_F(CGIServiceTest, NetworkFailuresStartOneDetectionEach) {
  Owner owner;
  // Port 1 on loopback: refused.
  auto request = Send("https://a.test:1/api/x", &owner);
  ASSERT_TRUE(RunUntil([&] { return !owner.statuses.empty(); }));
  EXPECT_EQ(StatusesOf(owner), std::vector<int32_t>{-401});
  EXPECT_EQ(log_.Count("CGI failed detect network"), 1u);
}

TEST_F(CGIServiceTest, LogOutFailsMarkedRequestsWithMinus500) {
  SignIn("u1", "t1");
  peer_.Script(R"({"/api/slow": {"delay_ms": 500, "body": {"code": 0}}})");
  Owner marked, kept;
  Request first;
  Request second;
  OnMain([&] {
    first = SendHere(Url("a.test", "/api/slow"), &marked);
    second.reset(CreateRequest().release());
    second->SetUrl(Url("b.test", "/api/slow").c_str());
    second->SetCancelWhenAccountChanged(0);
    service()->Request(second.get(), &kept);
  });
  // Reported from the shell's thread; heard on the main looper.
  PlatformLogout();
  ASSERT_TRUE(RunUntil([&] { return !kept.statuses.empty(); }));
  EXPECT_EQ(StatusesOf(marked), std::vector<int32_t>{-500});
  EXPECT_EQ(StatusesOf(kept), std::vector<int32_t>{200});
}

// Shut-down tears the requesting services down after this one: from its
// OnUnInit on, neither a reply that is already queued for the main looper
// nor a failure notice reaches a delegate, and no request is admitted.
TEST_F(CGIServiceTest, NothingReachesADelegateOnceTheServiceIsUninitialised) {
  peer_.Script(R"({"/api/slow": {"delay_ms": 500, "body": {"code": 0}},
                   "/api/ok": {"body": {"code": 0}}})");
  Owner marked, refused, late;
  Request running;
  Request failing;
  Request after;
  bool handed_over = false;
  bool io_idle = false;
  bool admitted_after = true;
  // One task, which holds the main looper while it waits: the replies the
  // other loopers hand to it stay queued until the service is gone.
  ASSERT_TRUE(base::threading::test::RunOnMainLooper(
      [&] {
        running = SendHere(Url("a.test", "/api/slow"), &marked);
        // Port 1 on loopback: refused at once, its reply queued for the main
        // looper. The request writes this line once it has handed its reply
        // over.
        failing = SendHere("https://b.test:1/api/x", &refused);
        handed_over = base::threading::test::WaitUntil(
            [&] { return log_.Count(",url:https://b.test:1/api/x") > 0; },
            20000);
        if (!handed_over)
          return;
        // Queues the -500 of the marked request; the cancelled exchanges end
        // on the IO looper.
        service()->CancelWhenAccountChanged();
        io_idle = RunLooperUntilIdle(LooperThread::IOLooper());
        service()->OnUnInit();
        after.reset(CreateRequest().release());
        if (!after)
          return;
        after->SetUrl(Url("c.test", "/api/ok").c_str());
        admitted_after = service()->Request(after.get(), &late);
      },
      60000));
  ASSERT_TRUE(handed_over);
  ASSERT_TRUE(io_idle);
  ASSERT_TRUE(after);
  EXPECT_FALSE(admitted_after);
  // What the IO looper still held, and what it handed to the main looper.
  RunMain();
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::IOLooper()));
  RunMain();
  EXPECT_TRUE(StatusesOf(marked).empty());
  EXPECT_TRUE(StatusesOf(refused).empty());
  EXPECT_TRUE(StatusesOf(late).empty());
  EXPECT_EQ(log_.Count("CGI failed detect network"), 0u);
  for (const auto& request : peer_.Requests())
    EXPECT_NE(request["path"].AsString(), "/api/ok");
}

TEST_F(CGIServiceTest, ReportOfAFinishedRequest) {
  peer_.Script(
      R"({"/api/r/12345678-9abc-def0-1234-56789abcdef0": {"headers": {"X-Traceid": "srv-1"}, "body": {"code": 0}}})");
  Owner owner;
  owner.result = 42;
  auto request = Send(
      Url("a.test", "/api/r/12345678-9abc-def0-1234-56789abcdef0?a=1"), &owner);
  ASSERT_TRUE(RunUntil([&] { return !owner.statuses.empty(); }));
  EXPECT_EQ(FromMain([&] { return owner.header_trace_id; }), "srv-1");
  auto reports = EventsOf("api_request_qua");
  ASSERT_EQ(reports.size(), 1u);
  auto& p = reports[0].params;
  EXPECT_EQ(p.size(), 29u);
  EXPECT_EQ(p["MV503"], ":" + std::to_string(peer_.port()) + "/api/r");
  EXPECT_EQ(p["MV506"], "200");
  EXPECT_EQ(p["MV516"], "done");
  EXPECT_EQ(p["MV508"], "");
  EXPECT_EQ(p["MV55"], "srv-1");
  EXPECT_EQ(p["MV518"], "a.test");
  EXPECT_EQ(p["MV519"], "127.0.0.1");
  EXPECT_EQ(p["MV521"],
            Url("a.test", "/api/r/12345678-9abc-def0-1234-56789abcdef0?a=1"));
  EXPECT_EQ(p["MV524"], "0");
  EXPECT_EQ(p["MV528"], "1");
  EXPECT_EQ(p["MV530"], "0");
  EXPECT_EQ(p["MV532"], "42");
  EXPECT_EQ(p["MV535"], "1");
  EXPECT_EQ(p["MV505"], p["MV513"]);
}

TEST_F(CGIServiceTest, SequentialRequestsShareOneKeptAliveConnection) {
  peer_.Script(R"({"/api/k": {"body": {"code": 0}}})");
  Owner owner;
  for (int i = 0; i < 3; ++i) {
    auto request = Send(Url("a.test", "/api/k"), &owner);
    ASSERT_TRUE(RunUntil([&] { return owner.statuses.size() > size_t(i); }));
  }
  auto reports = EventsOf("api_request_qua");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].params["MV531"], "0");
  EXPECT_EQ(reports[1].params["MV531"], "1");
  EXPECT_EQ(reports[2].params["MV531"], "1");
  for (const auto& request : peer_.Requests())
    EXPECT_EQ(request["method"].AsString(), "GET");
}

TEST_F(CGIServiceTest, RepeatedUnauthorisedRepliesAreMarkedNotMadeSuccesses) {
  OnMain([] { CGIServiceTestPeer::Forget401Account(); });
  SignIn("u1", "t1");
  peer_.Script(R"({"/api/auth": {"status": 401, "text": ""}})");
  Owner owner;
  for (int i = 0; i < 3; ++i) {
    auto request = Send(Url("a.test", "/api/auth"), &owner);
    ASSERT_TRUE(RunUntil([&] { return owner.statuses.size() > size_t(i); }));
  }
  EXPECT_EQ(StatusesOf(owner), (std::vector<int32_t>{401, 401, 401}));
  auto reports = EventsOf("api_request_qua");
  ASSERT_EQ(reports.size(), 3u);
  const char* marks[] = {"", "Optimizing-401", "Optimizing-401"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].params["MV506"], "401");
    EXPECT_EQ(reports[i].params["MV516"], "interrupt");
    EXPECT_EQ(reports[i].params["MV508"], marks[i]);
  }
}

TEST_F(CGIServiceTest, RequestsDestroyedWhileTheirRepliesArriveTellNobody) {
  peer_.Script(R"({"/api/stream": {"text": ")" + std::string(8000, 'x') +
               R"(", "pieces": 40, "piece_delay_ms": 5},
                   "/api/quick": {"body": {"code": 0}}})");
  Owner owner;
  for (int i = 0; i < 4; ++i) {
    const int headers = FromMain([&] { return owner.headers; });
    auto request = Send(Url("a.test", "/api/stream"), &owner);
    ASSERT_TRUE(RunUntil([&] { return owner.headers > headers; }));
    request.reset();
  }
  // Destroyed on the main looper while the IO looper may be completing it.
  for (int i = 0; i < 20; ++i) {
    bool sent = false;
    // One task, which holds the main looper while the peer gets the
    // request: the reply cannot be handed on before the request goes.
    ASSERT_TRUE(base::threading::test::RunOnMainLooper(
        [&] {
          const size_t seen = peer_.Requests().size();
          auto request = SendHere(Url("b.test", "/api/quick"), &owner);
          sent = base::threading::test::WaitUntil(
              [&] { return peer_.Requests().size() > seen; }, 20000);
          request.reset();
        },
        30000));
    ASSERT_TRUE(sent);
  }
  RunMain();
  EXPECT_TRUE(StatusesOf(owner).empty());
  EXPECT_TRUE(RunningHosts().empty());
}

// What the watchdog says of the main looper's slow tasks; an answer's owner
// holds the looper until the watchdog named the answer's task.
class SlowTasks : public base::threading::Watchdog::Monitor,
                  public ICGIResponseDelegate {
 public:
  void OnMessageOverdue(int32_t,
                        const std::string& message,
                        uint64_t) override {
    std::lock_guard lock(mu_);
    messages_.push_back(message);
    named_.notify_all();
  }
  int64_t OnResponse(CGIRequestImpl*,
                     int32_t status,
                     const char*,
                     int32_t) override {
    std::unique_lock lock(mu_);
    // Another slow task of the looper may be named first.
    named_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(
          messages_.begin(), messages_.end(), [](const std::string& message) {
            return message.find("cgi path:") != std::string::npos;
          });
    });
    statuses_.push_back(status);
    return 0;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool answered() {
    std::lock_guard lock(mu_);
    return !statuses_.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable named_;
  std::vector<std::string> messages_;
  std::vector<int32_t> statuses_;
};

// Every answer is posted from one line; its task names the API path (without
// the query) so that a slow answer can be traced to its request.
TEST_F(CGIServiceTest, AnAnswersTaskNamesItsApiPath) {
  peer_.Script(R"({"/api/traced": {"body": {"code": 0}}})");
  using base::threading::Watchdog;
  auto slow = std::make_shared<SlowTasks>();
  Watchdog watchdog;
  auto config = std::make_unique<Watchdog::Config>();
  config->message_overdue_ms = 1;
  config->looper_overdue_ms = 600000;
  config->severe_overdue_ms = 600000;
  watchdog.SetConfig(base::threading::kMainLooperId, std::move(config));
  watchdog.AddMessageMonitor(base::threading::kMainLooperId, slow);
  Request request;
  OnMain([&] {
    request.reset(CreateRequest().release());
    ASSERT_TRUE(request);
    request->SetUrl(Url("a.test", "/api/traced?page=2").c_str());
    service()->Request(request.get(), slow.get());
  });
  ASSERT_TRUE(RunUntil([&] { return slow->answered(); }));
  watchdog.RemoveMessageMonitor(base::threading::kMainLooperId, slow);
  const std::vector<std::string> messages = slow->messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& message) {
                            return message.ends_with(" cgi path:/api/traced");
                          }))
      << testing::PrintToString(messages);
}

TEST(ReportApiPathTest, CutsHostQueryAndTrailingUuid) {
  const struct {
    const char* url;
    const char* host;
    const char* path;
  } cases[] = {
      {"https://h.test/api/x/0123abcd-0000-1111-2222-333344445555?a=1",
       "h.test", "/api/x"},
      {"https://h.test/api/x/0123abcd-0000-1111-2222-333344445555/y", "h.test",
       "/api/x/0123abcd-0000-1111-2222-333344445555/y"},
      {"https://h.test/api/y", "h.test", "/api/y"},
      {"https://h.test/api/y", "other.test", ""},
      {"https://h.test/api/y", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReportApiPath(c.url, c.host), c.path) << c.url;
}

TEST(CGIResponseHeaderTest, NamesCompareWithoutCase) {
  CGIResponseHeaderImpl header(
      200, {{"Content-Type", "a"}, {"X-Traceid", "t1"}, {"x-traceid", "t2"}});
  EXPECT_EQ(header.GetStatusCode(), 200);
  EXPECT_EQ(header.GetHeader("X-Traceid"), "t1");
  EXPECT_EQ(header.GetHeader("x-traceid"), "t1");
  EXPECT_EQ(header.GetHeader("content-type"), "a");
  EXPECT_EQ(header.GetHeader("missing"), "");
}

TEST_F(CGIServiceTest, RequestIdsAndSettersOfARequest) {
  // Made, set and let go on the main looper, in one task.
  OnMain([&] { CheckIdsAndSetters(); });
}

void CGIServiceTest::CheckIdsAndSetters() {
  auto first = CreateRequest();
  auto second = CreateRequest();
  const std::string a = first->GetRequestId();
  const std::string b = second->GetRequestId();
  ASSERT_EQ(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1));
  EXPECT_EQ(std::stoi(b.substr(b.rfind(':') + 1)),
            std::stoi(a.substr(a.rfind(':') + 1)) + 1);
  auto* impl = static_cast<CGIRequestImpl*>(first.get());
  EXPECT_NE(impl->trace_id(),
            static_cast<CGIRequestImpl*>(second.get())->trace_id());
  impl->SetTimeout(500);
  EXPECT_EQ(impl->timeout_ms(), 500u);
  EXPECT_EQ(log_.Count("Timeout not allow < 1000"), 1u);
  impl->SetTotalTimeout(0);
  EXPECT_EQ(impl->total_timeout_ms(), 180000u);
  impl->SetTimeout(30000);
  impl->SetTotalTimeout(10000);
  EXPECT_EQ(impl->total_timeout_ms(), 10000u);
  EXPECT_EQ(log_.Count("call timeout less than execute timeout"), 1u);
  first->SetUrl("not a url");
  EXPECT_EQ(impl->host(), "");
}

}  // namespace
}  // namespace kevda
