#include "kevda/mock/mock_switch.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/cgi/cgi_mocker.h"
#include "kevda/cgi/cgi_request_impl.h"
#include "kevda/cgi/http_request.h"
#include "kevda/mock/mock_backend.h"
#include "kevda/mock/mock_backend_for_test.h"

namespace kevda::mock {
namespace {

// Answers every request it is asked with one scripted reply, unless it is
// told to hold the answer.
struct MockRequest {
  std::string url;
  int32_t method = 1;
  std::map<std::string, std::string> headers;
  std::string body;
};

class ScriptedMocker : public ICgiMocker {
 public:
  struct Journal {
    std::vector<MockRequest> prepared;
    int cancels = 0;
    bool hold = false;
    std::vector<Callback> held;
  };
  static Journal& journal() {
    static Journal journal;
    return journal;
  }

  MockerRequestData& PrepareRequest(
      const std::map<std::string, std::string>& headers,
      const std::string& body,
      const std::string& url,
      int32_t method) override {
    MockRequest request{url, method, headers, body};
    request.headers["X-Mock"] = "1";
    journal().prepared.push_back(request);
    data_.headers.assign(request.headers.begin(), request.headers.end());
    data_.body = body;
    data_.send_type = "1";
    return data_;
  }
  void InterceptRequest(const MockerRequestData& request,
                        Callback callback) override {
    (void)request;
    if (journal().hold) {
      journal().held.push_back(std::move(callback));
      return;
    }
    MockerResponseData reply;
    reply.status_code = 200;
    reply.headers = {{"X-Traceid", "mock-trace"}};
    const std::string body = R"({"code": 0, "data": {"mocked": true}})";
    reply.body =
        std::make_shared<std::vector<uint8_t>>(body.begin(), body.end());
    reply.host = "mock.test";
    reply.ip = "192.0.2.1";
    callback(reply);
  }
  void Cancel() override { ++journal().cancels; }

 private:
  MockerRequestData data_;
};

std::shared_ptr<ICgiMocker> MakeScriptedMocker() {
  return std::make_shared<ScriptedMocker>();
}

// Requests are sent and answered on the main looper, which runs on a thread
// of its own as in production; the switch itself may be read anywhere. The
// mocker's journal is written on the main looper and read here once the
// main looper answered or went idle.
class MockSwitchTest : public test::ApiClientTest {
 protected:
  MockSwitchTest() : ApiClientTest() {}

  void SetUp() override {
    ApiClientTest::SetUp();
    ScriptedMocker::journal() = ScriptedMocker::Journal();
    saved_mocker_hook_ = MutableRuntimeHooks().create_cgi_mocker;
    MutableRuntimeHooks().create_cgi_mocker = &MakeScriptedMocker;
    SetMockBackendForTest("127.0.0.1:9");
    SetDebugAssistantMockEnabled(true);
    ResetMockSwitchForTest();
  }
  void TearDown() override {
    // The mock layer's own slot, filled once per process, comes back.
    MutableRuntimeHooks().create_cgi_mocker = saved_mocker_hook_;
    SetMockBackendForTest(std::nullopt);
    SetDebugAssistantMockEnabled(false);
    ResetMockSwitchForTest();
    ApiClientTest::TearDown();
  }

  std::shared_ptr<ICgiMocker> (*saved_mocker_hook_)() = nullptr;

  // One request through the builder and a scope; the reply's code and data.
  std::string Exchange() {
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
            got = std::to_string(response.status_code) + " " +
                  response.trace_id + " " + response.data.ToCompactString();
          },
          nullptr);
    });
    EXPECT_TRUE(RunUntil([&] { return !got.empty(); }));
    OnMain([&] { scope.reset(); });
    return got;
  }
};

class DevelopmentBuildTest : public MockSwitchTest {
 protected:
  DevelopmentBuildTest() { startup_.is_release_version = false; }
};

TEST_F(DevelopmentBuildTest, TheMockerAnswersAndNothingIsReported) {
  peer_.Script(
      R"({"/api/m": {"body": {"code": 0, "data": {"mocked": false}}}})");
  EXPECT_TRUE(IsMockEnabled());
  EXPECT_EQ(Exchange(), R"(200 mock-trace {"mocked":true})");
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_TRUE(EventsOf("api_request_qua").empty());
  ASSERT_EQ(ScriptedMocker::journal().prepared.size(), 1u);
  const MockRequest& prepared = ScriptedMocker::journal().prepared[0];
  EXPECT_EQ(prepared.url, peer_.HttpsUrl("a.test", "/api/m"));
  EXPECT_EQ(prepared.method, 1);
  EXPECT_EQ(prepared.headers.at("X-Source"), "web");
  EXPECT_EQ(prepared.headers.at("X-Traceid").size(), 32u);
  EXPECT_EQ(log_.Count("[Mock] Create Cgi Mocker"), 1u);
}

TEST_F(DevelopmentBuildTest, ARequestGoneBeforeTheMockerAnsweredStopsIt) {
  ScriptedMocker::journal().hold = true;
  std::unique_ptr<cgi::HttpRequestScope> scope;
  OnMain([&] {
    scope = std::make_unique<cgi::HttpRequestScope>();
    scope->SendRequest(
        cgi::HttpRequestBuilder()
            .SetUrl(peer_.HttpsUrl("a.test", "/api/m"))
            .Build(),
        [](const cgi::HttpResponse&) { ADD_FAILURE(); }, nullptr);
  });
  RunMain();
  EXPECT_EQ(FromMain([] { return ScriptedMocker::journal().held.size(); }), 1u);
  OnMain([&] { scope.reset(); });
  EXPECT_GE(FromMain([] { return ScriptedMocker::journal().cancels; }), 1);
  RunMain();
}

TEST_F(DevelopmentBuildTest, TheSwitchIsReadOncePerProcess) {
  EXPECT_TRUE(IsMockEnabled());
  SetDebugAssistantMockEnabled(false);
  EXPECT_FALSE(GetDebugAssistantMockEnabled());
  EXPECT_TRUE(IsMockEnabled());
  ResetMockSwitchForTest();
  EXPECT_FALSE(IsMockEnabled());
}

TEST_F(MockSwitchTest, ReleaseBuildsNeverMock) {
  peer_.Script(
      R"({"/api/m": {"body": {"code": 0, "data": {"mocked": false}}}})");
  EXPECT_TRUE(GetDebugAssistantMockEnabled());
  EXPECT_FALSE(IsMockEnabled());
  EXPECT_FALSE(CreateCgiMocker());
  EXPECT_EQ(Exchange().substr(0, 4), "200 ");
  EXPECT_EQ(peer_.Requests().size(), 1u);
  EXPECT_TRUE(ScriptedMocker::journal().prepared.empty());
  // Even a request handed a mocker does not keep it.
  EXPECT_FALSE(FromMain([] {
    CGIRequestImpl request({}, MakeScriptedMocker());
    return request.holds_mocker();
  }));
}

}  // namespace
}  // namespace kevda::mock
