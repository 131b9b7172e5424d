/*
 * Tests the MCP service and its hosts against the fixture's local peer, where the path and query
 * of a URL choose how the server behaves. The service lives on the main looper, so each test
 * enters it through RunOnMainLooper and waits on its own thread for the answer. Await joins the
 * two and checks that an operation answers exactly once. Most tests list first, because a call
 * finds its tool only in the cache that a listing fills.
 */
#include "kevda/services/mcp/mcp_service_impl.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/service.h"
#include "kevda/services/mcp/mcp_peer_for_test.h"
#include "kevda/services/mcp/mcp_test_fixture_for_test.h"

namespace kevda::mcp::test {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;

using base::json::JsonValue;

// What one operation's callback received, and how often it ran.
struct Answer {
  int calls = 0;
  int64_t code = 0;
  std::string text;
};

class MCPServiceTest : public MCPTest {
 protected:
  void SetUp() override {
    MCPTest::SetUp();
    ASSERT_TRUE(RunOnMainLooper([&] {
      service_ = std::make_shared<MCPServiceImpl>();
      // Set before any operation, as each host takes a copy when it is made. One second keeps the
      // time-out cases short, yet leaves room for the delayed replies below.
      MCPInternalsTestPeer::SetTimeouts(*service_, {1000, 1000});
    }));
  }
  void Release() override { service_.reset(); }

  void SetUrls(const std::set<std::string>& urls) {
    ASSERT_TRUE(RunOnMainLooper([&] { service_->SetServerUrls(urls); }));
  }
  // Runs one operation on the main looper and waits for its answer.
  Answer Await(const std::function<
               void(std::function<void(int64_t, const std::string&)>)>& run) {
    // Shared with the callback rather than captured by reference: if the wait below gives up, a
    // late answer still has somewhere to go after this frame is gone.
    auto answer = std::make_shared<Answer>();
    auto mutex = std::make_shared<std::mutex>();
    EXPECT_TRUE(RunOnMainLooper([&] {
      run([answer, mutex](int64_t code, const std::string& text) {
        std::lock_guard lock(*mutex);
        ++answer->calls;
        answer->code = code;
        answer->text = text;
      });
    }));
    // The callback writes on the main looper while this thread polls, hence the lock around each
    // look.
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(*mutex);
      return answer->calls > 0;
    }));
    // A second answer would be posted by what gave the first: the main
    // looper's queue holds it by now.
    EXPECT_TRUE(RunOnMainLooper([] {}));
    std::lock_guard lock(*mutex);
    EXPECT_EQ(answer->calls, 1);
    return *answer;
  }
  Answer Prompt() {
    return Await([&](auto callback) {
      service_->GenerateToolsPrompt(std::move(callback));
    });
  }
  Answer Call(const std::string& answer) {
    return Await([&](auto callback) {
      service_->CallToolFromAnswer(answer, std::move(callback));
    });
  }
  // A tool request in the form a model's answer carries it. The arguments go in as raw text, so a
  // case can pass something other than an object.
  static std::string Usage(const std::string& server,
                           const std::string& tool,
                           const std::string& arguments = "{\"a\": 1}") {
    return "<mcp_tool>\n<server_name>" + server + "</server_name>\n" +
           "<tool_name>" + tool + "</tool_name>\n<arguments>\n" + arguments +
           "\n</arguments>\n</mcp_tool>";
  }
  // Zero when the server is not in the cache; the listing host stores no server without tools, so
  // zero has no second meaning.
  size_t CachedTools(const std::string& server) {
    return OnMainLooper([&] {
      auto found = service_->tool_cache().find(server);
      return found == service_->tool_cache().end() ? size_t{0}
                                                   : found->second.size();
    });
  }

  std::shared_ptr<MCPServiceImpl> service_;
};

// Looks the service up through the runtime, not through the fixture's own instance, so it covers
// the registration and the number.
TEST_F(MCPServiceTest, IsCoreServiceFifteen) {
  std::shared_ptr<Service> service;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { service = QueryService(kCoreServiceCategory, 15); }));
  EXPECT_TRUE(std::dynamic_pointer_cast<MCPServiceImpl>(service));
  // The reference is dropped on the looper too, so that if it is the last one the service is
  // destroyed there.
  ASSERT_TRUE(RunOnMainLooper([&] { service.reset(); }));
}

TEST_F(MCPServiceTest, OnlyHttpUrlsAreKept) {
  SetUrls({"http://127.0.0.1:1/sse", "https://example.test/a/sse",
           "ftp://127.0.0.1/sse", "127.0.0.1:1/sse", "/sse", "http://",
           "http:///sse", "file:///etc/passwd", "mailto:a@b", ""});
  ASSERT_TRUE(RunOnMainLooper([&] {
    EXPECT_EQ(service_->server_urls(),
              (std::set<std::string>{"http://127.0.0.1:1/sse",
                                     "https://example.test/a/sse"}));
  }));
  EXPECT_NE(log_.Text().find("server url left out"), std::string::npos);
}

