#include "kevda/services/mcp/mcp_sse_client_transport.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/net/net_types.h"

#include "kevda/services/mcp/mcp_endpoint.h"
#include "kevda/services/mcp/mcp_peer_for_test.h"
#include "kevda/services/mcp/mcp_test_fixture_for_test.h"

namespace kevda::mcp::test {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;

TEST(ResolveMcpEndpointTest, Table) {
  struct Case {
    const char* sse_url;
    const char* endpoint;
    std::optional<std::string> post_url;
  };
  const Case cases[] = {
      // Relative forms are merged with the stream's path.
      {"http://h:1/a/sse", "messages?session=1",
       "http://h:1/a/messages?session=1"},
      {"http://h:1/a/", "messages", "http://h:1/a/messages"},
      {"http://h:1/a/sse?x=1", "m", "http://h:1/a/m"},
      {"http://h:1/a/b/sse", "../m", "http://h:1/a/m"},
      {"http://h:1", "messages", "http://h:1/messages"},
      {"http://h:1", "/messages", "http://h:1/messages"},
      {"http://h:1/a/sse", "m#part", "http://h:1/a/m"},
      // An absolute path replaces the stream's path; scheme and host stay.
      {"http://h:1/a/sse", "/messages", "http://h:1/messages"},
      {"https://h/a/sse", "/m?s=2", "https://h/m?s=2"},
      // Absolute URLs of the same origin.
      {"http://h:1/a/sse", "http://h:1/b", "http://h:1/b"},
      {"http://H:1/a/sse", "http://h:1/b", "http://h:1/b"},
      {"http://h/a", "http://h:80/b", "http://h:80/b"},
      {"https://h:443/a", "https://h/b", "https://h/b"},
      // Another origin is refused, however it is written.
      {"http://h:1/a/sse", "http://evil:1/b", std::nullopt},
      {"http://h:1/a/sse", "http://h:2/b", std::nullopt},
      {"https://h/a/sse", "http://h/b", std::nullopt},
      {"http://h:1/a/sse", "//evil:1/b", std::nullopt},
      {"http://h:1/a/sse", "//evil/b", std::nullopt},
      {"http://h:1/a/sse", "http://u@h:1/b", std::nullopt},
      {"http://h:1/a/sse", "//@h:1/b", std::nullopt},
      {"http://h:1/a/sse", "http://127.0.0.1:1/b", std::nullopt},
      {"http://h:1/a/sse", "file:///etc/passwd", std::nullopt},
      {"http://h:1/a/sse", "javascript:alert(1)", std::nullopt},
      // What does not parse is refused.
      {"http://h:1/a/sse", "ht tp://x", std::nullopt},
      {"http://h:1/a/sse", "m\r\nHost: evil", std::nullopt},
      {"h:1/a/sse", "/m", std::nullopt},
      {"", "m", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sse_url) + " + " + c.endpoint);
    EXPECT_EQ(ResolveMcpEndpoint(c.sse_url, c.endpoint), c.post_url);
  }
}

class RecordingTransportDelegate : public MCPTransportDelegate {
 public:
  void OnConnect() override {
    std::lock_guard lock(mutex);
    ++connects;
  }
  void OnMessage(JSONRPCMessage message) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(message));
  }
  void OnClose(int64_t code, std::string reason) override {
    std::lock_guard lock(mutex);
    closes.push_back({code, std::move(reason)});
  }
  int Connects() {
    std::lock_guard lock(mutex);
    return connects;
  }
  std::vector<ClosedCall> Closes() {
    std::lock_guard lock(mutex);
    return closes;
  }

  std::mutex mutex;
  int connects = 0;
  std::vector<JSONRPCMessage> messages;
  std::vector<ClosedCall> closes;
};

JSONRPCMessage Initialize() {
  JSONRPCMessage message;
  message.id = JSONRPCMessage::Id(std::in_place_index<0>, int64_t{0});
  message.method = "initialize";
  return message;
}

