#include "kevda/mock/cgi_mocker_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/cgi/http_request.h"
#include "kevda/mock/mock_backend.h"
#include "kevda/mock/mock_backend_for_test.h"
#include "kevda/mock/mock_service_impl.h"
#include "kevda/mock/mock_switch.h"
#include "tests/peers/mock_backend/mock_backend_peer_for_test.h"

namespace kevda::mock {
namespace {

using base::json::JsonValue;

std::string HeaderOf(const JsonValue& exchange, const std::string& name) {
  return test::HeaderOf(exchange, name);
}

// The counter part of a session id ("<16 random>:<n>").
std::string CounterOf(const JsonValue& exchange) {
  const std::string id = HeaderOf(exchange, "session_id");
  const size_t colon = id.find(':');
  return colon == 16 ? id.substr(colon + 1) : "malformed:" + id;
}

// Requests are sent and answered on the main looper, which runs on a thread
// of its own as in production; the cases read the peers once the answer
// came.
class CgiMockerTest : public test::ApiClientTest {
 protected:
  CgiMockerTest() : ApiClientTest(), backend_(log_.temp().Path("")) {
    startup_.is_release_version = false;
  }
  void SetUp() override {
    ASSERT_NE(backend_.port(), 0);
    SetMockBackendForTest(backend_.Address());
    ApiClientTest::SetUp();
    SetDebugAssistantMockEnabled(true);
    ResetMockSwitchForTest();
  }
  void TearDown() override {
    if (HasFailure()) {
      const std::string text = log_.Text();
      for (size_t pos = text.find("[Mock]"); pos != std::string::npos;
           pos = text.find("[Mock]", pos + 1))
        std::fprintf(stderr, "%s\n",
                     text.substr(pos, text.find('\n', pos) - pos).c_str());
    }
    ApiClientTest::TearDown();
    SetMockBackendForTest(std::nullopt);
    SetDebugAssistantMockEnabled(false);
    ResetMockSwitchForTest();
  }

  // One API request; its status, its data and its trace id as the caller
  // sees them.
  std::string Exchange(const std::string& path = "/api/m",
                       const std::string& body = "") {
    std::unique_ptr<cgi::HttpRequestScope> scope;
    // Set on the main looper, read there by RunUntil.
    std::string got;
    OnMain([&] {
      scope = std::make_unique<cgi::HttpRequestScope>();
      cgi::HttpRequestBuilder builder;
      builder.SetUrl(peer_.HttpsUrl("a.test", path));
      if (!body.empty())
        builder.SetMethod(cgi::Method::kPost).SetBody(body);
      scope->SendRequest(
          builder.Build(),
          [&](const cgi::HttpResponse& response) {
            got = std::to_string(response.status_code) + " " +
                  response.data.ToCompactString();
          },
          nullptr);
    });
    EXPECT_TRUE(RunUntil([&] { return !got.empty(); })) << "no reply";
    OnMain([&] { scope.reset(); });
    return got;
  }

  test::MockBackendPeer backend_;
};

constexpr char kRealReply[] =
    R"({"/api/m": {"body": {"code": 0, "data": {"from": "server"}}}})";
constexpr char kBackendEnvelope[] =
    R"({"headers": {"X-Mock": "1"},
        "body": {"code": 0, "data": {"from": "backend"}}})";

struct EndingCase {
  const char* name;
  // The backend's answers, in order (script.json's "cgi" list).
  const char* answers;
  // The caller's view: status and data.
  const char* seen;
  size_t backend_exchanges;
  size_t server_requests;
};

class CgiMockerEndingTest : public CgiMockerTest,
                            public ::testing::WithParamInterface<EndingCase> {};

TEST_P(CgiMockerEndingTest, TheCallerSeesTheRowsResponse) {
  const EndingCase& row = GetParam();
  peer_.Script(kRealReply);
  backend_.Script(std::string(R"({"cgi": )") + row.answers + "}");
  EXPECT_EQ(Exchange(), row.seen);
  const auto exchanges = backend_.Exchanges();
  EXPECT_EQ(exchanges.size(), row.backend_exchanges);
  EXPECT_EQ(peer_.Requests().size(), row.server_requests);
  if (!exchanges.empty()) {
    EXPECT_EQ(HeaderOf(exchanges[0], "send_type"), "1");
  }
  if (exchanges.size() == 2) {
    EXPECT_EQ(HeaderOf(exchanges[1], "send_type"), "0");
  }
}

const std::string kEnvelopeAnswer =
    std::string(R"({"hit": "0", "envelope": )") + kBackendEnvelope + "}";