TEST_F(MCPServiceTest, WithoutUrlsAnswersAtOnce) {
  std::vector<std::pair<int64_t, std::string>> answers;
  ASSERT_TRUE(RunOnMainLooper([&] {
    // The captures by reference hold only because the answer comes before the call returns.
    service_->GenerateToolsPrompt([&](int64_t code, const std::string& text) {
      answers.push_back({code, text});
    });
    // Before it returned.
    EXPECT_EQ(answers.size(), 1u);
  }));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, -20);
  EXPECT_EQ(answers[0].second, "");
  // Nothing was listed, so no tool can be called.
  const Answer call = Call(Usage("alpha", "echo"));
  EXPECT_EQ(call.code, -20);
  EXPECT_EQ(call.text, "");
}

// The prompt against a golden text; the tool without a description is left
// out of it.
TEST_F(MCPServiceTest, PromptMatchesTheGoldenText) {
  SetUrls({Url("/ok/sse?name=alpha")});
  const Answer prompt = Prompt();
  EXPECT_EQ(prompt.code, 0);
  std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                       "/kevda/services/mcp/testdata/tools_prompt.golden",
                   std::ios::binary);
  // A missing golden file must stop the test here instead of being compared as an empty text.
  ASSERT_TRUE(in);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(prompt.text, golden.str());
}

TEST_F(MCPServiceTest, FailedListingEmptiesTheCache) {
  SetUrls({Url("/ok/sse")});
  // The cache must hold something first, or the checks for an empty one would prove nothing.
  ASSERT_EQ(Prompt().code, 0);
  ASSERT_GT(CachedTools("alpha"), 0u);
  // Four different ways to fail, so that no server is left to supply a tool and the listing ends
  // with -30.
  SetUrls({Url("/close_404/sse"), Url("/init_error/sse"),
           Url("/list_error/sse"), Url("/no_endpoint/sse")});
  const Answer prompt = Prompt();
  EXPECT_EQ(prompt.code, -30);
  EXPECT_EQ(prompt.text, "");
  EXPECT_EQ(CachedTools("alpha"), 0u);
  EXPECT_EQ(Call(Usage("alpha", "echo")).code, -20);
}

// One failing server does not spoil the others.
TEST_F(MCPServiceTest, ListingSucceedsWhenOneServerAnswers) {
  // Only the middle server answers. The two failures are crossed off, and beta's tools alone make
  // the result 0.
  SetUrls(
      {Url("/close_404/sse"), Url("/ok/sse?name=beta"), Url("/post_500/sse")});
  const Answer prompt = Prompt();
  EXPECT_EQ(prompt.code, 0);
  EXPECT_NE(prompt.text.find("\n\n##beta\n\n### Available Tools\n"),
            std::string::npos);
  EXPECT_GT(CachedTools("beta"), 0u);
}