class MCPTransportTest : public MCPTest {
 protected:
  void Open(const std::string& path) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      delegate_ = std::make_shared<RecordingTransportDelegate>();
      transport_ = std::make_shared<MCPSSEClientTransport>(Url(path));
      transport_->SetDelegate(delegate_);
      transport_->Start();
    }));
  }
  void Send(const JSONRPCMessage& message) {
    ASSERT_TRUE(RunOnMainLooper([&] { transport_->Send(message); }));
  }
  void Release() override {
    transport_.reset();
    delegate_.reset();
  }

  std::shared_ptr<RecordingTransportDelegate> delegate_;
  std::shared_ptr<MCPSSEClientTransport> transport_;
};

// Where the posts go, for each way a server may write its endpoint.
TEST_F(MCPTransportTest, PostsGoWhereTheEndpointSays) {
  struct Case {
    const char* scenario;
    const char* post_path;
  };
  const Case cases[] = {
      {"ok", "/ok/messages?session="},
      {"abs_path", "/abs_path/messages?session="},
      {"abs_url", "/abs_url/messages?session="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Open(std::string("/") + c.scenario + "/sse");
    ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
    const std::string endpoint = OnMainLooper(
        [&] { return MCPInternalsTestPeer::endpoint(*transport_); });
    EXPECT_EQ(endpoint.rfind(Url(c.post_path), 0), 0u) << endpoint;
    Send(Initialize());
    ASSERT_TRUE(WaitFor([&] { return Posts(c.post_path).size() == 1; }));
    EXPECT_TRUE(delegate_->Closes().empty());
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
}

// A server may not steer the posts to another host or port: that endpoint
// is ignored, and sending waits for one of the stream's own origin.
TEST_F(MCPTransportTest, AnEndpointOfAnotherOriginIsIgnored) {
  size_t refused = 0;
  for (const char* scenario : {"other_host", "other_port"}) {
    SCOPED_TRACE(scenario);
    Open(std::string("/") + scenario + "/sse?then_good=1");
    // The foreign endpoint arrives first, and the peer holds the good one
    // back until the case asks for it.
    ++refused;
    ASSERT_TRUE(
        WaitFor([&] { return log_.Count("endpoint refused") == refused; }));
    EXPECT_EQ(delegate_->Connects(), 0);
    Send(Initialize());
    ASSERT_EQ(delegate_->Closes().size(), 1u);
    EXPECT_EQ(delegate_->Closes()[0].code, -10);
    EXPECT_EQ(delegate_->Closes()[0].reason, "not connected");
    EXPECT_EQ(Fetch("/then_good"), "1");
    ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
    Send(Initialize());
    const std::string path = std::string("/") + scenario + "/messages";
    ASSERT_TRUE(WaitFor([&] { return Posts(path).size() == 1; }));
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
  for (const PeerRecord& record : Records()) {
    SCOPED_TRACE(record.path);
    EXPECT_EQ(record.port, peer_.port());
    EXPECT_EQ(record.headers["host"].AsString(),
              "127.0.0.1:" + std::to_string(peer_.port()));
  }
}

// Only what the protocol needs goes to a third-party server.
TEST_F(MCPTransportTest, RequestsCarryNoInstallationHeaders) {
  Open("/ok/sse");
  ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
  Send(Initialize());
  ASSERT_TRUE(WaitFor([&] { return Posts("/ok/messages").size() == 1; }));
  const std::set<std::string> allowed = {
      "host",       "accept",     "content-type",    "content-length",
      "connection", "user-agent", "accept-encoding", "cache-control"};
  int seen = 0;
  for (const PeerRecord& record : Records()) {
    SCOPED_TRACE(record.method + " " + record.path);
    ++seen;
    for (const auto& [name, value] : record.headers)
      EXPECT_TRUE(allowed.count(name)) << name << ": " << value.AsString();
    if (record.method == "POST") {
      EXPECT_EQ(record.headers["content-type"].AsString(), "application/json");
      EXPECT_EQ(record.body["method"].AsString(), "initialize");
    } else {
      EXPECT_EQ(record.headers["accept"].AsString(), "text/event-stream");
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(MCPTransportTest, EventsOfOtherNamesAreIgnored) {
  Open("/odd_names/sse");
  ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
  // The odd events went first on the same stream, whose events the
  // transport handles in order on the main looper: whatever they caused
  // reached the delegate before the connect, and nothing follows them.
  std::vector<std::string> written;
  for (const SentEvent& event : Sent()) {
    if (event.scenario == "odd_names" && event.sent)
      written.push_back(event.event);
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{"Endpoint", "messages", "endpoint"}));
  const std::string endpoint =
      OnMainLooper([&] { return MCPInternalsTestPeer::endpoint(*transport_); });
  EXPECT_EQ(endpoint.rfind(Url("/odd_names/messages"), 0), 0u) << endpoint;
  std::lock_guard lock(delegate_->mutex);
  EXPECT_TRUE(delegate_->messages.empty());
  EXPECT_TRUE(delegate_->closes.empty());
}

TEST_F(MCPTransportTest, SendBeforeTheEndpointOrAfterCloseDoesNotPost) {
  Open("/no_endpoint/sse");
  // The stream is open at the peer, which names no endpoint on it.
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<PeerRecord> records = Records();
    return std::any_of(records.begin(), records.end(), [](const auto& r) {
      return r.path == "/no_endpoint/sse";
    });
  }));
  std::vector<ClosedCall> within;
  size_t posts_after_close = 1;
  ASSERT_TRUE(RunOnMainLooper([&] {
    transport_->Send(Initialize());
    within = delegate_->Closes();  // reported before Send returned
    transport_->Close();
    transport_->Send(Initialize());
    // A post is entered in the table before Send returns.
    posts_after_close = MCPInternalsTestPeer::posts_in_flight(*transport_);
  }));
  ASSERT_EQ(within.size(), 1u);
  EXPECT_EQ(within[0].code, -10);
  EXPECT_EQ(within[0].reason, "not connected");
  EXPECT_EQ(posts_after_close, 0u);
  // Close let go of the delegate before it returned: nothing reaches it
  // from then on, so there is no later report to wait for.
  EXPECT_EQ(delegate_->Closes().size(), 1u);
  EXPECT_TRUE(Posts("/").empty());
}

// Each way the connection fails reaches the delegate as one close.
TEST_F(MCPTransportTest, FailuresTable) {
  struct Case {
    const char* scenario;
    bool send;  // post a message once connected
    int64_t code;
    const char* reason;
  };
  const Case cases[] = {
      {"close_200", false, 0, "sse disconnected"},
      {"close_404", false, 404, "sse disconnected"},
      {"non_json", true, -50, "parse json failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Open(std::string("/") + c.scenario + "/sse");
    if (c.send) {
      ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
      Send(Initialize());
    }
    ASSERT_TRUE(WaitFor([&] { return delegate_->Closes().size() == 1; }));
    // Posts leave the table once they have completed; what their
    // completions report follows on the main looper. Then the stream is
    // all that is left, and it stays quiet.
    ASSERT_TRUE(WaitFor([&] {
      return MCPInternalsTestPeer::posts_in_flight(*transport_) == 0;
    }));
    ASSERT_TRUE(RunOnMainLooper([] {}));
    ASSERT_EQ(delegate_->Closes().size(), 1u);
    EXPECT_EQ(delegate_->Closes()[0].code, c.code);
    EXPECT_EQ(delegate_->Closes()[0].reason, c.reason);
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
}

// A refused post fails the request it carried, with the status and the
// first line of the refusal, and closes nothing; a refused notification
// reports nothing at all.
TEST_F(MCPTransportTest, RefusedPostsFailTheirRequest) {
  struct Case {
    const char* stream;
    int64_t code;
    const char* message;
  };
  const Case cases[] = {
      {"/post_500/sse", 500, "broken"},
      {"/ok/sse?refuse_over=10", 400, "request entity too large"},
      {"/ok/sse?refuse_over=10&refuse_status=413&refuse_text=%0D%0Atoo+big",
       413, kMcpPostFailed},
      // A post's reply is never read in full, so it may not be large either;
      // what was cut off is no text to report.
      {"/big_post_reply/sse", base::net::kHttpBadResponse, kMcpPostFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    Open(c.stream);
    ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
    JSONRPCMessage notification;
    notification.method = "notifications/initialized";
    Send(notification);
    Send(Initialize());
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(delegate_->mutex);
      return !delegate_->messages.empty();
    }));
    ASSERT_TRUE(WaitFor([&] {
      return MCPInternalsTestPeer::posts_in_flight(*transport_) == 0;
    }));
    ASSERT_TRUE(RunOnMainLooper([] {}));
    {
      std::lock_guard lock(delegate_->mutex);
      ASSERT_EQ(delegate_->messages.size(), 1u);
      const JSONRPCMessage& failed = delegate_->messages[0];
      EXPECT_EQ(failed.IdAsInt64(), 0);
      ASSERT_TRUE(failed.error);
      EXPECT_EQ(failed.error->code, c.code);
      EXPECT_EQ(failed.error->message, c.message);
      EXPECT_TRUE(delegate_->closes.empty());
    }
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
}

// An answer to the server's request carries the server's number: its
// refusal fails no call of the client's of the same number.
TEST_F(MCPTransportTest, RefusedAnswerFailsNoCall) {
  Open("/post_500/sse");
  ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
  JSONRPCMessage answer;
  answer.id = JSONRPCMessage::Id(std::in_place_index<0>, int64_t{0});
  answer.result = base::json::JsonValue(base::json::kJsonObject);
  Send(answer);
  ASSERT_TRUE(WaitFor([&] { return Posts("/post_500/").size() == 1; }));
  ASSERT_TRUE(WaitFor(
      [&] { return MCPInternalsTestPeer::posts_in_flight(*transport_) == 0; }));
  ASSERT_TRUE(RunOnMainLooper([] {}));
  std::lock_guard lock(delegate_->mutex);
  EXPECT_TRUE(delegate_->messages.empty());
  EXPECT_TRUE(delegate_->closes.empty());
}

// A post answered 202 reports nothing; its answer comes on the stream.
TEST_F(MCPTransportTest, RepliesArriveOnTheStream) {
  Open("/ok/sse");
  ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
  Send(Initialize());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->messages.size() == 1;
  }));
  std::lock_guard lock(delegate_->mutex);
  EXPECT_EQ(delegate_->messages[0].IdAsInt64(), 0);
  ASSERT_TRUE(delegate_->messages[0].result);
  EXPECT_EQ((*delegate_->messages[0].result)["serverInfo"]["name"].AsString(),
            "alpha");
  EXPECT_TRUE(delegate_->closes.empty());
}

