/*
 * Drives the API request service against a loopback HTTPS peer and checks what delegates hear,
 * which hosts run at once and what the quality report carries. Most cases script the peer's
 * replies by path, admit requests through Send and wait with RunUntil for the delegate to be told.
 * A request has to stay in scope until then, because destroying it withdraws it.
 */
#include "kevda/services/core/cgi/cgi_service_impl.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/cgi/http_request.h"
#include "kevda/services/core/cgi/api_client_fixture_for_test.h"
#include "kevda/services/core/cgi/cgi_request_impl.h"

namespace kevda {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunLooperUntilIdle;

// Records what the service tells one request's owner.
class Owner : public ICGIResponseDelegate {
 public:
  void OnResponseHeader(ICGIRequest*, ICGIResponseHeader* header) override {
    // The odd casing shows on a real reply that names compare without case: the peer sends
    // X-Traceid in ReportOfAFinishedRequest.
    header_trace_id = header->GetHeader("x-TRACEID");
    ++headers;
  }
  int64_t OnResponse(ICGIRequest*,
                     int32_t status,
                     const char* data,
                     int32_t length) override {
    statuses.push_back(status);
    // Null data gives an empty body, and the length is then not looked at.
    body.assign(data ? data : "", data ? static_cast<size_t>(length) : 0);
    return result;
  }
  // One entry per answer, so comparing with a one-element vector also proves that the delegate was
  // told just once.
  std::vector<int32_t> statuses;
  std::string body;
  std::string header_trace_id;
  int headers = 0;
  // Returned from OnResponse. ReportOfAFinishedRequest sets 42 and finds it again in MV532.
  int64_t result = 0;
};

class CGIServiceTest : public test::ApiClientTest {
 protected:
  CGIServiceImpl* service() {
    return dynamic_cast<CGIServiceImpl*>(GetCGIService());
  }
  // A request for `url` admitted with `owner` as its delegate.
  std::unique_ptr<ICGIRequest> Send(const std::string& url, Owner* owner) {
    std::unique_ptr<ICGIRequest> request = CreateRequest();
    EXPECT_TRUE(request);
    if (!request)
      return nullptr;
    request->SetUrl(url.c_str());
    // The answer of Request is not checked here. A case that expects a refusal calls Request
    // itself.
    service()->Request(request.get(), owner);
    return request;
  }
  std::string Url(const std::string& host, const std::string& path) {
    return peer_.HttpsUrl(host, path);
  }
};

TEST_F(CGIServiceTest, AtMostThreeHostsRunAndAFourthStartsWhenOneTurnsIdle) {
  peer_.Script(R"({"/api/slow": {"delay_ms": 400, "body": {"code": 0}}})");
  // Declared before the requests, so that the requests are destroyed first and no delegate goes
  // before its request. Each owner has its own allocation, because the growing vector would
  // otherwise move owners whose addresses were already handed out.
  std::vector<std::unique_ptr<Owner>> owners;
  std::vector<std::unique_ptr<ICGIRequest>> requests;
  for (const std::string& host : test::ApiTestHosts()) {
    owners.push_back(std::make_unique<Owner>());
    requests.push_back(Send(Url(host, "/api/slow"), owners.back().get()));
  }
  // The 400 ms delay keeps a, b and c busy while d.test is admitted, so d finds three hosts
  // running and has to wait. Its 200 further down proves that it was started later without another
  // call.
  EXPECT_EQ(service()->running_hosts(),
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
    EXPECT_EQ(owner->statuses, std::vector<int32_t>{200});
  EXPECT_TRUE(service()->running_hosts().empty());
}

TEST_F(CGIServiceTest, ConfigurationOnlyLowersTheHostLimit) {
  const struct {
    int64_t configured;
    // The configured 10 is cut to 3 and -1 leaves 3 in place, while 1 and 0 are taken as they are.
    uint32_t limit;
  } cases[] = {{10, 3}, {1, 1}, {-1, 3}, {0, 0}, {3, 3}};
  for (const auto& c : cases) {
    adapters_.config->Set("infra.network.max_concurrent_host_count_switch",
                          c.configured);
    // The notice names a different key from the one just set, so the new limit has to take effect
    // without a notice of its own key.
    service()->OnConfigChanged("infra.cgi.cancel_when_account_changed_switch");
    EXPECT_EQ(service()->max_concurrent_host(), c.limit) << c.configured;
  }
}

TEST_F(CGIServiceTest, ARequestThatWaitsBeyondItsTotalTimeFailsWithMinus600) {
  peer_.Script(R"({"/api/slow": {"delay_ms": 1500, "body": {"code": 0}},
                   "/api/late": {"body": {"code": 0}}})");
  Owner first, second;
  // Occupies a.test for 1500 ms. The second request may wait only 200 ms, so its time runs out
  // while it is still in the queue.
  auto running = Send(Url("a.test", "/api/slow"), &first);
  std::unique_ptr<ICGIRequest> waiting = CreateRequest();
  waiting->SetUrl(Url("a.test", "/api/late").c_str());
  waiting->SetTotalTimeout(200);
  service()->Request(waiting.get(), &second);
  EXPECT_EQ(waiting->GetState(), kCGIRequestQueued);
  ASSERT_TRUE(RunUntil([&] { return !second.statuses.empty(); }));
  EXPECT_EQ(second.statuses, std::vector<int32_t>{-600});
  ASSERT_TRUE(RunUntil([&] { return !first.statuses.empty(); }));
  EXPECT_EQ(first.statuses, std::vector<int32_t>{200});
  // The expired request must not have been sent at all, not merely have had its reply ignored.
  for (const auto& request : peer_.Requests())
    EXPECT_NE(request["path"].AsString(), "/api/late");
  // Reported once, as the failure it was.
  auto reports = EventsOf("api_request_qua");
  ASSERT_EQ(reports.size(), 2u);
  // The waiting request ends after about 200 ms and the running one after 1500 ms, so the failure
  // is the first report.
  EXPECT_EQ(reports[0].params["MV506"], "-600");
}

TEST_F(CGIServiceTest, PlainHttpWithHttpsOnlyFailsBeforeAnyByteIsSent) {
  // A real listening socket, so that a connection attempt would succeed and leave a trace to look
  // for.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // The port was left at zero for bind, so the system picked a free one; it is read back here for
  // the URL.
  ASSERT_EQ(
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "http://a.test:" + std::to_string(ntohs(address.sin_port)) + "/api/x";

  Owner owner;
  auto request = Send(url, &owner);
  ASSERT_TRUE(RunUntil([&] { return !owner.statuses.empty(); }));
  EXPECT_EQ(owner.statuses, std::vector<int32_t>{-400});
  pollfd fd{listener, POLLIN, 0};
  // A connection in the backlog makes a listening socket readable even without accept, and poll
  // would then return 1. The zero time-out means it only looks and does not wait.
  EXPECT_EQ(poll(&fd, 1, 0), 0) << "a connection reached the plain listener";
  close(listener);
}

TEST_F(CGIServiceTest, ARequestWithoutABaseRequestFailsAtOnceAndFreesItsHost) {
  peer_.Script(R"({"/api/ok": {"body": {"code": 0}}})");
  Owner broken, next;
  // The same host key as the next request, but no request can be made.
  auto first = Send("ftp://a.test/api/x", &broken);
  // This request needs the same host, so its 200 shows that the failed one did not keep a.test
  // occupied.
  auto second = Send(Url("a.test", "/api/ok"), &next);
  ASSERT_TRUE(RunUntil([&] { return !next.statuses.empty(); }));
  EXPECT_EQ(broken.statuses, std::vector<int32_t>{-400});
  EXPECT_EQ(next.statuses, std::vector<int32_t>{200});
}

TEST_F(CGIServiceTest, NetworkFailuresStartOneDetectionEach) {
  Owner owner;
  // Port 1 on loopback: refused.
  auto request = Send("https://a.test:1/api/x", &owner);
  ASSERT_TRUE(RunUntil([&] { return !owner.statuses.empty(); }));
  // A negative network failure, not to be mixed up with the positive HTTP status 401 used further
  // down.
  EXPECT_EQ(owner.statuses, std::vector<int32_t>{-401});
  EXPECT_EQ(log_.Count("CGI failed detect network"), 1u);
}

TEST_F(CGIServiceTest, LogOutFailsMarkedRequestsWithMinus500) {
  SignIn("u1", "t1");
  peer_.Script(R"({"/api/slow": {"delay_ms": 500, "body": {"code": 0}}})");
  Owner marked, kept;
  auto first = Send(Url("a.test", "/api/slow"), &marked);
  std::unique_ptr<ICGIRequest> second = CreateRequest();
  second->SetUrl(Url("b.test", "/api/slow").c_str());
  // Takes this request out of the cancelling at log-out. The first one keeps its default, which is
  // to be cancelled.
  second->SetCancelWhenAccountChanged(0);
  service()->Request(second.get(), &kept);
  PlatformLogout();
  // Waits for the kept request, which takes 500 ms to answer; the -500 of the marked one has to be
  // in by then.
  ASSERT_TRUE(RunUntil([&] { return !kept.statuses.empty(); }));
  EXPECT_EQ(marked.statuses, std::vector<int32_t>{-500});
  EXPECT_EQ(kept.statuses, std::vector<int32_t>{200});
}

// Shut-down tears the requesting services down after this one: from its
// OnUnInit on, neither a reply that is already queued for the main looper
// nor a failure notice reaches a delegate, and no request is admitted.
TEST_F(CGIServiceTest, NothingReachesADelegateOnceTheServiceIsUninitialised) {
  peer_.Script(R"({"/api/slow": {"delay_ms": 500, "body": {"code": 0}},
                   "/api/ok": {"body": {"code": 0}}})");
  Owner marked, refused, late;
  auto running = Send(Url("a.test", "/api/slow"), &marked);
  // Port 1 on loopback: refused at once, its reply queued for this looper.
  // The request writes this line once it has handed its reply over.
  auto failing = Send("https://b.test:1/api/x", &refused);
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return log_.Count(",url:https://b.test:1/api/x") > 0; }, 20000));
  // Queues the -500 of the marked request; the cancelled exchanges end on
  // the IO looper.
  service()->CancelWhenAccountChanged();
  // Lets the IO looper finish without running the main looper, so the answers are still waiting in
  // the main queue when OnUnInit is called.
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::IOLooper()));
  service()->OnUnInit();
  std::unique_ptr<ICGIRequest> after = CreateRequest();
  ASSERT_TRUE(after);
  after->SetUrl(Url("c.test", "/api/ok").c_str());
  EXPECT_FALSE(service()->Request(after.get(), &late));
  // What the IO looper still held, and what it handed to this looper.
  RunMain();
  // Tasks run on the main looper can post to the IO looper and the other way round, hence main, IO
  // and main once more before anything is checked.
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::IOLooper()));
  RunMain();
  EXPECT_TRUE(marked.statuses.empty());
  EXPECT_TRUE(refused.statuses.empty());
  EXPECT_TRUE(late.statuses.empty());
  // The refused connection would otherwise have started a detection, as it does in
  // NetworkFailuresStartOneDetectionEach.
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
  EXPECT_EQ(owner.header_trace_id, "srv-1");
  auto reports = EventsOf("api_request_qua");
  ASSERT_EQ(reports.size(), 1u);
  auto& p = reports[0].params;
  // Pins the number of parameters, so adding or dropping one has to be matched here.
  EXPECT_EQ(p.size(), 29u);
  // The host, the query and the trailing UUID are cut off. The port stays, because the host that
  // is cut is a.test without its port. MV521 below keeps the whole URL.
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
    // The owner is shared by all rounds, so round i waits for answer i + 1. The request is
    // destroyed at the end of its round, after it was answered.
    ASSERT_TRUE(RunUntil([&] { return owner.statuses.size() > size_t(i); }));
  }
  auto reports = EventsOf("api_request_qua");
  ASSERT_EQ(reports.size(), 3u);
  // The first request opens the connection, and the two after it reuse it.
  EXPECT_EQ(reports[0].params["MV531"], "0");
  EXPECT_EQ(reports[1].params["MV531"], "1");
  EXPECT_EQ(reports[2].params["MV531"], "1");
  for (const auto& request : peer_.Requests())
    EXPECT_EQ(request["method"].AsString(), "GET");
}

