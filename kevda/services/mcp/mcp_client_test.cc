#include "kevda/services/mcp/mcp_client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/mcp/mcp_peer_for_test.h"
#include "kevda/services/mcp/mcp_sse_client_transport.h"
#include "kevda/services/mcp/mcp_test_fixture_for_test.h"

namespace kevda::mcp::test {
namespace {

using base::threading::test::RunOnMainLooper;

using base::json::JsonValue;

class MCPClientTest : public MCPTest {
 protected:
  // Connects a new client to `path` of the peer; `then` runs on the main
  // looper once it is initialized. The time-outs are generous unless a
  // case is about them: a loaded machine can take a second to shake hands.
  void Connect(const std::string& path,
               std::function<void(MCPClient*)> then = nullptr,
               uint64_t connect_ms = 3000,
               uint64_t request_ms = 3000) {
    ConnectThrough(std::make_shared<MCPSSEClientTransport>(Url(path)),
                   std::move(then), connect_ms, request_ms);
  }
  void ConnectThrough(std::shared_ptr<MCPTransport> transport,
                      std::function<void(MCPClient*)> then = nullptr,
                      uint64_t connect_ms = 3000,
                      uint64_t request_ms = 3000) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      delegate_ = std::make_shared<RecordingClientDelegate>();
      delegate_->on_initialized = std::move(then);
      client_ = std::make_shared<MCPClient>(delegate_, connect_ms, request_ms);
      client_->Connect(std::move(transport));
    }));
  }
  void Release() override {
    client_.reset();
    delegate_.reset();
  }
  size_t Closed() {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->closed.size();
  }
  ClosedCall FirstClose() {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->closed.at(0);
  }
  int Initialized() {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->initialized;
  }

  std::shared_ptr<RecordingClientDelegate> delegate_;
  std::shared_ptr<MCPClient> client_;
};

TEST_F(MCPClientTest, HandshakeThenListing) {
  Connect("/ok/sse?name=alpha", [](MCPClient* client) { client->ListTools(); });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->list_results.size() == 1;
  }));
  // Each message is a post of its own, so the notification, which nothing
  // answers, may still be on its way, or overtake the listing.
  std::vector<PeerRecord> posts;
  ASSERT_TRUE(WaitFor([&] {
    posts = Posts("/ok/messages");
    return posts.size() >= 3;
  }));
  ASSERT_EQ(posts.size(), 3u);
  // initialize takes id 0, the notification none, the listing id 1.
  EXPECT_EQ(posts[0].body.ToCompactString(),
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
            R"({"protocolVersion":"2024-11-05","capabilities":{},)"
            R"("clientInfo":{"name":"tavelin","version":"1.0.0"}}})");
  std::vector<std::string> after = {posts[1].body.ToCompactString(),
                                    posts[2].body.ToCompactString()};
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after,
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}));

  std::lock_guard lock(delegate_->mutex);
  const ListToolsResult& result = delegate_->list_results[0];
  EXPECT_EQ(result.server_name, "alpha");
  EXPECT_FALSE(result.message.error);
  std::vector<std::string> names;
  for (const Tool& tool : result.tools) {
    names.push_back(tool.name);
    EXPECT_EQ(tool.url, Url("/ok/sse?name=alpha"));
    EXPECT_EQ(tool.server_name, "alpha");
  }
  // The nameless tool, the one whose schema is not an object and the one
  // without a schema are left out.
  EXPECT_EQ(names,
            (std::vector<std::string>{"echo", "quiet", "untyped", "fail_text",
                                      "fail_empty_text", "fail_no_content",
                                      "no_content", "error_reply", "slow"}));
  const ToolInputSchema& echo = result.tools[0].input_schema;
  ASSERT_EQ(echo.properties.size(), 1u);
  EXPECT_EQ(echo.properties.at("text").type, "string");
  EXPECT_EQ(echo.properties.at("text").description, "What to echo");
  EXPECT_EQ(echo.required, (std::vector<std::string>{"text", "missing"}));
  // A property without a type is left out.
  EXPECT_TRUE(result.tools[2].input_schema.properties.empty());
  EXPECT_TRUE(delegate_->closed.empty());
}

