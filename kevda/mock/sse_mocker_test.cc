#include "kevda/mock/sse_mocker_impl.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/mock/mock_backend.h"
#include "kevda/mock/mock_backend_for_test.h"
#include "kevda/mock/mock_switch.h"
#include "kevda/services/sse/sse_test_fixture_for_test.h"
#include "tests/peers/api/api_peer_for_test.h"
#include "tests/peers/mock_backend/mock_backend_peer_for_test.h"

namespace kevda::mock {
namespace {

using base::json::JsonValue;
using base::threading::test::RunOnMainLooper;
using Clock = std::chrono::steady_clock;

std::string Styled(const std::string& text) {
  JsonValue value;
  value.ParseFromJson(text.data(), text.size());
  return value.ToStyledString();
}

std::string TypeOf(const JsonValue& exchange) {
  return exchange["envelope"]["headers"]["x-sse-res-type"].AsString();
}

// Event streams of a development build with the mock layer on, against the
// SSE peer as the real server. The streams are sent, and their listeners
// called, on the main looper, which runs on a thread of its own as in
// production; the cases read what the listeners recorded there.
class SSEMockerTest : public sse::test::SSETest {
 protected:
  SSEMockerTest() : backend_(log_.temp().Path("")) {}

  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    ASSERT_NE(backend_.port(), 0);
    SetMockBackendForTest(backend_.Address());
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.is_release_version = false;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    Runtime::StartupRuntime(startup);
    RunMain();
    SetDebugAssistantMockEnabled(true);
    ResetMockSwitchForTest();
    // A service's scope: made, used and ended on the main looper.
    ASSERT_TRUE(RunOnMainLooper(
        [&] { scope_ = std::make_unique<sse::SSERequestScope>(); }));
  }
  void TearDown() override {
    EXPECT_TRUE(RunOnMainLooper([&] { scope_.reset(); }));
    SSETest::TearDown();
    SetMockBackendForTest(std::nullopt);
    SetDebugAssistantMockEnabled(false);
    ResetMockSwitchForTest();
  }

  void Send(const std::string& path, sse::test::RecordingListener* listener) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      scope_->SendRequest(Build(path), listener, sse::test::CopyingParser(),
                          nullptr);
    }));
  }
  // Waits until `done` holds on the main looper, where the listeners are
  // called; false after 20 seconds. Once it holds, what the listeners
  // recorded up to then may be read here.
  static bool UntilOnMain(const std::function<bool()>& done) {
    return base::threading::test::WaitUntil(
        [&] {
          bool held = false;
          EXPECT_TRUE(RunOnMainLooper([&] { held = done(); }));
          return held;
        },
        20000);
  }
  std::vector<JsonValue> ExchangesOf(const std::string& type) const {
    std::vector<JsonValue> found;
    for (auto& exchange : backend_.Exchanges()) {
      if (TypeOf(exchange) == type)
        found.push_back(exchange);
    }
    return found;
  }
  static std::string Header(const sse::test::RecordingListener& listener,
                            const std::string& name) {
    for (const auto& header : listener.headers) {
      if (header.name == name)
        return header.value;
    }
    return "";
  }

  // The loopers go with the case: the next one makes its own.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "kevda"};
  test::MockBackendPeer backend_;
  std::unique_ptr<sse::SSERequestScope> scope_;
};

// The peer's events, by their "seq" (their text may come back restyled).
std::vector<std::string> Seqs(const sse::test::RecordingListener& listener) {
  std::vector<std::string> seqs;
  for (const std::string& event : listener.events) {
    JsonValue value;
    if (value.ParseFromJson(event.data(), event.size()) == 0)
      seqs.push_back(value["seq"].AsString());
    else
      seqs.push_back(event);
  }
  return seqs;
}

const std::vector<std::string> kThreeEvents = {"0", "1", "2", "[DONE]"};

TEST_F(SSEMockerTest, ABackendThatFailsLetsTheStreamThroughUnchanged) {
  backend_.Script(R"({"cgi": [{"status": 503}]})");
  sse::test::RecordingListener listener;
  Send("/sse/events?n=3", &listener);
  ASSERT_TRUE(UntilOnMain([&] { return listener.completions == 1; }));
  EXPECT_EQ(listener.status, 200);
  EXPECT_EQ(Seqs(listener), kThreeEvents);
  const auto exchanges = backend_.Exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(TypeOf(exchanges[0]), "sse_request_res");
  EXPECT_EQ(test::HeaderOf(exchanges[0], "send_type"), "1");
  EXPECT_EQ(exchanges[0]["envelope"]["headers"]["x-unique-request-id"]
                .AsString()
                .size(),
            16u);
}

