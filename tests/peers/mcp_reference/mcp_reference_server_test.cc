// The MCP client against the protocol's reference server ("everything", from
// npm: tests/peers/npm), over its HTTP with server-sent events transport: the
// tool calls the client makes and requests on a session that has closed. Each
// case runs a server of its own on 127.0.0.1, stopped at its end.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/mcp/mcp_client.h"
#include "kevda/services/mcp/mcp_peer_for_test.h"
#include "kevda/services/mcp/mcp_sse_client_transport.h"
#include "kevda/services/mcp/mcp_test_fixture_for_test.h"

namespace kevda::mcp::test {
namespace {

using base::json::JsonValue;
using base::threading::test::RunOnMainLooper;

constexpr uint64_t kConnectMs = 20000;
// Far longer than any wait of these cases: a call that ends does so by its
// answer or by the session's close, never by its time-out.
constexpr uint64_t kRequestMs = 600000;

// The reference server, run by tests/peers/npm/npm_peer.py.
class ReferenceServer : public base::net::test::TestPeer {
 public:
  ReferenceServer()
      : TestPeer("tests/peers/npm/npm_peer.py", {"mcp-everything"}) {}
};

JsonValue Object(
    const std::vector<std::pair<std::string, JsonValue>>& members) {
  JsonValue object(base::json::kJsonObject);
  for (const auto& [name, value] : members)
    object.SetJsonObject(name, value);
  return object;
}

class MCPReferenceServerTest : public ::testing::Test {
 protected:
  MCPReferenceServerTest() : log_(/*start=*/false) {}

  void SetUp() override {
    StartRuntimeForTest(log_);
    ASSERT_TRUE(base::threading::LooperThread::MainLooper());
  }
  void TearDown() override {
    EXPECT_TRUE(RunOnMainLooper([this] { Release(); }));
    server_.reset();
    Runtime::ShutdownRuntime();
  }
  void Release() {
    client_.reset();
    delegate_.reset();
  }

  // A new server and a client of it, initialized; false when either failed.
  bool Connect() {
    if (delegate_ && !RunOnMainLooper([this] { Release(); }))
      return false;
    server_ = std::make_unique<ReferenceServer>();
    if (server_->port() == 0) {
      ADD_FAILURE() << "the reference server did not start; "
                       "scripts/bootstrap.sh installs it";
      return false;
    }
    auto transport =
        std::make_shared<MCPSSEClientTransport>(server_->Url("/sse"));
    if (!RunOnMainLooper([&] {
          delegate_ = std::make_shared<RecordingClientDelegate>();
          client_ =
              std::make_shared<MCPClient>(delegate_, kConnectMs, kRequestMs);
          client_->Connect(transport);
        }))
      return false;
    return WaitFor([this] {
      return Read<int>([](auto& d) { return d.initialized; }) == 1;
    });
  }

  template <typename T>
  T Read(const std::function<T(RecordingClientDelegate&)>& read) {
    return delegate_->Read<T>(read);
  }
  size_t Results() {
    return Read<size_t>([](auto& d) { return d.call_results.size(); });
  }
  CallToolResult Result(size_t i) {
    return Read<CallToolResult>([i](auto& d) { return d.call_results.at(i); });
  }
  std::vector<ClosedCall> Closes() {
    return Read<std::vector<ClosedCall>>([](auto& d) { return d.closed; });
  }
  // Calls `tool` and waits for its result.
  CallToolResult Call(const std::string& tool, const JsonValue& arguments) {
    const size_t before = Results();
    EXPECT_TRUE(RunOnMainLooper([&] { client_->CallTool(tool, arguments); }));
    EXPECT_TRUE(WaitFor([&] { return Results() > before; }));
    return Results() > before ? Result(before) : CallToolResult();
  }
  static bool WaitFor(const std::function<bool()>& done) {
    return base::threading::test::WaitUntil(done, 20000);
  }