// Each tool answer as the delegate sees it.
TEST_F(MCPClientTest, CallResultsTable) {
  struct Case {
    const char* tool;
    std::optional<JSONRPCError> error;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"echo", std::nullopt, {R"({"a": 1})"}},
      {"fail_text", JSONRPCError{-60, "boom", std::nullopt}, {"", "boom"}},
      {"fail_empty_text",
       JSONRPCError{-60, "internal error", std::nullopt},
       {""}},
      // isError without content adds no error.
      {"fail_no_content", std::nullopt, {}},
      {"no_content", std::nullopt, {}},
      {"error_reply", JSONRPCError{-32001, "tool failed", std::nullopt}, {}},
      {"slow", JSONRPCError{-40, "timeout", std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    JsonValue arguments;
    arguments.SetJsonObject("a", JsonValue(1));
    const std::string tool = c.tool;
    // "slow" never answers: its request times out after a second.
    Connect(
        "/ok/sse",
        [tool, arguments](MCPClient* client) {
          client->CallTool(tool, arguments);
        },
        3000, 1000);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(delegate_->mutex);
      return delegate_->call_results.size() == 1;
    }));
    CallToolResult result;
    size_t closed = 0;
    {
      std::lock_guard lock(delegate_->mutex);
      result = delegate_->call_results[0];
      closed = delegate_->closed.size();
    }
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
    EXPECT_EQ(closed, 0u);
    ASSERT_EQ(result.message.error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(result.message.error->code, c.error->code);
      EXPECT_EQ(result.message.error->message, c.error->message);
    }
    std::vector<std::string> texts;
    for (const ToolContent& item : result.content)
      texts.push_back(item.text);
    EXPECT_EQ(texts, c.texts);
    if (std::string(c.tool) == "slow") {
      // A timed-out request comes back as it was sent.
      EXPECT_EQ(result.message.method, "tools/call");
      EXPECT_EQ(result.message.IdAsInt64(), 1);
      ASSERT_TRUE(result.message.params);
      EXPECT_EQ((*result.message.params)["name"].AsString(), "slow");
    }
  }
}

// A listing that fails gives no tools and no server name, and its error.
TEST_F(MCPClientTest, ListingFailuresTable) {
  struct Case {
    const char* path;
    int64_t code;
    const char* message;
  };
  const Case cases[] = {
      {"/list_error/sse", -32000, "list failed"},
      {"/ok/sse?list_delay_ms=1500", -40, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Connect(
        c.path, [](MCPClient* client) { client->ListTools(); }, 3000, 300);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(delegate_->mutex);
      return delegate_->list_results.size() == 1;
    }));
    ListToolsResult result;
    {
      std::lock_guard lock(delegate_->mutex);
      result = delegate_->list_results[0];
    }
    EXPECT_TRUE(result.tools.empty());
    EXPECT_EQ(result.server_name, "");
    ASSERT_TRUE(result.message.error);
    EXPECT_EQ(result.message.error->code, c.code);
    EXPECT_EQ(result.message.error->message, c.message);
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
}