TEST_F(CGIServiceTest, RepeatedUnauthorisedRepliesAreMarkedNotMadeSuccesses) {
  // The account of the last 401 is kept in static state that outlives a case. Without this call an
  // earlier case could get the very first reply marked.
  CGIServiceImpl::Forget401AccountForTest();
  SignIn("u1", "t1");
  peer_.Script(R"({"/api/auth": {"status": 401, "text": ""}})");
  Owner owner;
  for (int i = 0; i < 3; ++i) {
    auto request = Send(Url("a.test", "/api/auth"), &owner);
    ASSERT_TRUE(RunUntil([&] { return owner.statuses.size() > size_t(i); }));
  }
  EXPECT_EQ(owner.statuses, (std::vector<int32_t>{401, 401, 401}));
  auto reports = EventsOf("api_request_qua");
  ASSERT_EQ(reports.size(), 3u);
  // The first 401 of the account carries no mark and the repeats do. The status stays 401 in the
  // report as well as for the delegate.
  const char* marks[] = {"", "Optimizing-401", "Optimizing-401"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].params["MV506"], "401");
    EXPECT_EQ(reports[i].params["MV516"], "interrupt");
    EXPECT_EQ(reports[i].params["MV508"], marks[i]);
  }
}

TEST_F(CGIServiceTest, RequestsDestroyedWhileTheirRepliesArriveTellNobody) {
  // 40 pieces at 5 ms apart take about 200 ms, which leaves time to destroy the request after its
  // headers and before the end of its body.
  peer_.Script(R"({"/api/stream": {"text": ")" + std::string(8000, 'x') +
               R"(", "pieces": 40, "piece_delay_ms": 5},
                   "/api/quick": {"body": {"code": 0}}})");
  Owner owner;
  for (int i = 0; i < 4; ++i) {
    auto request = Send(Url("a.test", "/api/stream"), &owner);
    // Headers of earlier rounds are already counted, so each round waits for the count to go up
    // from here.
    const int headers = owner.headers;
    ASSERT_TRUE(RunUntil([&] { return owner.headers > headers; }));
    request.reset();
  }
  // Destroyed on the main looper while the IO looper may be completing it.
  for (int i = 0; i < 20; ++i) {
    // Once the peer has recorded one more request, the exchange is under way and its reply may be
    // arriving on the IO looper.
    const size_t seen = peer_.Requests().size();
    auto request = Send(Url("b.test", "/api/quick"), &owner);
    // The main looper does not run meanwhile: the reply cannot be handed on.
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return peer_.Requests().size() > seen; }, 20000));
    request.reset();
  }
  // Whatever was posted for the destroyed requests runs now and must find them gone, without
  // telling the owner.
  RunMain();
  EXPECT_TRUE(owner.statuses.empty());
  EXPECT_TRUE(service()->running_hosts().empty());
}

