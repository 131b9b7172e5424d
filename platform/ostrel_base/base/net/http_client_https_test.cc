// The HTTP client over TLS (verification, close alerts, the connection
// strategy, Alt-Svc), and what goes on the request line.
#include "base/net/http_client_fixture_for_test.h"

namespace base::net {
namespace http_client_test {
namespace {

// ---- HTTPS
// ----------------------------------------------------------------------------

class HttpsClientTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    HttpClientTest::SetUpTestSuite();
    dir_ = new util::file::TempDirForTest();
    const std::string& d = dir_->path();
    if (!test::MakeTestCertificates(d, "trusted", "server.test") ||
        !test::MakeTestCertificates(d, "unknown", "server.test"))
      return;
    AddTrustedCaFile(d + "/trusted_ca.pem");
    trusted_ = TestPeer::SharedOrOwn(
                   "https-trusted", {"--cert", d + "/trusted_cert.pem", "--key",
                                     d + "/trusted_key.pem"})
                   .release();
    unknown_ = TestPeer::SharedOrOwn(
                   "https-unknown", {"--cert", d + "/unknown_cert.pem", "--key",
                                     d + "/unknown_key.pem"})
                   .release();
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete unknown_;
    delete dir_;
    HttpClientTest::TearDownTestSuite();
  }
  void SetUp() override {
    HttpClientTest::SetUp();
    ASSERT_TRUE(trusted_ && trusted_->port() > 0 && unknown_->port() > 0)
        << "test certificates or TLS peers missing";
  }

  Outcome FetchTls(const TestPeer& peer,
                   const std::string& host,
                   const std::string& path) {
    auto request =
        CreateHttpRequest(peer.Url(path, host, true), HttpMethod::kGet, true);
    return Fetch(std::move(request), nullptr,
                 std::make_shared<test::LoopbackResolver>());
  }

  static util::file::TempDirForTest* dir_;
  static TestPeer* trusted_;
  static TestPeer* unknown_;
};

util::file::TempDirForTest* HttpsClientTest::dir_ = nullptr;
TestPeer* HttpsClientTest::trusted_ = nullptr;
TestPeer* HttpsClientTest::unknown_ = nullptr;

// A body without a length ends with the connection; over TLS only the
// server's close_notify says it is whole.
TEST_F(HttpsClientTest, BodyWithoutLengthNeedsTheTlsCloseAlert) {
  Outcome whole = FetchTls(*trusted_, "server.test", "/eof-body");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "until the end");

  Outcome cut = FetchTls(*trusted_, "server.test", "/eof-body-truncated");
  EXPECT_EQ(cut.status, kHttpConnectionBroken);
  EXPECT_NE(cut.detail, 0);
}

TEST_F(HttpsClientTest, VerifiedServerAnswersLikeCurl) {
  Outcome outcome = FetchTls(*trusted_, "server.test", "/chunked");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, "hello world");
  EXPECT_GT(outcome.statistics.tls_cost_ms + outcome.statistics.connect_cost_ms,
            0u);
  bool curl_ok = false;
  const std::string port = std::to_string(trusted_->port());
  const std::string curl_body =
      Capture("curl -s --cacert " + dir_->path() +
                  "/trusted_ca.pem --resolve server.test:" + port +
                  ":127.0.0.1 https://server.test:" + port + "/chunked",
              &curl_ok);
  EXPECT_TRUE(curl_ok);
  EXPECT_EQ(curl_body, outcome.body);
}

TEST_F(HttpsClientTest, RefusesCertificatesThatDoNotVerify) {
  struct Case {
    const char* name;
    bool unknown_ca;
    const char* host;
    int32_t verify_code;
  } cases[] = {
      {"unknown CA", true, "server.test",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"wrong host", false, "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"IP not named", false, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome =
        FetchTls(c.unknown_ca ? *unknown_ : *trusted_, c.host, "/hello");
    EXPECT_EQ(outcome.status, kHttpNetworkError);
    EXPECT_EQ(outcome.connect_error, kConnectionSslVerifyFailed);
    EXPECT_EQ(outcome.detail, c.verify_code);
    EXPECT_EQ(outcome.header_calls, 0);
  }
}

// The connect time-out is the time to get a connection at all: a peer that
// accepts and never answers the handshake costs one attempt, not one per
// retry with the clock started again. (Among the TLS tests, whose trust store
// is loaded before any handshake starts.)
TEST_F(HttpsClientTest, ConnectTimeoutIsOneDeadlineForAllAttempts) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  auto request = CreateHttpRequest(
      "https://127.0.0.1:" + std::to_string(silent.port()) + "/",
      HttpMethod::kGet, true);
  request->SetConnectTimeout(300);
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(outcome.status, kHttpTimeout);
  EXPECT_EQ(outcome.connect_error, kConnectionTimeout);
  EXPECT_EQ(silent.accepted(), 1u);
}