// Two servers of one name: the reply that comes later wins.
TEST_F(MCPServiceTest, LaterServerOfTheSameNameWins) {
  struct Case {
    int first_delay_ms;
    int second_delay_ms;
    const char* winner_tool;
  };
  // With {0, 400} the second server's list arrives about 400 ms after the first and replaces it
  // under "alpha"; {400, 0} turns the order round. Both delays stay under the one-second request
  // time-out, so neither server drops out.
  const Case cases[] = {{0, 400, "second_only"}, {400, 0, "echo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.winner_tool);
    SetUrls({Url("/ok/sse?name=alpha&tools=first&list_delay_ms=" +
                 std::to_string(c.first_delay_ms)),
             Url("/ok/sse?name=alpha&tools=second&list_delay_ms=" +
                 std::to_string(c.second_delay_ms))});
    ASSERT_EQ(Prompt().code, 0);
    std::string first_name;
    ASSERT_TRUE(RunOnMainLooper([&] {
      const auto& tools = service_->tool_cache().at("alpha");
      first_name = tools.empty() ? "" : tools[0].name;
    }));
    EXPECT_EQ(first_name, c.winner_tool);
  }
}

// What a call gives back, by the model's answer and the tool's reply.
TEST_F(MCPServiceTest, CallToolFromAnswerTable) {
  SetUrls({Url("/ok/sse?name=alpha")});
  // Fills the cache for the whole table: the cases only call, and none of them changes it.
  ASSERT_EQ(Prompt().code, 0);
  struct Case {
    const char* name;
    std::string answer;
    int64_t code;
    std::string text;  // "*": the echoed arguments, checked below
  };
  // The codes show how far a case got: -30, no call could be read; -20, the tool or server is not
  // in the cache; -60, the tool gave no usable content; -40, no reply in time. -32001 is the
  // server's own error code, passed through unchanged.
  const Case cases[] = {
      {"usage form", Usage("alpha", "echo"), 0, "*"},
      {"object after the names",
       "<mcp_tool>\n<server_name>alpha</server_name>\n<tool_name>echo"
       "</tool_name>\n{\"a\": 1}\n</mcp_tool>",
       0, "*"},
      {"no description, still callable", Usage("alpha", "quiet"), 0, "*"},
      {"no tool request", "Just an answer.", -30, "not found tool"},
      {"arguments not an object", Usage("alpha", "echo", "[1]"), -30,
       "not found tool"},
      {"unknown tool", Usage("alpha", "nope"), -20, ""},
      {"unknown server", Usage("gamma", "echo"), -20, ""},
      {"tool error with text", Usage("alpha", "fail_text"), -60, ""},
      {"tool error without content", Usage("alpha", "fail_no_content"), -60,
       ""},
      {"no content", Usage("alpha", "no_content"), -60, ""},
      {"error reply", Usage("alpha", "error_reply"), -32001, ""},
      {"time-out", Usage("alpha", "slow"), -40, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Call(c.answer);
    EXPECT_EQ(answer.code, c.code);
    if (c.text != "*") {
      EXPECT_EQ(answer.text, c.text);
      continue;
    }
    // The model's members, and "caller" and "user" always added.
    EXPECT_EQ(answer.text,
              R"({"a": 1, "caller": "tavelin", "user": "tavelin"})");
  }
  // The service removes a host just after running its callback. Await's extra round through the
  // looper lets that removal finish before this count is read.
  ASSERT_TRUE(
      RunOnMainLooper([&] { EXPECT_EQ(service_->in_flight_count(), 0u); }));
}

// What a host reports by itself: a second start, and a call whose server
// cannot be reached or fails its handshake.
TEST_F(MCPServiceTest, HostOutcomesTable) {
  struct Case {
    const char* path;
    bool start_twice;
    int64_t code;
  };
  // The silent server keeps the first start waiting, so -70 can only come from the second. The
  // others show codes passed on as they came: the stream's HTTP status, the server's handshake
  // error and the status of a refused post.
  const Case cases[] = {
      {"/silent/sse", true, -70},
      {"/close_404/sse", false, 404},
      {"/init_error/sse", false, -32602},
      {"/post_500/sse", false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Held outside the lambda because the clients have only a weak pointer to the host: were it
    // dropped when the lambda returns, no answer would come.
    std::shared_ptr<MCPCallToolHost> host;
    const Answer answer = Await([&](auto callback) {
      host = std::make_shared<MCPCallToolHost>(Url(c.path),
                                               MCPTimeouts{1000, 1000});
      Callee callee;
      callee.tool_name = "echo";
      // In the double start the first callback discards its outcome, so that Await counts the
      // second start's answer alone.
      host->Start(callee, c.start_twice ? [](int64_t, const std::string&) {}
                                        : callback);
      if (c.start_twice)
        host->Start(callee, callback);
    });
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.text, "");
    // The host's destructor closes its client, which belongs on the main looper.
    ASSERT_TRUE(RunOnMainLooper([&] { host.reset(); }));
  }
  // A listing host started twice says so, and only the second time.
  std::vector<int64_t> codes;
  // With no URLs the first start opens no client, so nothing ever triggers its callback, and the
  // one code collected is the second start's.
  ASSERT_TRUE(RunOnMainLooper([&] {
    auto host = std::make_shared<MCPListToolsHost>(std::set<std::string>{},
                                                   MCPTimeouts{});
    host->Start([&](int64_t code, const ToolMap&) { codes.push_back(code); });
    host->Start([&](int64_t code, const ToolMap&) { codes.push_back(code); });
  }));
  EXPECT_EQ(codes, (std::vector<int64_t>{-70}));
}

// The service's end ends its requests: no callback, no connection left
// over (the leak check sees the rest).
TEST_F(MCPServiceTest, ReleasedWhileAListingRuns) {
  // One server never answers and the other answers late, so the listing is sure to be running when
  // the service goes.
  SetUrls({Url("/silent/sse"), Url("/ok/sse?list_delay_ms=300")});
  // Shared and atomic, since a callback that wrongly ran would do so on the looper, perhaps after
  // the test body had ended.
  auto calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(RunOnMainLooper([&] {
    service_->GenerateToolsPrompt(
        [calls](int64_t, const std::string&) { ++*calls; });
    EXPECT_EQ(service_->in_flight_count(), 1u);
  }));
  // In MCP the client posts initialize, the initialized notification and then tools/list, so the
  // third post shows that the listing request is out and its delayed reply still to come.
  ASSERT_TRUE(WaitFor([&] { return Posts("/ok/messages").size() == 3; }));
  // Destroys the table of hosts with the service, and each host closes its clients, so the
  // completion has nothing left to report to.
  ASSERT_TRUE(RunOnMainLooper([&] { service_.reset(); }));
  // The delayed listing reply leaves the peer after the end; then every
  // time-out the service had set falls due (the silent server's).
  ASSERT_TRUE(WaitForListingSent("ok"));
  // Longer than the one-second time-outs set in SetUp, so any timer left running would have fired
  // by the check below.
  PassTime(1500);
  EXPECT_EQ(calls->load(), 0);
}

}  // namespace
}  // namespace kevda::mcp::test