// Every way a handshake fails closes the client exactly once.
TEST_F(MCPClientTest, HandshakeFailuresTable) {
  struct Case {
    const char* scenario;
    uint64_t connect_ms;
    uint64_t request_ms;
    int64_t code;
    const char* reason;
  };
  const Case cases[] = {
      {"init_error", 2000, 2000, -32602, "bad init"},
      {"no_endpoint", 200, 200, 60000, "timeout"},
      // The connect timer closes first; the initialize request's time-out
      // that follows must not report a second close.
      {"silent", 200, 200, 60000, "timeout"},
      {"silent", 3000, 200, -40, "timeout"},
      // A string id that is not a number answers no request.
      {"string_id", 3000, 200, -40, "timeout"},
      {"non_json", 2000, 2000, -50, "parse json failed"},
      // The refused initialize fails, and with it the handshake.
      {"post_500", 2000, 2000, 500, "broken"},
      {"close_200", 2000, 2000, 0, "sse disconnected"},
      {"close_404", 2000, 2000, 404, "sse disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + std::to_string(c.connect_ms));
    Connect(
        std::string("/") + c.scenario + "/sse",
        [](MCPClient* client) { client->ListTools(); }, c.connect_ms,
        c.request_ms);
    ASSERT_TRUE(WaitFor([&] { return Closed() >= 1; }));
    EXPECT_EQ(FirstClose().code, c.code);
    EXPECT_EQ(FirstClose().reason, c.reason);
    // Past both handshake timers: one still armed would close again.
    PassTime(std::max(c.connect_ms, c.request_ms));
    EXPECT_EQ(Closed(), 1u);
    EXPECT_EQ(Initialized(), 0);
    ASSERT_TRUE(RunOnMainLooper([&] {
      EXPECT_EQ(MCPInternalsTestPeer::state(*client_), MCPClient::kClosed);
    }));
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
  // No notification follows a failed initialize.
  for (const PeerRecord& post : Posts("/init_error/"))
    EXPECT_EQ(post.body["method"].AsString(), "initialize");
}

// A transport the case plays the server through itself, on the main
// looper: what the client sends is only kept.
class ScriptedTransport : public MCPTransport {
 public:
  void SetDelegate(std::weak_ptr<MCPTransportDelegate> delegate) override {
    (void)delegate;
  }
  void Start() override {}
  void Send(const JSONRPCMessage& message) override { sent.push_back(message); }
  void Close() override {}

  std::vector<JSONRPCMessage> sent;  // main looper
};

// The initialize reply arrives in the same turn of the main looper in which
// the connect time-out falls due: the handshake is made, and the time-out,
// whose expiry waits behind the reply, closes nothing.
TEST_F(MCPClientTest, AReplyAsTheConnectTimeOutFallsDueInitializes) {
  constexpr uint64_t kConnectMs = 3000;
  auto transport = std::make_shared<ScriptedTransport>();
  base::threading::test::ManualClock clock;
  ConnectThrough(transport, nullptr, kConnectMs, kConnectMs);
  ASSERT_TRUE(RunOnMainLooper([&] {
    client_->OnConnect();
    ASSERT_EQ(transport->sent.size(), 1u);
    ASSERT_EQ(transport->sent[0].method, "initialize");
    clock.Advance(std::chrono::milliseconds(kConnectMs));
    JSONRPCMessage reply;
    reply.id = transport->sent[0].id;
    JsonValue server(base::json::kJsonObject);
    server.SetJsonObject("name", JsonValue("alpha"));
    JsonValue result(base::json::kJsonObject);
    result.SetJsonObject("protocolVersion", JsonValue("2024-11-05"));
    result.SetJsonObject("serverInfo", std::move(server));
    reply.result = std::move(result);
    client_->OnMessage(std::move(reply));
  }));
  // What the reply and the expiry posted has run.
  ASSERT_TRUE(RunOnMainLooper([] {}));
  EXPECT_EQ(Initialized(), 1);
  EXPECT_EQ(Closed(), 0u);
  ASSERT_TRUE(RunOnMainLooper([&] {
    EXPECT_EQ(MCPInternalsTestPeer::state(*client_), MCPClient::kInitialized);
    // The handshake's last message went out.
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent[1].method, "notifications/initialized");
  }));
}

TEST_F(MCPClientTest, StringIdOfAPendingNumberMatches) {
  Connect("/string_id_num/sse");
  ASSERT_TRUE(WaitFor([&] { return Initialized() == 1; }));
  EXPECT_EQ(Closed(), 0u);
}

// A session has one endpoint: a second one, once the handshake is made,
// ends it as a protocol error, and nothing is posted to it.
TEST_F(MCPClientTest, ASecondEndpointEndsTheSession) {
  Connect("/second_endpoint/sse", nullptr, 3000, 3000);
  ASSERT_TRUE(WaitFor([&] { return Closed() == 1; }));
  EXPECT_EQ(FirstClose().code, kMcpCloseProtocolError);
  EXPECT_EQ(FirstClose().reason, kMcpEndpointChanged);
  EXPECT_EQ(Initialized(), 1);
  ASSERT_TRUE(RunOnMainLooper([&] {
    EXPECT_EQ(MCPInternalsTestPeer::state(*client_), MCPClient::kClosed);
  }));
  // The peer sends the second endpoint once it has the notification, the
  // last post of the handshake.
  const std::vector<PeerRecord> posts = Posts("/second_endpoint/messages");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body["method"].AsString(), "initialize");
  EXPECT_EQ(posts[1].body["method"].AsString(), "notifications/initialized");
  for (const PeerRecord& post : posts)
    EXPECT_EQ(post.path.find("second=1"), std::string::npos) << post.path;
}