// A request that gives up while its host name is being looked up withdraws
// the lookup, whether its connect or its total time-out ran out: requests
// after it are not held up behind lookups nobody waits for.
TEST_F(HttpsClientTest, RedirectToPlainHttpIsRefused) {
  const std::string target = peer_->Url("/hello");
  Outcome outcome =
      FetchTls(*trusted_, "server.test", "/redirect?to=" + target);
  EXPECT_EQ(outcome.status, kHttpBadResponse);
  EXPECT_EQ(outcome.detail, kDetailHttpsOnly);
}

struct StrategyRecorder : HttpConnectionStrategy {
  void AltService(const std::string& host,
                  const std::string& protocol,
                  int32_t port,
                  int64_t max_age) override {
    std::lock_guard<std::mutex> lock(mutex);
    alt.push_back(host + " " + protocol + " " + std::to_string(port) + " " +
                  std::to_string(max_age));
  }
  void OnRequestResult(const std::string& host,
                       bool used_quic,
                       int32_t status) override {
    // Recorded only once every task already queued on `delivery` has run:
    // a completion queued there before the result was told is heard first,
    // and finds the result missing.
    if (delivery)
      EXPECT_TRUE(threading::test::RunOnLooper(delivery, [] {}));
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(host + " " + (used_quic ? "quic " : "tcp ") +
                      std::to_string(status));
  }
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> lock(mutex);
    return results;
  }
  std::shared_ptr<threading::Looper> delivery;
  std::mutex mutex;
  std::vector<std::string> alt;
  std::vector<std::string> results;
};

TEST_F(HttpsClientTest, TellsTheStrategyWhatItLearns) {
  auto recorder = std::make_shared<StrategyRecorder>();
  HttpConnectionStrategy::GetInstance()->InitImpl(recorder);
  Outcome outcome = FetchTls(*trusted_, "server.test", "/alt-svc");
  HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
  EXPECT_EQ(outcome.status, 200);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  EXPECT_EQ(recorder->alt,
            (std::vector<std::string>{"server.test h3 4433 3600",
                                      "server.test h3-29 4433 86400"}));
  EXPECT_EQ(recorder->results,
            (std::vector<std::string>{"server.test tcp 200"}));
}

// The strategy has heard the result of a request by the time its delegate
// hears of the completion, however long the strategy takes it.
TEST_F(HttpsClientTest, StrategyHearsTheResultBeforeTheCompletion) {
  struct Delegate : RecordingDelegate {
    void OnComplete(HttpClient* client, HttpResponse* response) override {
      seen_at_completion = recorder->Results();
      RecordingDelegate::OnComplete(client, response);
    }
    std::shared_ptr<StrategyRecorder> recorder;
    std::vector<std::string> seen_at_completion;
  };
  auto recorder = std::make_shared<StrategyRecorder>();
  recorder->delivery = looper_;
  HttpConnectionStrategy::GetInstance()->InitImpl(recorder);
  // The last one ends with a redirect the delegate does not follow.
  const std::pair<const char*, const char*> cases[] = {
      {"/hello", "200"}, {"/status/503", "503"}, {"/redirect", "302"}};
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    Delegate delegate;
    delegate.recorder = recorder;
    delegate.set_follow_redirects(std::string(path) != "/redirect");
    auto request = CreateHttpRequest(trusted_->Url(path, "server.test", true),
                                     HttpMethod::kGet, true);
    Fetch(std::move(request), &delegate,
          std::make_shared<test::LoopbackResolver>());
    ASSERT_FALSE(delegate.seen_at_completion.empty());
    EXPECT_EQ(delegate.seen_at_completion.back(),
              "server.test tcp " + std::string(status));
  }
  HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
  EXPECT_EQ(recorder->Results().size(), 3u);
}