TEST(ReportApiPathTest, CutsHostQueryAndTrailingUuid) {
  // The UUID is cut only as the last segment of the path, so the second row keeps it. A host that
  // is not the URL's own, or an empty one, gives an empty path.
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
  // Two fields differ only in case. The first one, t1, is found with either spelling.
  CGIResponseHeaderImpl header(
      200, {{"Content-Type", "a"}, {"X-Traceid", "t1"}, {"x-traceid", "t2"}});
  EXPECT_EQ(header.GetStatusCode(), 200);
  EXPECT_EQ(header.GetHeader("X-Traceid"), "t1");
  EXPECT_EQ(header.GetHeader("x-traceid"), "t1");
  EXPECT_EQ(header.GetHeader("content-type"), "a");
  EXPECT_EQ(header.GetHeader("missing"), "");
}

TEST_F(CGIServiceTest, RequestIdsAndSettersOfARequest) {
  auto first = CreateRequest();
  auto second = CreateRequest();
  const std::string a = first->GetRequestId();
  const std::string b = second->GetRequestId();
  ASSERT_EQ(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1));
  // The number after the last colon counts up by one with each new request.
  EXPECT_EQ(std::stoi(b.substr(b.rfind(':') + 1)),
            std::stoi(a.substr(a.rfind(':') + 1)) + 1);
  auto* impl = static_cast<CGIRequestImpl*>(first.get());
  EXPECT_NE(impl->trace_id(),
            static_cast<CGIRequestImpl*>(second.get())->trace_id());
  // A value below 1000 is logged but not refused: the 500 stays in force.
  impl->SetTimeout(500);
  EXPECT_EQ(impl->timeout_ms(), 500u);
  EXPECT_EQ(log_.Count("Timeout not allow < 1000"), 1u);
  // Zero does not switch the total time-out off; the request ends up with 180000 ms.
  impl->SetTotalTimeout(0);
  EXPECT_EQ(impl->total_timeout_ms(), 180000u);
  impl->SetTimeout(30000);
  // 10000 is less than the 30000 allowed for execution. That is logged too, and the value is kept.
  impl->SetTotalTimeout(10000);
  EXPECT_EQ(impl->total_timeout_ms(), 10000u);
  EXPECT_EQ(log_.Count("call timeout less than execute timeout"), 1u);
  // The default is taken up when a request is created, so only a new request shows the change.
  service()->SetDefaultHttpsOnly(false);
  EXPECT_FALSE(
      static_cast<CGIRequestImpl*>(CreateRequest().get())->https_only());
  // Put back so that requests made later start from HTTPS-only again.
  service()->SetDefaultHttpsOnly(true);
  first->SetUrl("not a url");
  EXPECT_EQ(impl->host(), "");
}

}  // namespace
}  // namespace kevda
