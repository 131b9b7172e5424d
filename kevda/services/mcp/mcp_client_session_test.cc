// How one MCP session holds up against a real server on the loopback: a
// server slower than the stream's own read time-out, replies larger than an
// event-stream line usually is, and a session that ends with calls pending.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/sse/sse_parser.h"
#include "base/variant/variant.h"
#include "kevda/services/mcp/mcp_client.h"
#include "kevda/services/mcp/mcp_peer_for_test.h"
#include "kevda/services/mcp/mcp_sse_client_transport.h"
#include "kevda/services/mcp/mcp_test_fixture_for_test.h"

namespace kevda::mcp::test {
namespace {

using base::json::JsonValue;
using base::threading::test::RunOnMainLooper;

// The stream's own read time-out in these cases: shorter than the calls'.
constexpr int64_t kStreamReadTimeoutMs = 1000;
constexpr uint64_t kConnectMs = 3000;

// Also records, for every call result, how many closes had come before it.
class OrderRecordingDelegate : public RecordingClientDelegate {
 public:
  void OnCallToolResult(MCPClient* client, CallToolResult result) override {
    {
      std::lock_guard lock(mutex);
      closes_before_result.push_back(closed.size());
    }
    RecordingClientDelegate::OnCallToolResult(client, std::move(result));
  }
  std::vector<size_t> closes_before_result;
};

class MCPSessionTest : public MCPTest {
 protected:
  MCPSessionTest() {
    adapters_.config->Set("infra.network.sse_read_timeout_duration",
                          base::variant::Variant(kStreamReadTimeoutMs));
  }

  // A new client on `path` of the peer that calls `tool` once initialized.
  void CallOnce(const std::string& path,
                const std::string& tool,
                const JsonValue& arguments,
                uint64_t request_ms,
                size_t max_message_bytes = 0) {
    auto transport = std::make_shared<MCPSSEClientTransport>(Url(path));
    transport->SetMaxMessageBytes(max_message_bytes);
    ASSERT_TRUE(RunOnMainLooper([&] {
      delegate_ = std::make_shared<OrderRecordingDelegate>();
      delegate_->on_initialized = [tool, arguments](MCPClient* client) {
        client->CallTool(tool, arguments);
      };
      client_ = std::make_shared<MCPClient>(delegate_, kConnectMs, request_ms);
      client_->Connect(transport);
    }));
  }
  void Release() override {
    client_.reset();
    delegate_.reset();
  }
  bool WaitForResults(size_t count) {
    return WaitFor([&] {
      std::lock_guard lock(delegate_->mutex);
      return delegate_->call_results.size() >= count;
    });
  }
  CallToolResult Result(size_t i) {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->call_results.at(i);
  }
  std::vector<size_t> ClosesBeforeResults() {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->closes_before_result;
  }
  size_t ResultCount() {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->call_results.size();
  }
  std::vector<ClosedCall> Closes() {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->closed;
  }