TEST_F(MCPClientTest, RequestsOutsideTheInitializedStateDoNothing) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    delegate_ = std::make_shared<RecordingClientDelegate>();
    client_ = std::make_shared<MCPClient>(delegate_, 3000, 3000);
    client_->ListTools();
    client_->CallTool("echo", JsonValue(base::json::kJsonObject));
    client_->Connect(std::make_shared<MCPSSEClientTransport>(Url("/ok/sse")));
    client_->ListTools();
    // A second transport is dropped unused.
    client_->Connect(
        std::make_shared<MCPSSEClientTransport>(Url("/silent/sse")));
  }));
  ASSERT_TRUE(WaitFor([&] { return Initialized() == 1; }));
  // A call made now goes out after anything the early requests could have
  // left waiting in the client: once its answer is in, they would have
  // been posted, and answered, before it.
  ASSERT_TRUE(RunOnMainLooper([&] {
    JsonValue fence(base::json::kJsonObject);
    fence.SetJsonObject("fence", JsonValue(true));
    client_->CallTool("quiet", fence);
  }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(delegate_->mutex);
    return !delegate_->call_results.empty();
  }));
  // The notification is sent after the client is told it is initialized,
  // and nothing answers it: it may still be on its way.
  std::vector<PeerRecord> records;
  ASSERT_TRUE(WaitFor([&] {
    records = Records();
    return records.size() >= 4;
  }));
  // The stream, initialize, the notification and the call, each once.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].path, "/ok/sse");
  std::multiset<std::string> posted;
  for (size_t i = 1; i < records.size(); ++i)
    posted.insert(records[i].body["method"].AsString());
  EXPECT_EQ(posted,
            (std::multiset<std::string>{
                "initialize", "notifications/initialized", "tools/call"}));
  std::lock_guard lock(delegate_->mutex);
  EXPECT_TRUE(delegate_->list_results.empty());
  ASSERT_EQ(delegate_->call_results.size(), 1u);
  ASSERT_EQ(delegate_->call_results[0].content.size(), 1u);
  EXPECT_EQ(delegate_->call_results[0].content[0].text, R"({"fence": true})");
}

// Close with requests pending calls none of their callbacks, also when
// their time-outs would have run out since.
TEST_F(MCPClientTest, CloseDropsPendingRequests) {
  Connect(
      "/ok/sse",
      [](MCPClient* client) {
        client->CallTool("slow", JsonValue(base::json::kJsonObject));
      },
      3000, 1000);
  ASSERT_TRUE(WaitFor([&] { return Posts("/ok/messages").size() == 3; }));
  ASSERT_TRUE(RunOnMainLooper([&] {
    EXPECT_GE(MCPInternalsTestPeer::pending(*client_), 1u);
    client_->Close();
    EXPECT_EQ(MCPInternalsTestPeer::pending(*client_), 0u);
  }));
  // Past the requests' time-out.
  PassTime(1000);
  std::lock_guard lock(delegate_->mutex);
  EXPECT_TRUE(delegate_->call_results.empty());
  EXPECT_TRUE(delegate_->closed.empty());
}

// Against a server that floods endpoints and mixes its own messages into
// its replies (the peer's flood= and before= options).
using MCPClientLyingServerTest = MCPClientTest;

// The SSE transport, with every message the client sends recorded as it is
// sent, on the main looper.
class SendRecordingTransport : public MCPTransport {
 public:
  explicit SendRecordingTransport(std::string url)
      : inner_(std::make_shared<MCPSSEClientTransport>(std::move(url))) {}
  void SetDelegate(std::weak_ptr<MCPTransportDelegate> delegate) override {
    inner_->SetDelegate(std::move(delegate));
  }
  void Start() override { inner_->Start(); }
  void Send(const JSONRPCMessage& message) override {
    {
      std::lock_guard lock(mutex_);
      JsonValue written;
      const std::string text = message.Serialize();
      written.ParseFromJson(text, text.size());
      sent_.push_back(written.ToCompactString());
    }
    inner_->Send(message);
  }
  void Close() override { inner_->Close(); }
  std::string GetUrl() const override { return inner_->GetUrl(); }

