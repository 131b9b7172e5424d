#include "kevda/cgi/cgi_signal_request_base.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/cgi/http_request.h"

namespace kevda::cgi {
namespace {

// Requests are made, filled, sent and answered on the main looper, which runs
// on a thread of its own as in production: each case builds its base there
// and reads the peer and the log once the answer came.
class RequestBaseTest : public test::ApiClientTest {
 protected:
  RequestBaseTest() : ApiClientTest() {}

  void TearDown() override {
    // A base is let go where it was used.
    OnMain([&] { bases_.clear(); });
    ApiClientTest::TearDown();
  }
  // Sends one request through a fresh base and waits for its reply.
  void SendAndWait(const std::shared_ptr<CGISignalRequestBase>& base) {
    bool sent = false;
    // Set on the main looper, read there by RunUntil.
    bool answered = false;
    OnMain([&] {
      sent = base->Request([&](const Response&) {
        answered = true;
        return int64_t{0};
      });
    });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(RunUntil([&] { return answered; }));
  }
  // A base made on the main looper; `fill` runs there on it.
  std::shared_ptr<CGISignalRequestBase> MakeBase(
      Method method,
      const std::function<void(CGISignalRequestBase&)>& fill = {}) {
    peer_.Script(R"({"/api/b": {"body": {"code": 0}}})");
    std::shared_ptr<CGISignalRequestBase> base;
    OnMain([&] {
      base = std::make_shared<CGISignalRequestBase>();
      base->SetUrl(peer_.HttpsUrl("a.test", "/api/b"));
      base->SetMethod(method);
      if (fill)
        fill(*base);
    });
    bases_.push_back(base);
    return base;
  }
  std::vector<std::pair<std::string, std::string>> LastHeaders() {
    std::vector<std::pair<std::string, std::string>> headers;
    auto requests = peer_.Requests();
    if (requests.empty())
      return headers;
    const auto& list = requests.back()["headers"];
    for (size_t i = 0; i < list.Size(); ++i)
      headers.emplace_back(list[i][0].AsString(), list[i][1].AsString());
    return headers;
  }

  std::vector<std::shared_ptr<CGISignalRequestBase>> bases_;
};

TEST_F(RequestBaseTest, ParametersWithAnEmptyKeyOrValueAreLoggedAndSkipped) {
  auto base = MakeBase(Method::kPost, [](CGISignalRequestBase& base) {
    base.AddParams("a", "1");
    base.AddParams("a", "2");
    base.AddParams("k", "");
    base.AddParams("", "v");
    base.AddParams(nullptr, nullptr);
  });
  SendAndWait(base);
  EXPECT_EQ(peer_.Requests().back()["body"].AsString(), "{\n  \"a\": \"2\"\n}");
  EXPECT_EQ(log_.Count("value is empty, please check! key =k"), 1u);
  EXPECT_EQ(log_.Count("key is empty, please check! value =v"), 1u);
  EXPECT_EQ(log_.Count("key and value all empty!"), 1u);
}

TEST_F(RequestBaseTest, GetSendsNoBodyWhateverWasSet) {
  auto base = MakeBase(Method::kGet, [](CGISignalRequestBase& base) {
    base.SetBody("text");
    base.AddParams("a", "1");
  });
  SendAndWait(base);
  EXPECT_EQ(peer_.Requests().back()["body"].AsString(), "");
  // A body set while the method was still GET is not kept either.
  auto late = MakeBase(Method::kGet, [](CGISignalRequestBase& late) {
    late.SetBody("early");
    late.SetMethod(Method::kPost);
  });
  SendAndWait(late);
  EXPECT_EQ(peer_.Requests().back()["body"].AsString(), "");
}

TEST_F(RequestBaseTest, ContentTypeReplacesTheStoredOneOnlyWhenSpelledExactly) {
  auto base = MakeBase(Method::kPost, [](CGISignalRequestBase& base) {
    base.AddHeader("Content-Type", "text/plain");
    base.AddHeader("content-type", "x/y");
    base.SetBody("b");
  });
  SendAndWait(base);
  int content_types = 0;
  for (const auto& [name, value] : LastHeaders()) {
    if (name == "Content-Type") {
      ++content_types;
      EXPECT_EQ(value, "text/plain");
    }
  }
  EXPECT_EQ(content_types, 1);
}

TEST_F(RequestBaseTest, BadConnectionHintIsReported) {
  MakeBase(Method::kGet, [](CGISignalRequestBase& base) {
    base.OnBadConnectionHint("h.test", "192.0.2.1", -1, 3);
  });
  auto reports = EventsOf("kevda_event_cgi_bad_connection");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params["MV501"], "-1");
  EXPECT_EQ(reports[0].params["MV502"], "3");
  EXPECT_EQ(reports[0].params["MV503"], "h.test");
  EXPECT_EQ(reports[0].params["MV504"], "192.0.2.1");
  EXPECT_EQ(reports[0].params["MV505"], peer_.HttpsUrl("a.test", "/api/b"));
}

TEST_F(RequestBaseTest, BodiesLongerThanTheLimitAreAnnouncedAndCut) {
  // The logger bounds every line by its own buffer as well; what is checked
  // here is this object's part: the announcement and the body's start.
  const std::string prefix = "PrintRequestBody: c_nonce = , ";
  for (size_t size : {1024u, 1025u}) {
    SCOPED_TRACE(size);
    const std::string body(size, size == 1024 ? 'q' : 'r');
    MakeBase(Method::kPost, [&](CGISignalRequestBase& base) {
      base.PrintRequestBody(body.data(), static_cast<uint32_t>(size));
    });
    EXPECT_EQ(log_.Count("log length > kMaxLogContent,  size = " +
                         std::to_string(size) + ", kMaxLogContent = 1024"),
              size == 1024 ? 0u : 1u);
    EXPECT_EQ(log_.Count(prefix + body.substr(0, 512)), 1u);
  }
}

// Release builds log at level 6: request bodies (user text, verification
// codes) stay out of their logs.
class ReleaseLevelLogTest : public RequestBaseTest {
 protected:
  ReleaseLevelLogTest() { log_level_ = 6; }
};

TEST_F(ReleaseLevelLogTest, RequestBodiesAreNotLogged) {
  auto base = MakeBase(Method::kPost, [](CGISignalRequestBase& base) {
    base.AddParams("verify_code", "code-481516");
  });
  SendAndWait(base);
  EXPECT_NE(peer_.Requests().back()["body"].AsString().find("code-481516"),
            std::string::npos);
  EXPECT_EQ(log_.Count("code-481516"), 0u);
  EXPECT_EQ(log_.Count("send request, c_nonce"), 1u);
}

}  // namespace
}  // namespace kevda::cgi