  std::shared_ptr<OrderRecordingDelegate> delegate_;
  std::shared_ptr<MCPClient> client_;
};

JsonValue Arguments(const char* name, int64_t value) {
  JsonValue arguments(base::json::kJsonObject);
  arguments.SetJsonObject(name, JsonValue(value));
  return arguments;
}

// A call may take as long as its own time-out, however short the stream's
// read time-out: a silent server ends the call by the call's time-out, and
// the session stays open meanwhile.
TEST_F(MCPSessionTest, ACallOutlastsTheStreamsReadTimeout) {
  struct Case {
    const char* tool;
    int64_t delay_ms;
    std::optional<int64_t> error;  // else the echoed arguments
  };
  const Case cases[] = {
      // Silent twice as long as the stream's own bound, within the call's.
      {"late", 2 * kStreamReadTimeoutMs, std::nullopt},
      // Never answers: the call's time-out, not the stream's, ends it.
      {"slow", 0, -40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    CallOnce("/silence/sse", c.tool, Arguments("delay_ms", c.delay_ms),
             /*request_ms=*/3000);
    ASSERT_TRUE(WaitForResults(1));
    const CallToolResult result = Result(0);
    EXPECT_EQ(ClosesBeforeResults(), std::vector<size_t>{0});
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
    ASSERT_EQ(result.message.error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(result.message.error->code, *c.error);
      continue;
    }
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0].text,
              "{\"delay_ms\": " + std::to_string(c.delay_ms) + "}");
  }
}

// Replies longer than an event-stream line usually is are taken up to the
// transport's bound; one past it fails its own call and the session goes
// on; one past twice the bound (the stream parser's) ends the session, and
// the call with it.
TEST_F(MCPSessionTest, LargeRepliesUpToTheTransportsBound) {
  struct Case {
    const char* name;
    size_t max_message_bytes;  // 0: the default
    int64_t text_bytes;
    std::optional<int64_t> error;
    bool closes;
  };
  const Case cases[] = {
      {"two MiB by default", 0, 2 << 20, std::nullopt, false},
      {"past the bound", 256 << 10, 300 << 10, kMcpErrorMessageTooLarge, false},
      {"past the stream's bound", 256 << 10, 600 << 10,
       base::net::SSEParser::kErrorLineTooLong, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallOnce("/large/sse", "big", Arguments("bytes", c.text_bytes),
             /*request_ms=*/10000, c.max_message_bytes);
    ASSERT_TRUE(WaitForResults(1));
    const CallToolResult result = Result(0);
    ASSERT_EQ(result.message.error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(result.message.error->code, *c.error);
    } else {
      ASSERT_EQ(result.content.size(), 1u);
      EXPECT_EQ(result.content[0].text.size(),
                static_cast<size_t>(c.text_bytes));
    }
    if (c.closes) {
      ASSERT_TRUE(WaitFor([&] { return !Closes().empty(); }));
      EXPECT_EQ(Closes()[0].code, *c.error);
    } else {
      // The same session answers the next call.
      ASSERT_TRUE(RunOnMainLooper(
          [&] { client_->CallTool("echo", Arguments("a", 1)); }));
      ASSERT_TRUE(WaitForResults(2));
      const CallToolResult next = Result(1);
      EXPECT_FALSE(next.message.error);
      ASSERT_EQ(next.content.size(), 1u);
      EXPECT_EQ(next.content[0].text, "{\"a\": 1}");
      EXPECT_TRUE(Closes().empty());
    }
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
}

// A post the server refuses fails its own call with the status and the
// refusal's first line; the same session answers the next call.
TEST_F(MCPSessionTest, ARefusedCallLeavesTheSessionOpen) {
  struct Case {
    const char* stream;
    size_t text_bytes;
    int64_t code;
    const char* message;
  };
  const Case cases[] = {
      {"/refused/sse?refuse_over=16777216", 17u << 20, 400,
       "request entity too large"},
      {"/refused/sse?refuse_over=32768&refuse_status=413", 64u << 10, 413,
       "request entity too large"},
      {"/refused/sse?refuse_over=32768&refuse_status=503&refuse_text=busy",
       64u << 10, 503, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    JsonValue arguments(base::json::kJsonObject);
    arguments.SetJsonObject("text", JsonValue(std::string(c.text_bytes, 'x')));
    CallOnce(c.stream, "echo", arguments, /*request_ms=*/60000);
    ASSERT_TRUE(WaitForResults(1));
    const CallToolResult refused = Result(0);
    ASSERT_TRUE(refused.message.error);
    EXPECT_EQ(refused.message.error->code, c.code);
    EXPECT_EQ(refused.message.error->message, c.message);
    ASSERT_TRUE(
        RunOnMainLooper([&] { client_->CallTool("echo", Arguments("a", 1)); }));
    ASSERT_TRUE(WaitForResults(2));
    const CallToolResult next = Result(1);
    EXPECT_FALSE(next.message.error);
    ASSERT_EQ(next.content.size(), 1u);
    EXPECT_EQ(next.content[0].text, "{\"a\": 1}");
    EXPECT_TRUE(Closes().empty());
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
}

// A session that ends fails its pending call at once with the close's code
// and reason, long before the call's own time-out.
TEST_F(MCPSessionTest, ACloseFailsThePendingCallAtOnce) {
  CallOnce("/broken/sse", "break_stream", Arguments("delay_ms", 300),
           /*request_ms=*/120000);
  ASSERT_TRUE(WaitForResults(1));
  const CallToolResult result = Result(0);
  const std::vector<ClosedCall> closes = Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].code, -50);
  EXPECT_EQ(closes[0].reason, "parse json failed");
  ASSERT_TRUE(result.message.error);
  EXPECT_EQ(result.message.error->code, closes[0].code);
  EXPECT_EQ(result.message.error->message, closes[0].reason);
  // The call comes back as it was sent.
  EXPECT_EQ(result.message.method, "tools/call");
  ASSERT_TRUE(RunOnMainLooper(
      [this] { EXPECT_EQ(MCPInternalsTestPeer::pending(*client_), 0u); }));
}

// A request made on a closed session, closed by the server or by the
// client, fails at once with the close's code and reason, long before its
// own time-out, and sends nothing.
TEST_F(MCPSessionTest, RequestsOnAClosedSessionFailAtOnce) {
  struct Case {
    const char* name;
    bool client_closes;
    int64_t code;
    const char* reason;
  };
  const Case cases[] = {
      {"the server's close", false, -50, "parse json failed"},
      {"the client's close", true, kMcpErrorClosedByClient, kMcpClosedByClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server breaks the stream as the call arrives; the client closes
    // while a call that is never answered waits.
    const std::string stream = std::string("/closed_") +
                               (c.client_closes ? "by_client" : "by_server") +
                               "/sse";
    CallOnce(stream, c.client_closes ? "slow" : "break_stream",
             Arguments("delay_ms", 0), /*request_ms=*/120000);
    // initialize, the notification and the call.
    const std::string prefix = stream.substr(0, stream.size() - 3);
    ASSERT_TRUE(WaitFor([&] { return Posts(prefix).size() == 3; }));
    if (c.client_closes) {
      ASSERT_TRUE(RunOnMainLooper([&] {
        EXPECT_EQ(MCPInternalsTestPeer::pending(*client_), 1u);
        client_->Close();
      }));
    } else {
      // The pending call fails with the close.
      ASSERT_TRUE(WaitForResults(1));
    }
    const size_t before = ResultCount();
    ASSERT_TRUE(RunOnMainLooper([&] {
      EXPECT_EQ(MCPInternalsTestPeer::state(*client_), MCPClient::kClosed);
      client_->CallTool("echo", Arguments("a", 1));
      client_->ListTools();
    }));
    ASSERT_TRUE(WaitForResults(before + 1));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(delegate_->mutex);
      return delegate_->list_results.size() == 1;
    }));
    const CallToolResult call = Result(before);
    ASSERT_TRUE(call.message.error);
    EXPECT_EQ(call.message.error->code, c.code);
    EXPECT_EQ(call.message.error->message, c.reason);
    EXPECT_EQ(call.message.method, "tools/call");
    {
      std::lock_guard lock(delegate_->mutex);
      const ListToolsResult& listing = delegate_->list_results[0];
      ASSERT_TRUE(listing.message.error);
      EXPECT_EQ(listing.message.error->code, c.code);
      EXPECT_EQ(listing.message.error->message, c.reason);
      EXPECT_TRUE(listing.tools.empty());
    }
    // Nothing more was sent, and the client's own close is reported to
    // no one.
    EXPECT_EQ(Posts(prefix).size(), 3u);
    EXPECT_EQ(Closes().size(), c.client_closes ? 0u : 1u);
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
}

}  // namespace
}  // namespace kevda::mcp::test