  kevda::test::LogCaptureForTest log_;
  kevda::test::ScopedNetworkAdapters adapters_;
  std::unique_ptr<ReferenceServer> server_;
  std::shared_ptr<RecordingClientDelegate> delegate_;
  std::shared_ptr<MCPClient> client_;
};

// The listing names the server's tools with their input schemas, and each
// call the client makes comes back as the server answers it: its text, or
// the server's error, or the HTTP refusal of its post; the session goes on.
TEST_F(MCPReferenceServerTest, TheToolCallsTheClientMakes) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(RunOnMainLooper([this] { client_->ListTools(); }));
  ASSERT_TRUE(WaitFor([this] {
    return Read<size_t>([](auto& d) { return d.list_results.size(); }) == 1;
  }));
  const ListToolsResult listing =
      Read<ListToolsResult>([](auto& d) { return d.list_results[0]; });
  EXPECT_FALSE(listing.message.error);
  std::vector<std::string> names;
  for (const Tool& tool : listing.tools)
    names.push_back(tool.name);
  for (const char* name : {"echo", "add", "longRunningOperation"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

  struct Case {
    const char* tool;
    JsonValue arguments;
    const char* text;  // the one text item, when it succeeds
    int64_t error_code;
    const char* error;
  };
  const Case cases[] = {
      {"echo", Object({{"message", JsonValue("hello, server")}}),
       "Echo: hello, server", 0, ""},
      // Refused after the server read a few MiB of it, while the rest was
      // still on its way; the calls after it are answered.
      {"echo", Object({{"message", JsonValue(std::string(17u << 20, 'x'))}}),
       "", 400, "PayloadTooLargeError: request entity too large"},
      {"add", Object({{"a", JsonValue(int64_t{2})}, {"b", JsonValue(3.5)}}),
       "The sum of 2 and 3.5 is 5.5.", 0, ""},
      {"no_such_tool", Object({}), "", -32603, "Unknown tool: no_such_tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) +
                 (c.error_code == 400 ? " (refused)" : ""));
    const CallToolResult result = Call(c.tool, c.arguments);
    if (c.error_code != 0) {
      ASSERT_TRUE(result.message.error);
      EXPECT_EQ(result.message.error->code, c.error_code);
      EXPECT_EQ(result.message.error->message, c.error);
      continue;
    }
    EXPECT_FALSE(result.message.error);
    EXPECT_FALSE(result.is_error);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0].type, "text");
    EXPECT_EQ(result.content[0].text, c.text);
  }
  EXPECT_TRUE(Closes().empty());
}

// Once the session has closed, by the server (it stops) or by the client,
// a call and a listing fail at once with the close's code and reason, far
// before their time-out.
TEST_F(MCPReferenceServerTest, RequestsOnAClosedSessionFailAtOnce) {
  for (const bool client_closes : {false, true}) {
    SCOPED_TRACE(client_closes ? "the client's close" : "the server's close");
    ASSERT_TRUE(Connect());
    int64_t code = kMcpErrorClosedByClient;
    std::string reason = kMcpClosedByClient;
    if (client_closes) {
      ASSERT_TRUE(RunOnMainLooper([this] { client_->Close(); }));
    } else {
      server_.reset();
      ASSERT_TRUE(WaitFor([this] { return Closes().size() == 1; }));
      code = Closes()[0].code;
      reason = Closes()[0].reason;
    }
    ASSERT_TRUE(RunOnMainLooper([this] {
      EXPECT_EQ(MCPInternalsTestPeer::state(*client_), MCPClient::kClosed);
      client_->CallTool("echo", Object({{"message", JsonValue("late")}}));
      client_->ListTools();
    }));
    ASSERT_TRUE(WaitFor([this] {
      return Results() == 1 &&
             Read<size_t>([](auto& d) { return d.list_results.size(); }) == 1;
    }));
    const CallToolResult call = Result(0);
    ASSERT_TRUE(call.message.error);
    EXPECT_EQ(call.message.error->code, code);
    EXPECT_EQ(call.message.error->message, reason);
    const ListToolsResult listing =
        Read<ListToolsResult>([](auto& d) { return d.list_results[0]; });
    ASSERT_TRUE(listing.message.error);
    EXPECT_EQ(listing.message.error->code, code);
    EXPECT_TRUE(listing.tools.empty());
    EXPECT_EQ(Closes().size(), client_closes ? 0u : 1u);
  }
}

}  // namespace
}  // namespace kevda::mcp::test
