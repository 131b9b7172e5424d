// Requests per second of the HTTP client on kept-alive connections to a small
// in-process HTTP/1.1 server on 127.0.0.1 (Beast, one thread per connection),
// so that the figures are the client's and not a slow peer's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/net/http_client.h"
#include "base/net/internal/http_client_bench.h"
#include "base/threading/looper.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class LocalServer {
 public:
  explicit LocalServer(size_t body_size) : body_(body_size, 'x') {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] { Accept(); }).detach();
  }

  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec)
        return;
      std::thread([this, socket] { Serve(*socket); }).detach();
    }
  }

  void Serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec)
        return;
      http::response<http::string_body> response(http::status::ok,
                                                 request.version());
      response.keep_alive(request.keep_alive());
      response.body() = body_;
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !request.keep_alive())
        return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  const std::string body_;
};

// The server of the small answers, shared by the client and its peer.
LocalServer& SmallServer() {
  static auto* server = new LocalServer(5);
  return *server;
}

class Counter : public base::net::HttpClient::Delegate {
 public:
  void OnComplete(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (response->GetStatusCode() != 200)
        ++failures_;
      ++done_;
    }
    // Outside the lock, so that the woken waiter does not block on it.
    cv_.notify_all();
  }
  void WaitFor(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return done_ >= count; });
  }
  int64_t failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t done_ = 0;
  int64_t failures_ = 0;
};

// Requests issued from the benchmark's thread, another thread than the
// client's looper: each request is handed to the looper and its answer back
// to the waiting thread, two thread wake-ups that a driver on the looper
// (below) and libcurl's caller-driven loop do not pay.
// state.range(0): requests in flight; state.range(1): response body bytes.
void BM_KeepAliveRequests(benchmark::State& state) {
  static LocalServer large(64 * 1024);
  LocalServer& server = state.range(1) > 5 ? large : SmallServer();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto looper = base::threading::LooperThread::Create("http-bench");
  Counter counter;
  auto client = base::net::CreateHttpClient(looper, &counter, nullptr);
  const int64_t in_flight = state.range(0);
  int64_t issued = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < in_flight; ++i) {
      auto request =
          base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, true);
      request->SetHttpsOnly(false);
      client->Execute(std::move(request));
    }
    issued += in_flight;
    counter.WaitFor(issued);
  }
  state.SetItemsProcessed(issued);
  state.SetBytesProcessed(issued * state.range(1));
  if (counter.failures())
    state.SkipWithError("requests failed");
}

// Requests driven from the client's looper, as libcurl's multi interface is
// driven from its caller's thread and as a client working on its looper
// issues them: each round starts `in_flight` requests and the last
// completion of a round starts the next, so no request crosses a thread on
// its way in or out. Each iteration is kRounds rounds; the benchmark's
// thread only starts the first and waits for the last.
class Rounds : public base::net::HttpClient::Delegate {
 public:
  static constexpr int64_t kRounds = 8;

  Rounds(std::string url, int64_t in_flight)
      : url_(std::move(url)), in_flight_(in_flight) {}
  void Start(base::net::HttpClient* client) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rounds_left_ = kRounds;
      pending_ = in_flight_;
    }
    StartRound(client);
  }
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override {
    bool next_round = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (response->GetStatusCode() != 200)
        ++failures_;
      if (--pending_ > 0)
        return;
      next_round = --rounds_left_ > 0;
      if (next_round)
        pending_ = in_flight_;
    }
    if (next_round) {
      StartRound(client);
      return;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return rounds_left_ == 0; });
  }
  int64_t failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  void StartRound(base::net::HttpClient* client) const {
    for (int64_t i = 0; i < in_flight_; ++i) {
      auto request =
          base::net::CreateHttpRequest(url_, base::net::HttpMethod::kGet, true);
      request->SetHttpsOnly(false);
      client->Execute(std::move(request));
    }
  }

  const std::string url_;
  const int64_t in_flight_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t rounds_left_ = 0;
  int64_t pending_ = 0;
  int64_t failures_ = 0;
};

