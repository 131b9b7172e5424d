// What the HTTP client's tests share: the fixture with its test peer and
// one client looper, and small helpers. The cases live by family in
// http_client_test.cc (answers, failures, streaming and cancellation),
// http_client_redirect_test.cc, http_client_pool_test.cc (the pool, HTTP/3
// through it, requests on the client's looper) and
// http_client_https_test.cc (HTTPS and the request line).
#pragma once

#include "base/net/http_client.h"

#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/busy_consumer_for_test.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/dns/dns_test_util.h"
#include "base/net/dns/inet_address_cache.h"
#include "base/net/dns/stalling_getaddrinfo_for_test.h"
#include "base/net/dns/system_dns_resolver.h"
#include "base/net/http_connection_pool.h"
#include "base/net/http_connection_strategy.h"
#include "base/net/net_connection.h"
#include "base/net/query_escape_for_test.h"
#include "base/net/recording_server_for_test.h"
#include "base/net/resolver.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "util/file/temp_dir_for_test.h"
#include "util/url/url_util.h"

namespace base::net {
namespace http_client_test {

using test::Escaped;
using test::RecordingDelegate;
using test::RecordingServer;
using test::TestPeer;
using threading::Looper;
using threading::LooperThread;
using Outcome = RecordingDelegate::Result;

// Runs `command` and returns what it printed; `ok` tells whether it exited
// with 0.
inline std::string Capture(const std::string& command, bool* ok) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *ok = false;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  *ok = pclose(pipe) == 0;
  return out;
}

inline std::string ReadFile(const std::string& path) {
  // In blocks, not a character at a time.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = TestPeer::SharedOrOwn("http").release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(peer_->port(), 0) << "test peer did not start";
  }

  static std::unique_ptr<HttpRequest> Request(
      const std::string& path,
      HttpMethod method = HttpMethod::kGet,
      bool keep_alive = true) {
    auto request = CreateHttpRequest(peer_->Url(path), method, keep_alive);
    if (request)
      request->SetHttpsOnly(false);
    return request;
  }

  // Runs one request on a client of its own and waits for its end.
  Outcome Fetch(std::unique_ptr<HttpRequest> request,
                RecordingDelegate* delegate = nullptr,
                std::shared_ptr<HostResolver> resolver = nullptr) {
    RecordingDelegate own;
    if (!delegate)
      delegate = &own;
    auto client = CreateHttpClientWithHostResolver(looper_, delegate,
                                                   std::move(resolver));
    EXPECT_TRUE(client->Execute(std::move(request)));
    EXPECT_TRUE(delegate->WaitForCompletions());
    return delegate->TakeResult();
  }

  Outcome Get(const std::string& path) { return Fetch(Request(path)); }

  int ConnectionsSoFar() { return std::stoi(Get("/connections").body); }

  std::shared_ptr<Looper> looper_ = LooperThread::Create("http-test");
  inline static TestPeer* peer_ = nullptr;
};

// A TCP listener on 127.0.0.1 that accepts connections, counts them and
// never says a word (a TLS handshake to it never ends).
class SilentListener {
 public:
  ~SilentListener() {
    listener_.Stop();
    for (int fd : accepted_)
      close(fd);
  }
  int port() const { return listener_.port(); }
  size_t accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<int> accepted_;
  test::LoopbackListener listener_{[this](int client) {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_.push_back(client);
  }};
};

}  // namespace http_client_test
}  // namespace base::net