// Releasing a transport with posts in flight, from the main looper while
// their completions run on the IO looper, is clean.
TEST_F(MCPTransportTest, ReleasedWithPostsInFlight) {
  const size_t before = OpenDescriptors();
  for (int round = 0; round < 5; ++round) {
    Open("/silent/sse");
    ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
    ASSERT_TRUE(RunOnMainLooper([&] {
      for (int i = 0; i < 8; ++i)
        transport_->Send(Initialize());
      Release();
    }));
  }
  // The IO looper lets go of each post's and stream's socket once it is
  // done with the request: every one closed means no completion is left
  // to run against what was released.
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " descriptors open, " << before << " before";
  ASSERT_TRUE(RunOnMainLooper([] {}));
}

// Against a server that holds every post a while before it answers it (the
// peer's hold_ms= option).
using MCPTransportBurstTest = MCPTransportTest;

JSONRPCMessage Probe(int64_t id) {
  JSONRPCMessage message;
  message.id = JSONRPCMessage::Id(std::in_place_index<0>, id);
  message.method = "probe";
  return message;
}

// A burst of sends beyond the posts that may be open at once: the rest wait
// and go in order as posts complete, each answered; a backlog beyond what
// may wait ends the session. Either way only a few sockets are open.
TEST_F(MCPTransportBurstTest, SendsBeyondTheOpenPostsWaitInOrder) {
  struct Case {
    const char* name;
    int64_t sends;
    int hold_ms;
    bool refused;
  };
  const int64_t too_many =
      static_cast<int64_t>(kMcpPostsInFlight + kMcpPostsWaiting) + 1;
  const Case cases[] = {
      {"within", 64, 30, false},
      // Held long enough that nothing completes while the burst is sent.
      {"beyond", too_many, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    Open("/" + name + "/sse?hold_ms=" + std::to_string(c.hold_ms));
    ASSERT_TRUE(WaitFor([&] { return delegate_->Connects() == 1; }));
    const size_t before = OpenDescriptors();
    size_t most = before;
    const auto count = [&] { most = std::max(most, OpenDescriptors()); };
    ASSERT_TRUE(RunOnMainLooper([&] {
      for (int64_t id = 0; id < c.sends; ++id)
        transport_->Send(Probe(id));
    }));
    count();
    const std::string post_path = "/" + name + "/messages";
    if (c.refused) {
      // Reported within the send that found the backlog full.
      const std::vector<ClosedCall> closes = delegate_->Closes();
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].code, kMcpCloseNotConnected);
      EXPECT_EQ(closes[0].reason, kMcpTooManyWaiting);
      // Only the posts already open reach the server; the rest are dropped.
      ASSERT_TRUE(WaitFor([&] {
        count();
        return Posts(post_path).size() == kMcpPostsInFlight;
      }));
      EXPECT_LE(MCPInternalsTestPeer::posts_in_flight(*transport_),
                kMcpPostsInFlight);
    } else {
      ASSERT_TRUE(WaitFor(
          [&] {
            count();
            std::lock_guard lock(delegate_->mutex);
            return delegate_->messages.size() == static_cast<size_t>(c.sends);
          },
          30000));
      std::set<int64_t> answered;
      {
        std::lock_guard lock(delegate_->mutex);
        for (const JSONRPCMessage& message : delegate_->messages) {
          EXPECT_FALSE(message.names_method);
          answered.insert(message.IdAsInt64().value_or(-1));
        }
      }
      EXPECT_EQ(answered.size(), static_cast<size_t>(c.sends));
      EXPECT_EQ(*answered.begin(), 0);
      EXPECT_EQ(*answered.rbegin(), c.sends - 1);
      EXPECT_TRUE(delegate_->Closes().empty());
    }
    // In order: a message starts only once all but the last few before it
    // have completed, so none arrives more than that many places away from
    // its own.
    const std::vector<PeerRecord> posts = Posts(post_path);
    for (size_t place = 0; place < posts.size(); ++place) {
      const int64_t id = posts[place].body["id"].AsInteger();
      SCOPED_TRACE(id);
      EXPECT_LT(std::abs(id - static_cast<int64_t>(place)),
                static_cast<int64_t>(kMcpPostsInFlight));
    }
    base::json::JsonValue stats;
    const std::string body = Fetch("/stats");
    ASSERT_EQ(stats.ParseFromJson(body, body.size()), 0) << body;
    EXPECT_LE(stats["max_concurrent_posts"].AsInteger(),
              static_cast<int64_t>(kMcpPostsInFlight));
    // The open posts and a few the looper has yet to let go.
    EXPECT_LE(most, before + kMcpPostsInFlight + 8);
    ASSERT_TRUE(RunOnMainLooper([this] { Release(); }));
  }
}

}  // namespace
}  // namespace kevda::mcp::test