// state.range(0): requests in flight.
void BM_KeepAliveRequestsStartedOnTheLooper(benchmark::State& state) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(SmallServer().port()) + "/";
  auto looper = base::threading::LooperThread::Create("http-bench");
  Rounds rounds(url, state.range(0));
  auto client = base::net::CreateHttpClient(looper, &rounds, nullptr);
  int64_t issued = 0;
  for (auto _ : state) {
    rounds.Start(client.get());
    rounds.Wait();
    issued += Rounds::kRounds * state.range(0);
  }
  state.SetItemsProcessed(issued);
  if (rounds.failures())
    state.SkipWithError("requests failed");
}

BENCHMARK(BM_KeepAliveRequestsStartedOnTheLooper)
    ->ArgNames({"in_flight"})
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->UseRealTime();

// The peer of BM_KeepAliveRequests: libcurl's multi interface driving the
// same number of requests in flight against the same server, its easy
// handles reused so that their connections are kept alive.
void BM_CurlMultiKeepAliveRequests(benchmark::State& state) {
  LocalServer& server = SmallServer();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const int64_t in_flight = state.range(0);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(in_flight));
  auto discard = +[](char*, size_t size, size_t count, void*) -> size_t {
    return size * count;
  };
  std::vector<CURL*> handles;
  for (int64_t i = 0; i < in_flight; ++i) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    handles.push_back(easy);
  }
  int64_t issued = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    for (CURL* easy : handles)
      curl_multi_add_handle(multi, easy);
    int running = 0;
    do {
      curl_multi_perform(multi, &running);
      if (running > 0)
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    } while (running > 0);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      long status = 0;
      curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (message->msg != CURLMSG_DONE || message->data.result != CURLE_OK ||
          status != 200)
        ++failures;
    }
    for (CURL* easy : handles)
      curl_multi_remove_handle(multi, easy);
    issued += in_flight;
  }
  state.SetItemsProcessed(issued);
  for (CURL* easy : handles)
    curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  if (failures)
    state.SkipWithError("requests failed");
}

BENCHMARK(BM_CurlMultiKeepAliveRequests)
    ->ArgNames({"in_flight"})
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->UseRealTime();

// A stream of requests with 64 KiB bodies, the client's bound on body bytes
// posted to its looper and not yet delivered (1 MiB) against no bound at all.
// state.range(0): requests in flight; state.range(1): 1 with the bound.
void BM_BodyStreamBound(benchmark::State& state) {
  static LocalServer server(64 * 1024);
  const size_t previous = base::net::internal::SetMaxBytesInFlightForBench(
      state.range(1) ? size_t{1} << 20 : SIZE_MAX);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto looper = base::threading::LooperThread::Create("http-bench");
  Counter counter;
  auto client = base::net::CreateHttpClient(looper, &counter, nullptr);
  const int64_t in_flight = state.range(0);
  int64_t issued = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < in_flight; ++i) {
      auto request =
          base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, true);
      request->SetHttpsOnly(false);
      client->Execute(std::move(request));
    }
    issued += in_flight;
    counter.WaitFor(issued);
  }
  state.SetItemsProcessed(issued);
  state.SetBytesProcessed(issued * 64 * 1024);
  base::net::internal::SetMaxBytesInFlightForBench(previous);
  if (counter.failures())
    state.SkipWithError("requests failed");
}

BENCHMARK(BM_BodyStreamBound)
    ->ArgNames({"in_flight", "bounded"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseRealTime();

BENCHMARK(BM_KeepAliveRequests)
    ->ArgNames({"in_flight", "body"})
    ->Args({1, 5})
    ->Args({8, 5})
    ->Args({32, 5})
    ->Args({8, 64 * 1024})
    ->UseRealTime();

}  // namespace