  std::vector<std::string> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<MCPSSEClientTransport> inner_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

// A server that sends its endpoint over and over: the same one again changes
// nothing, and one handshake is made; another ends the session before a
// second one. Either way only a few sockets are open, and once the session
// is over the process has the descriptors it had before.
TEST_F(MCPClientLyingServerTest, AnEndpointFlood) {
  struct Case {
    const char* name;
    const char* query;
    bool ends;
    std::vector<std::string> posted;  // the methods, in order
  };
  const Case cases[] = {
      {"distinct", "flood=2000&tools=pair", true, {"initialize"}},
      {"same",
       "flood=2000&same=1&tools=pair",
       false,
       {"initialize", "notifications/initialized", "tools/list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = OpenDescriptors();
    size_t most = before;
    const auto count = [&] { most = std::max(most, OpenDescriptors()); };
    Connect(std::string("/") + c.name + "/sse?" + c.query,
            [](MCPClient* client) { client->ListTools(); });
    const std::string post_path = std::string("/") + c.name + "/messages";
    if (c.ends) {
      ASSERT_TRUE(WaitFor([&] {
        count();
        return Closed() == 1;
      }));
      EXPECT_EQ(FirstClose().code, kMcpCloseProtocolError);
      EXPECT_EQ(FirstClose().reason, kMcpEndpointChanged);
      EXPECT_EQ(Initialized(), 0);
      // The session is over: its stream is let go with the client still
      // alive.
      EXPECT_TRUE(WaitFor([&] {
        count();
        return OpenDescriptors() <= before + 2;
      })) << OpenDescriptors()
          << " open, " << before << " before";
    } else {
      // The handshake's reply comes after the whole flood on the stream.
      ASSERT_TRUE(WaitFor([&] {
        count();
        std::lock_guard lock(delegate_->mutex);
        return delegate_->list_results.size() == 1;
      }));
      EXPECT_EQ(Closed(), 0u);
      EXPECT_EQ(Initialized(), 1);
      std::lock_guard lock(delegate_->mutex);
      EXPECT_EQ(delegate_->list_results[0].tools.size(), 2u);
    }
    std::vector<std::string> posted;
    ASSERT_TRUE(WaitFor([&] {
      count();
      return Posts(post_path).size() >= c.posted.size();
    }));
    for (const PeerRecord& post : Posts(post_path))
      posted.push_back(post.body["method"].AsString());
    std::sort(posted.begin() + 1, posted.end());
    EXPECT_EQ(posted, c.posted);
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
    EXPECT_TRUE(WaitFor([&] {
      count();
      return OpenDescriptors() <= before + 2;
    })) << OpenDescriptors()
        << " open, " << before << " before";
    EXPECT_LE(most, before + kMcpPostsInFlight + 8);
  }
}

// What a server sends right before its reply to the client's listing: a
// request is answered, even one of the listing's own id, a notification is
// not, and neither is taken for the listing's reply.
TEST_F(MCPClientLyingServerTest, ServerMessagesBeforeTheListingsReply) {
  const std::string not_found =
      R"("error":{"code":-32601,"message":"Method not found"}})";
  struct Case {
    const char* before;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"request_same_id", R"({"jsonrpc":"2.0","id":1,)" + not_found},
      {"request_same_id_as_text", R"({"jsonrpc":"2.0","id":"1",)" + not_found},
      {"request_with_result", R"({"jsonrpc":"2.0","id":1,)" + not_found},
      {"request_string_id", R"({"jsonrpc":"2.0","id":"srv-1",)" + not_found},
      {"request_method_not_string",
       R"({"jsonrpc":"2.0","id":1,)"
       R"("error":{"code":-32600,"message":"Invalid request"}})"},
      {"ping", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"notification", std::nullopt},
      {"notification_with_result", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto transport = std::make_shared<SendRecordingTransport>(Url(
        std::string("/") + c.before + "/sse?tools=pair&before=" + c.before));
    ConnectThrough(transport, [](MCPClient* client) { client->ListTools(); });
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(delegate_->mutex);
      return delegate_->list_results.size() == 1;
    }));
    {
      std::lock_guard lock(delegate_->mutex);
      const ListToolsResult& result = delegate_->list_results[0];
      EXPECT_FALSE(result.message.error);
      std::vector<std::string> names;
      for (const Tool& tool : result.tools)
        names.push_back(tool.name);
      EXPECT_EQ(names, (std::vector<std::string>{"echo", "sum"}));
      EXPECT_TRUE(delegate_->closed.empty());
    }
    // The answer is sent as the message before the reply is read, so by the
    // time the listing is in, everything the client will send is known.
    std::vector<std::string> sent = transport->Sent();
    ASSERT_EQ(sent.size(), c.answer ? 4u : 3u);
    EXPECT_NE(sent[0].find(R"("method":"initialize")"), std::string::npos);
    EXPECT_EQ(sent[1],
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(sent[2], R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    if (c.answer) {
      EXPECT_EQ(sent[3], *c.answer);
      // And it reaches the server.
      const std::string post_path = std::string("/") + c.before + "/messages";
      EXPECT_TRUE(WaitFor([&] {
        for (const PeerRecord& post : Posts(post_path)) {
          if (post.body.ToCompactString() == *c.answer)
            return true;
        }
        return false;
      }));
    }
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
}

// The client lives on the main looper: a call from another thread is a
// race, and ends the process in test and debug builds.
TEST_F(MCPClientTest, CallsOffTheMainLooperEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::shared_ptr<MCPClient> client;
  ASSERT_TRUE(RunOnMainLooper([&] {
    client = std::make_shared<MCPClient>(std::weak_ptr<MCPClientDelegate>());
  }));
  EXPECT_DEATH(client->ListTools(), "MCPClient::ListTools called on thread");
  ASSERT_TRUE(RunOnMainLooper([&] { client.reset(); }));
}

}  // namespace
}  // namespace kevda::mcp::test