INSTANTIATE_TEST_SUITE_P(
    Table,
    CgiMockerEndingTest,
    ::testing::Values(
        EndingCase{"BackendFailsFirst", R"([{"status": 500}])",
                   R"(200 {"from":"server"})", 1, 1},
        EndingCase{"ResponseMock",
                   R"([{"hit": "2", "envelope": {"headers": {},
                        "body": {"code": 0, "data": {"from": "backend"}}}}])",
                   R"(200 {"from":"backend"})", 1, 0},
        EndingCase{"BackendAnswersStepThree",
                   R"([{"hit": "-1", "echo": true},
                       {"envelope": {"headers": {},
                        "body": {"code": 0, "data": {"from": "backend"}}}}])",
                   R"(200 {"from":"backend"})", 2, 1},
        EndingCase{"BackendFailsStepThree",
                   R"([{"hit": "-1", "echo": true}, {"status": 502}])",
                   R"(200 {"from":"server"})", 2, 1},
        // Used to deliver nothing: the request ended at its total time-out.
        EndingCase{"StepThreeNotJson",
                   R"([{"hit": "-1", "echo": true}, {"text": "<html>"}])",
                   R"(200 {"from":"server"})", 2, 1},
        EndingCase{"FirstAnswerWithoutBody", R"([{"hit": "-1", "none": true}])",
                   R"(200 {"from":"server"})", 1, 1},
        EndingCase{"FirstAnswerNotJson", R"([{"hit": "1", "text": "oops"}])",
                   R"(200 {"from":"server"})", 1, 1},
        EndingCase{"ResponseMockNotJson", R"([{"hit": "2", "text": "[1"}])",
                   R"(200 {"from":"server"})", 1, 1},
        EndingCase{"FirstAnswerOver16MiB",
                   R"([{"hit": "-1", "size": 16777300}])",
                   R"(200 {"from":"server"})", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CgiMockerTest, TheExchangesOfOneRequestShareTheirCounter) {
  peer_.Script(kRealReply);
  backend_.Script(R"({"cgi": [{"hit": "-1", "echo": true},
                              {"hit": "-1", "echo": true}]})");
  EXPECT_EQ(Exchange(), R"(200 {"from":"server"})");
  EXPECT_EQ(Exchange(), R"(200 {"from":"server"})");
  const auto exchanges = backend_.Exchanges();
  ASSERT_EQ(exchanges.size(), 4u);
  EXPECT_EQ(CounterOf(exchanges[0]), CounterOf(exchanges[1]));
  EXPECT_EQ(CounterOf(exchanges[2]), CounterOf(exchanges[3]));
  EXPECT_EQ(std::stoll(CounterOf(exchanges[2])),
            std::stoll(CounterOf(exchanges[0])) + 1);
  EXPECT_NE(HeaderOf(exchanges[0], "session_id"),
            HeaderOf(exchanges[1], "session_id"));
  // What the backend is told about the request.
  EXPECT_EQ(HeaderOf(exchanges[0], "router"), "/api/m");
  EXPECT_EQ(HeaderOf(exchanges[0], "method"), "GET");
  EXPECT_EQ(HeaderOf(exchanges[0], "content-type"), "text/plain");
  const JsonValue& sent = exchanges[0]["envelope"];
  EXPECT_EQ(sent["body"].AsString(), "{}");
  EXPECT_EQ(sent["headers"]["X-Source"].AsString(), "web");
  EXPECT_TRUE(sent["headers"].Contain("ostrel-lorvid36"));
}

TEST_F(CgiMockerTest, ARealServers404GoesToTheBackendAsAResponse) {
  peer_.Script("{}");
  backend_.Script(std::string(R"({"cgi": [{"hit": "-1", "echo": true},)") +
                  kEnvelopeAnswer + "]}");
  EXPECT_EQ(Exchange("/api/missing"), R"(200 {"from":"backend"})");
  const auto exchanges = backend_.Exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(HeaderOf(exchanges[1], "send_type"), "0");
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

TEST_F(CgiMockerTest, AChangedRequestGoesOutAsTheBackendReturnedIt) {
  peer_.Script(kRealReply);
  backend_.Script(R"({"cgi": [{"hit": "1", "envelope": {
                        "headers": {"X-Changed": "yes"},
                        "body": {"q": 2}}},
                      {"status": 500}]})");
  EXPECT_EQ(Exchange("/api/m?drop=1", R"({"q": 1})"),
            R"(200 {"from":"server"})");
  const auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"].AsString(), "/api/m");
  EXPECT_EQ(test::HeaderOf(requests[0], "x-changed"), "yes");
  JsonValue body;
  const std::string text = requests[0]["body"].AsString();
  ASSERT_EQ(body.ParseFromJson(text.data(), text.size()), 0) << text;
  EXPECT_EQ(body["q"].AsInteger(), 2);
}