TEST_F(SSEMockerTest, ASimulatedStreamNeedsNoServer) {
  const int before = PeerRequests();
  backend_.Script(R"({"cgi": [{"hit": "2", "envelope": {
      "headers": {"x-sim": "yes"},
      "event": [{"data": "plain"}, {"event": "e", "data": {"k": 1}},
                {"data": "[DONE]", "error_code": 0}]}}]})");
  sse::test::RecordingListener listener;
  Send("/sse/events?n=3", &listener);
  ASSERT_TRUE(UntilOnMain([&] { return listener.completions == 1; }));
  EXPECT_EQ(listener.status, 200);
  EXPECT_EQ(Header(listener, "x-sim"), "yes");
  ASSERT_EQ(listener.events.size(), 3u);
  EXPECT_EQ(listener.events[0], "plain");
  EXPECT_EQ(listener.events[1], Styled(R"({"k": 1})"));
  EXPECT_EQ(listener.events[2], "[DONE]");
  EXPECT_EQ(PeerRequests(), before);
}

// Every piece of the real stream goes through the backend; the delegate
// hears what the backend hands back.
TEST_F(SSEMockerTest, AResponseMockRunsEveryPieceThroughTheBackend) {
  backend_.Script(R"({"cgi": [{"hit": "-1", "echo": true}],
      "cgi_by_type": {
        "sse_headers_res": {"envelope": {"headers": {
            "x-sse-res-type": "sse_headers_res", "x-from": "backend"}}},
        "sse_event_res": {"echo": true},
        "sse_complete_res": {"envelope": {"headers": {
            "x-sse-res-type": "sse_complete_res"}}}}})");
  sse::test::RecordingListener listener;
  const Clock::time_point start = Clock::now();
  Send("/sse/events?n=3&delay_ms=900", &listener);
  ASSERT_TRUE(UntilOnMain([&] { return listener.completions == 1; }));
  const auto took = Clock::now() - start;
  EXPECT_EQ(listener.status, 200);
  EXPECT_EQ(Header(listener, "x-from"), "backend");
  EXPECT_EQ(Seqs(listener), kThreeEvents);
  // Events go out on the 2000 ms ticks and once more after the end; the
  // completion message 1500 ms after that.
  const auto events = ExchangesOf("sse_event_res");
  EXPECT_GE(events.size(), 2u);
  size_t carried = 0;
  for (const auto& message : events) {
    EXPECT_EQ(test::HeaderOf(message, "send_type"), "0");
    carried += message["envelope"]["body"].Size();
  }
  EXPECT_EQ(carried, 4u);
  ASSERT_EQ(ExchangesOf("sse_complete_res").size(), 1u);
  EXPECT_GE(took, std::chrono::milliseconds(2700 + 3000));
  // One id for every message of the stream.
  std::string id;
  for (const auto& exchange : backend_.Exchanges()) {
    const std::string mine =
        exchange["envelope"]["headers"]["x-unique-request-id"].AsString();
    if (id.empty())
      id = mine;
    EXPECT_EQ(mine, id);
  }
  EXPECT_EQ(log_.Count("shouldn't not exist!"), 0u);
}

TEST_F(SSEMockerTest, ATamperReplacesTheStreamAfterItsHeaders) {
  backend_.Script(R"({"cgi": [{"hit": "-1", "echo": true}],
      "cgi_by_type": {
        "sse_headers_res": {"hit": "1", "envelope": {
            "headers": {"x-tampered": "1"},
            "event": [{"data": "tampered"}, {"data": "[DONE]"}]}}}})");
  sse::test::RecordingListener listener;
  Send("/sse/events?n=3&delay_ms=300", &listener);
  ASSERT_TRUE(UntilOnMain([&] { return listener.completions == 1; }));
  EXPECT_EQ(Header(listener, "x-tampered"), "1");
  EXPECT_EQ(listener.events, (std::vector<std::string>{"tampered", "[DONE]"}));
  EXPECT_EQ(listener.status, 200);
  EXPECT_TRUE(ExchangesOf("sse_event_res").empty());
  EXPECT_TRUE(ExchangesOf("sse_complete_res").empty());
}