// Alt-Svc entries whose numbers are not decimal or do not fit are left out;
// the others still count.
TEST_F(HttpsClientTest, AltServiceNumbersAreReadStrictly) {
  struct Case {
    const char* value;
    std::vector<std::string> alt;
  } cases[] = {
      {"h3=\":4433\"; ma=60", {"server.test h3 4433 60"}},
      // 2^32 + 4433: a port that only wraps round to 4433.
      {"h3=\":4294971729\", h3-29=\":4433\"", {"server.test h3-29 4433 86400"}},
      {"h3=\":4433\"; ma=99999999999999999999", {}},
      {"h3=\":4433\"; ma=60x, h3-29=\":443\"", {"server.test h3-29 443 86400"}},
      {"h3=\":+4433\"", {}},
      {"h3=\":-1\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto recorder = std::make_shared<StrategyRecorder>();
    HttpConnectionStrategy::GetInstance()->InitImpl(recorder);
    Outcome outcome = FetchTls(*trusted_, "server.test",
                               "/alt-svc?value=" + Escaped(c.value));
    HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
    EXPECT_EQ(outcome.status, 200);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->alt, c.alt);
  }
}

// ---- What goes on the request line ------------------------------------------

// Each byte as a browser's URL reader leaves it, and as RFC 3986 lets it
// stand, in a path and in a query: what the peer receives.
TEST_F(HttpClientTest, RequestTargetsCarryOnlyCharactersTheGrammarAllows) {
  const struct {
    const char* written;  // after /target/
    const char* sent;
  } cases[] = {
      {"\"quoted\"", "%22quoted%22"},
      {"<a>", "%3Ca%3E"},
      {"back\\slash", "back%5Cslash"},
      {"`tick`", "%60tick%60"},
      {"{brace}", "%7Bbrace%7D"},
      {"caret^", "caret%5E"},
      {"pipe|", "pipe%7C"},
      {"[v]", "%5Bv%5D"},
      {"\xc3\xa9", "%C3%A9"},
      {"it's", "it's"},
      {"a!$&()*+,;=:@~-._b", "a!$&()*+,;=:@~-._b"},
      {"%20kept%2fas%zzwritten%", "%20kept%2fas%zzwritten%"},
      {"q?a='b'", "q?a=%27b%27"},
      {"q?\"<>`{}^|\\", "q?%22%3C%3E%60%7B%7D%5E%7C%5C"},
      {"q?a=%27already%27&s=/?:@!$", "q?a=%27already%27&s=/?:@!$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto request =
        CreateHttpRequest(peer_->Url(std::string("/target/") + c.written),
                          HttpMethod::kGet, true);
    ASSERT_TRUE(request);
    request->SetHttpsOnly(false);
    Outcome outcome = Fetch(std::move(request));
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, std::string("/target/") + c.sent);
  }

  // A redirect's Location goes by the same rule.
  Outcome redirected = Get("/redirect?to=" + Escaped("/target/\"r\"{x}?a='1'"));
  EXPECT_EQ(redirected.status, 200);
  EXPECT_EQ(redirected.body, "/target/%22r%22%7Bx%7D?a=%271%27");

  // What the query writer encoded goes out unchanged.
  const std::string added = util::url::AddQueryParamToUrl(
      peer_->Url("/target/p"), "k'\"", "Zo\xc3\xab & co/1?'<>");
  auto request = CreateHttpRequest(added, HttpMethod::kGet, true);
  ASSERT_TRUE(request);
  request->SetHttpsOnly(false);
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(peer_->Url(outcome.body), added);
}

// Numeric hosts are addresses: connected as such, never handed to a resolver
// as names.
TEST_F(HttpClientTest, NumericHostsConnectWithoutALookup) {
  for (const char* host : {"2130706433", "0x7f.1", "127.1", "0177.0.0.1",
                           "127.0.0.1.", "0x7F000001"}) {
    SCOPED_TRACE(host);
    auto scripted = std::make_shared<test::ScriptedResolver>();
    // Answers as the system resolver would, so that only the lookup tells.
    scripted->Script(host, test::Addresses({"127.0.0.1"}));
    std::string lower = host;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    scripted->Script(lower, test::Addresses({"127.0.0.1"}));
    auto request =
        CreateHttpRequest(peer_->Url("/hello", host), HttpMethod::kGet, false);
    ASSERT_TRUE(request);
    request->SetHttpsOnly(false);
    RecordingDelegate delegate;
    auto client = CreateHttpClient(looper_, &delegate, scripted);
    ASSERT_TRUE(client->Execute(std::move(request)));
    ASSERT_TRUE(delegate.WaitForCompletions());
    Outcome outcome = delegate.TakeResult();
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.url, peer_->Url("/hello"));
    EXPECT_EQ(scripted->lookups(), 0);
  }
  for (const char* host :
       {"256.256.256.256", "foo.09", "1.2.3.4.5", "0x1g.1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(
        CreateHttpRequest(peer_->Url("/hello", host), HttpMethod::kGet, false));
  }
}

}  // namespace
}  // namespace http_client_test
}  // namespace base::net