// With the switch set but no backend named, nothing is mocked and nothing
// but the real peer is asked.
class MockLayerWithoutBackendTest : public test::ApiClientTest {
 protected:
  // The main looper on a thread of its own, as in production.
  MockLayerWithoutBackendTest()
      : ApiClientTest(), backend_(log_.temp().Path("")) {
    startup_.is_release_version = false;
  }
  void SetUp() override {
    SetMockBackendForTest(std::string());
    ApiClientTest::SetUp();
    SetDebugAssistantMockEnabled(true);
    ResetMockSwitchForTest();
  }
  void TearDown() override {
    ApiClientTest::TearDown();
    SetMockBackendForTest(std::nullopt);
    SetDebugAssistantMockEnabled(false);
    ResetMockSwitchForTest();
  }
  test::MockBackendPeer backend_;
};

TEST_F(MockLayerWithoutBackendTest, OnlyTheRealServerIsAsked) {
  peer_.Script(kRealReply);
  EXPECT_FALSE(IsMockEnabled());
  EXPECT_FALSE(FromMain([] { return CreateCgiMocker(); }));
  EXPECT_EQ(FromMain([] { return QueryMockService(); }), nullptr);
  std::unique_ptr<cgi::HttpRequestScope> scope;
  // Set on the main looper, read there by RunUntil.
  std::string got;
  OnMain([&] {
    scope = std::make_unique<cgi::HttpRequestScope>();
    scope->SendRequest(
        cgi::HttpRequestBuilder()
            .SetUrl(peer_.HttpsUrl("a.test", "/api/m"))
            .Build(),
        [&](const cgi::HttpResponse& response) {
          got = response.data.ToCompactString();
        },
        nullptr);
  });
  ASSERT_TRUE(RunUntil([&] { return !got.empty(); }));
  OnMain([&] { scope.reset(); });
  EXPECT_EQ(got, R"({"from":"server"})");
  EXPECT_EQ(peer_.Requests().size(), 1u);
  EXPECT_TRUE(backend_.Exchanges().empty());
  EXPECT_TRUE(backend_.Frames().empty());
}

struct BackendCase {
  const char* address;
  bool valid;
  bool secure;
  const char* base_url;
};

class MockBackendSettingTest : public ::testing::TestWithParam<BackendCase> {};

TEST_P(MockBackendSettingTest, PlainOnlyTowardsLoopback) {
  const BackendCase& row = GetParam();
  auto backend = ParseMockBackend(row.address);
  ASSERT_EQ(backend.has_value(), row.valid) << row.address;
  if (!backend)
    return;
  EXPECT_EQ(backend->secure, row.secure) << row.address;
  EXPECT_EQ(backend->BaseUrl(), row.base_url);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses,
    MockBackendSettingTest,
    ::testing::Values(
        BackendCase{"127.0.0.1:8080", true, false, "http://127.0.0.1:8080"},
        BackendCase{"127.9.9.9:1", true, false, "http://127.9.9.9:1"},
        BackendCase{"localhost:80", true, false, "http://localhost:80"},
        BackendCase{"[::1]:90", true, false, "http://[::1]:90"},
        BackendCase{"mock.example:443", true, true, "https://mock.example:443"},
        BackendCase{"10.0.0.1:8080", true, true, "https://10.0.0.1:8080"},
        BackendCase{"128.0.0.1:80", true, true, "https://128.0.0.1:80"},
        BackendCase{"[2001:db8::1]:443", true, true,
                    "https://[2001:db8::1]:443"},
        BackendCase{"", false, false, ""},
        BackendCase{"mock.example", false, false, ""},
        BackendCase{"mock.example:", false, false, ""},
        BackendCase{"mock.example:0", false, false, ""},
        BackendCase{"mock.example:65536", false, false, ""},
        BackendCase{"mock.example:80x", false, false, ""},
        BackendCase{"a b:80", false, false, ""},
        BackendCase{"a/b:80", false, false, ""},
        BackendCase{"::1:80", false, false, ""},
        BackendCase{"[::1]80", false, false, ""},
        BackendCase{"[nope]:80", false, false, ""}));

TEST(MockSwitchBuildSettingTest, ThisBuildNamesNoBackend) {
  SetMockBackendForTest(std::nullopt);
  EXPECT_FALSE(GetMockBackend().has_value());
}

}  // namespace
}  // namespace kevda::mock