// A silent server used to hold a mocked stream for ever.
TEST_F(SSEMockerTest, ASilentServerEndsAtTheReadTimeOut) {
  SetConfig("infra.network.sse_read_timeout_duration", 1000);
  backend_.Script(R"({"cgi": [{"hit": "-1", "echo": true}],
      "cgi_by_type": {"sse_headers_res": {"echo": true},
                      "sse_complete_res": {"echo": true}}})");
  sse::test::RecordingListener listener;
  Send("/sse/silent", &listener);
  ASSERT_TRUE(UntilOnMain([&] { return listener.completions == 1; }));
  EXPECT_NE(listener.status, 200);
}

// Each stream numbers its own pieces: two at once used to overwrite each
// other's records and lose events.
TEST_F(SSEMockerTest, TwoMockedStreamsKeepTheirOwnRecords) {
  backend_.Script(R"({"cgi": [{"hit": "-1", "echo": true}],
      "cgi_by_type": {
        "sse_headers_res": {"echo": true},
        "sse_event_res": {"echo": true},
        "sse_complete_res": {"echo": true}}})");
  sse::test::RecordingListener first;
  sse::test::RecordingListener second;
  Send("/sse/events?n=6&delay_ms=300", &first);
  // The second starts while the first has pieces waiting for the backend:
  // once its first piece came through (five more follow, 300 ms apart).
  ASSERT_TRUE(UntilOnMain([&] { return !first.events.empty(); }));
  Send("/sse/events?n=3&delay_ms=200", &second);
  ASSERT_TRUE(UntilOnMain(
      [&] { return first.completions == 1 && second.completions == 1; }));
  EXPECT_EQ(Seqs(first),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "[DONE]"}));
  EXPECT_EQ(Seqs(second), kThreeEvents);
  EXPECT_EQ(log_.Count("shouldn't not exist!"), 0u);
}

// A request the backend returned that cannot be sent used to leave the
// stream open for ever.
TEST_F(SSEMockerTest, ARequestThatCannotBeSentEndsTheStream) {
  backend_.Script(R"({"cgi": [{"hit": "1", "envelope": {
      "headers": {"bad name": "x"}, "body": {"q": 1}}}]})");
  sse::test::RecordingListener listener;
  Send("/sse/events?n=3", &listener);
  ASSERT_TRUE(UntilOnMain([&] { return listener.completions == 1; }));
  EXPECT_EQ(listener.status, -500);
  EXPECT_TRUE(listener.events.empty());
}

TEST_F(SSEMockerTest, NoMockerWithoutTheSwitch) {
  SetDebugAssistantMockEnabled(false);
  ResetMockSwitchForTest();
  // Where a stream asks for it.
  bool mocker = true;
  ASSERT_TRUE(RunOnMainLooper([&] { mocker = CreateSSEMocker() != nullptr; }));
  EXPECT_FALSE(mocker);
  sse::test::RecordingListener listener;
  Send("/sse/events?n=3", &listener);
  ASSERT_TRUE(UntilOnMain([&] { return listener.completions == 1; }));
  EXPECT_EQ(listener.events.size(), 4u);
  EXPECT_TRUE(backend_.Exchanges().empty());
}

struct DataCase {
  const char* data;
  const char* to_backend;
};

class EventDataTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(EventDataTest, JsonTravelsAsJsonAndTextAsAString) {
  const std::string data = GetParam().data;
  const JsonValue json =
      EventDataToJson(std::vector<uint8_t>(data.begin(), data.end()));
  EXPECT_EQ(json.ToCompactString(), GetParam().to_backend);
  const std::vector<uint8_t> back = DataBytesFromJson(json);
  const std::string text(back.begin(), back.end());
  if (json.IsString())
    EXPECT_EQ(text, data);
  else
    EXPECT_EQ(text, json.ToStyledString());
}

INSTANTIATE_TEST_SUITE_P(Data,
                         EventDataTest,
                         ::testing::Values(DataCase{R"({"a":1})", R"({"a":1})"},
                                           DataCase{"[DONE]", R"("[DONE]")"},
                                           DataCase{"", R"("")"},
                                           DataCase{"12", "12"},
                                           DataCase{"{broken",
                                                    R"("{broken")"}));

}  // namespace
}  // namespace kevda::mock
