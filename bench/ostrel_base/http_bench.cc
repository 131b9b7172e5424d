// The HTTP client beside libcurl, both fetching from the same HTTP/1.1 server
// on 127.0.0.1 (http_bench_server, a process of its own, so that the CPU
// figures are the clients' alone), over plain HTTP and over TLS with a
// certificate made at start and trusted explicitly by both sides.
//
// Like for like:
//  - "looper" rows: requests started on the client's looper (a looper with a
//    thread of its own, which also serves the sockets), beside libcurl's
//    multi interface driven on a thread of its own; in both, the benchmark's
//    thread hands over a whole iteration and waits for its end.
//  - "thread" rows: requests started from the benchmark's thread, each handed
//    to the looper and its end back to the waiting thread, beside curl easy
//    doing the same request on that thread.
//  - Both keep connections alive between the requests of a run (or both
//    close them after each request), speak HTTP/1.1 without ALPN, allow TLS
//    1.2 and later with the TLS library's default ciphers, verify the
//    certificate and the address, and resume no TLS session (the client
//    never does, so curl's session cache is off).
// The sides alternate round by round (alternated_runs.h); real time is the
// exchange, CPU time the whole benchmark process's (the server's is not in
// it). An iteration of a row: "small", one 5-byte answer; "1MiB", one of
// 1 MiB; "sequence8", eight small ones in turn; "8x8inflight" and
// "4x32inflight", rounds of 8 or 32 at once; "newconnection", a small one on
// a connection of its own. "thread/http/64KiBx8/bound" sets the client's
// bound on body bytes waiting for its looper against no bound.
//
//   http_bench [--benchmark_repetitions=N] [--benchmark_filter=looper/https]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "alternated_runs.h"
#include "base/location.h"
#include "base/net/http_client.h"
#include "base/net/internal/http_client_bench.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1 (P-256) and its key, written to
// `dir` as cert.pem and key.pem.
bool MakeCertificate(const fs::path& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"),
                                                          &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert)
    return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), getpid());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "IP:127.0.0.1"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension)
      return false;
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
    return false;
  std::unique_ptr<FILE, decltype(&fclose)> cert_file(
      fopen((dir / "cert.pem").c_str(), "w"), &fclose);
  std::unique_ptr<FILE, decltype(&fclose)> key_file(
      fopen((dir / "key.pem").c_str(), "w"), &fclose);
  return cert_file && key_file && PEM_write_X509(cert_file.get(), cert.get()) &&
         PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0,
                              nullptr, nullptr);
}

// http_bench_server in a child process, ended by its pid (and, should this
// process die first, by the end of its standard input).
class Server {
 public:
  static Server& Get() {
    static Server server;
    return server;
  }

  bool Start() {
    char dir_template[] = "/tmp/http_bench.XXXXXX";
    if (!mkdtemp(dir_template))
      return false;
    dir_ = dir_template;
    ca_file_ = (dir_ / "cert.pem").string();
    if (!MakeCertificate(dir_))
      return Fail("cannot make the certificate");
    // The client trusts the certificate beside the system's roots; curl is
    // given it as its only root (CURLOPT_CAINFO).
    if (!base::net::AddTrustedCaFile(ca_file_))
      return Fail("the client does not take the certificate");

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
      return Fail("no pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return Fail("no pipe");
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    const std::string key_file = (dir_ / "key.pem").string();
    std::vector<char*> argv = {const_cast<char*>(HTTP_BENCH_SERVER),
                               const_cast<char*>(ca_file_.c_str()),
                               const_cast<char*>(key_file.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, HTTP_BENCH_SERVER, &files, nullptr,
                                    argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (spawned != 0) {
      pid_ = 0;
      close(out[0]);
      return Fail("cannot start " HTTP_BENCH_SERVER);
    }
    // "PLAIN_PORT TLS_PORT\n", within ten seconds.
    std::string line;
    pollfd readable = {out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos &&
           poll(&readable, 1, 10000) == 1) {
      char chunk[64];
      const ssize_t got = read(out[0], chunk, sizeof(chunk));
      if (got <= 0)
        break;
      line.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    if (std::sscanf(line.c_str(), "%d %d", &plain_port_, &tls_port_) != 2)
      return Fail("the server gave no ports");
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  std::string Url(bool tls, size_t body) const {
    return std::string(tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(tls ? tls_port_ : plain_port_) +
           "/" + std::to_string(body);
  }
  const std::string& ca_file() const { return ca_file_; }

 private:
  bool Fail(const char* why) {
    std::fprintf(stderr, "http_bench: %s\n", why);
    Stop();
    return false;
  }

  fs::path dir_;
  std::string ca_file_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int plain_port_ = 0;
  int tls_port_ = 0;
};

// What one iteration fetches: `rounds` rounds of `in_flight` requests at
// once, each for `body` bytes.
struct Workload {
  size_t body = 5;
  int rounds = 1;
  int in_flight = 1;
  bool keep_alive = true;
  bool tls = false;

  int64_t Requests() const { return int64_t{rounds} * in_flight; }
};

std::unique_ptr<base::net::HttpRequest> MakeRequest(const std::string& url,
                                                    const Workload& work) {
  auto request = base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet,
                                              work.keep_alive);
  request->SetHttpsOnly(false);
  return request;
}

// The client working on its looper: each round's requests start there, and
// the last completion of a round starts the next one.
class ClientOnLooper : public base::net::HttpClient::Delegate {
 public:
  explicit ClientOnLooper(const Workload& work)
      : work_(work),
        url_(Server::Get().Url(work.tls, work.body)),
        looper_(base::threading::LooperThread::Create("http-bench")),
        client_(base::net::CreateHttpClient(looper_, this, nullptr)) {}
  ~ClientOnLooper() override {
    client_.reset();
    looper_->Quit();
  }

  // One iteration; false when a request failed or fell short.
  bool Run() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = false;
    }
    rounds_left_ = work_.rounds;
    looper_->PostTask(FROM_HERE, [this] { StartRound(); });
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return finished_; });
    return ok_;
  }

  void OnResponse(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    // Taken as it comes, as curl's write callback sees it.
    if (auto body = response->TakeBody())
      round_bytes_ += body->size();
  }
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override {
    OnResponse(client, response);
    if (response->GetStatusCode() != 200)
      round_ok_ = false;
    if (--pending_ > 0)
      return;
    if (round_bytes_ != work_.body * work_.in_flight)
      round_ok_ = false;
    if (!round_ok_ || --rounds_left_ == 0) {
      Finish(round_ok_);
      return;
    }
    StartRound();
  }

 private:
  void StartRound() {
    pending_ = work_.in_flight;
    round_bytes_ = 0;
    round_ok_ = true;
    for (int i = 0; i < work_.in_flight; ++i) {
      if (!client_->Execute(MakeRequest(url_, work_))) {
        // Refused: no delegate call will come for it.
        Finish(false);
        return;
      }
    }
  }

  void Finish(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = ok;
    finished_ = true;
    cv_.notify_all();
  }

  const Workload work_;
  const std::string url_;
  std::shared_ptr<base::threading::Looper> looper_;
  std::unique_ptr<base::net::HttpClient> client_;
  // The looper's alone.
  int rounds_left_ = 0;
  int pending_ = 0;
  size_t round_bytes_ = 0;
  bool round_ok_ = true;
  // Handed back to the benchmark's thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool ok_ = true;
};

// The client called from the benchmark's thread: each round's requests are
// handed to the looper, and the thread waits for their ends.
class ClientFromThread : public base::net::HttpClient::Delegate {
 public:
  explicit ClientFromThread(const Workload& work)
      : work_(work),
        url_(Server::Get().Url(work.tls, work.body)),
        looper_(base::threading::LooperThread::Create("http-bench")),
        client_(base::net::CreateHttpClient(looper_, this, nullptr)) {}
  ~ClientFromThread() override {
    client_.reset();
    looper_->Quit();
  }

  bool Run() {
    bool ok = true;
    for (int round = 0; round < work_.rounds && ok; ++round) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = work_.in_flight;
        bytes_ = 0;
        ok_ = true;
      }
      for (int i = 0; i < work_.in_flight; ++i) {
        if (!client_->Execute(MakeRequest(url_, work_))) {
          // Refused: no delegate call will come for it.
          std::lock_guard<std::mutex> lock(mutex_);
          --pending_;
          ok_ = false;
        }
      }
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return pending_ == 0; });
      ok = ok_ && bytes_ == work_.body * work_.in_flight;
    }
    return ok;
  }

  void OnResponse(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    if (auto body = response->TakeBody()) {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_ += body->size();
    }
  }
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override {
    OnResponse(client, response);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (response->GetStatusCode() != 200)
        ok_ = false;
      if (--pending_ > 0)
        return;
    }
    // Outside the lock, so that the woken thread does not block on it.
    cv_.notify_all();
  }

 private:
  const Workload work_;
  const std::string url_;
  std::shared_ptr<base::threading::Looper> looper_;
  std::unique_ptr<base::net::HttpClient> client_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
  size_t bytes_ = 0;
  bool ok_ = true;
};

size_t CountBytes(char*, size_t size, size_t count, void* bytes) {
  *static_cast<size_t*>(bytes) += size * count;
  return size * count;
}

// The settings that make an easy handle do what the client does (see the
// top of the file).
void SetUp(CURL* easy,
           const std::string& url,
           const Workload& work,
           size_t* bytes,
           curl_slist* headers) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CountBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, bytes);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, Server::Get().ca_file().c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!work.keep_alive) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  }
}

// The client sends "Connection: close" on a request that may not keep its
// connection; so does curl then.
struct CloseHeader {
  CloseHeader() : list(curl_slist_append(nullptr, "Connection: close")) {}
  ~CloseHeader() { curl_slist_free_all(list); }
  CloseHeader(const CloseHeader&) = delete;
  CloseHeader& operator=(const CloseHeader&) = delete;
  curl_slist* list;
};

// libcurl's multi interface on a thread of its own: the benchmark's thread
// hands it an iteration and waits for its end, as with ClientOnLooper.
class CurlMultiOnThread {
 public:
  explicit CurlMultiOnThread(const Workload& work)
      : work_(work),
        url_(Server::Get().Url(work.tls, work.body)),
        bytes_(work.in_flight, 0) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~CurlMultiOnThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  bool Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++asked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ == asked_; });
    return ok_;
  }

 private:
  void Loop() {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(work_.in_flight));
    std::vector<CURL*> handles;
    for (int i = 0; i < work_.in_flight; ++i) {
      CURL* easy = curl_easy_init();
      SetUp(easy, url_, work_, &bytes_[i], close_.list);
      handles.push_back(easy);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || done_ < asked_; });
      if (stop_)
        break;
      lock.unlock();
      bool ok = true;
      for (int round = 0; round < work_.rounds && ok; ++round)
        ok = RunRound(multi, handles);
      lock.lock();
      ok_ = ok;
      ++done_;
      cv_.notify_all();
    }
    for (CURL* easy : handles) {
      curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi);
  }

  bool RunRound(CURLM* multi, const std::vector<CURL*>& handles) {
    for (size_t i = 0; i < handles.size(); ++i) {
      bytes_[i] = 0;
      curl_multi_add_handle(multi, handles[i]);
    }
    int running = 0;
    bool ok = true;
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
        ok = false;
    }
    for (size_t i = 0; i < handles.size(); ++i) {
      curl_multi_remove_handle(multi, handles[i]);
      if (bytes_[i] != work_.body)
        ok = false;
    }
    return ok;
  }

  const Workload work_;
  const std::string url_;
  const CloseHeader close_;
  std::vector<size_t> bytes_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t asked_ = 0;
  int64_t done_ = 0;
  bool ok_ = true;
  bool stop_ = false;
};

// curl easy on the benchmark's thread, one request after the other on one
// handle (which keeps its connection).
class CurlEasy {
 public:
  explicit CurlEasy(const Workload& work)
      : work_(work),
        url_(Server::Get().Url(work.tls, work.body)),
        easy_(curl_easy_init()) {
    SetUp(easy_, url_, work_, &bytes_, close_.list);
  }
  ~CurlEasy() { curl_easy_cleanup(easy_); }

  bool Run() {
    for (int64_t i = 0; i < work_.Requests(); ++i) {
      bytes_ = 0;
      long status = 0;
      if (curl_easy_perform(easy_) != CURLE_OK ||
          curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) !=
              CURLE_OK ||
          status != 200 || bytes_ != work_.body)
        return false;
    }
    return true;
  }

 private:
  const Workload work_;
  const std::string url_;
  const CloseHeader close_;
  CURL* easy_;
  size_t bytes_ = 0;
};

template <typename Side>
void Fetch(benchmark::State& state, const Workload& work) {
  Side side(work);
  for (auto _ : state) {
    if (!side.Run()) {
      state.SkipWithError("a request failed or fell short");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * work.Requests());
  state.SetBytesProcessed(state.iterations() * work.Requests() * work.body);
}

void Configure(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
  b->MinTime(0.2);
}

void Compare(const std::string& name, const Workload& work, bool from_thread) {
  const std::string full = std::string(from_thread ? "thread/" : "looper/") +
                           (work.tls ? "https/" : "http/") + name;
  if (from_thread) {
    alternated_runs::Add(
        {full,
         Configure,
         {{"ours", [work](auto& s) { Fetch<ClientFromThread>(s, work); }},
          {"curl-easy", [work](auto& s) { Fetch<CurlEasy>(s, work); }}}});
  } else {
    alternated_runs::Add(
        {full,
         Configure,
         {{"ours", [work](auto& s) { Fetch<ClientOnLooper>(s, work); }},
          {"curl-multi",
           [work](auto& s) { Fetch<CurlMultiOnThread>(s, work); }}}});
  }
}

// The client's bound on body bytes posted to its looper and not yet
// delivered (1 MiB) beside no bound at all, on a stream of 64 KiB answers.
void BoundedBodies(benchmark::State& state, bool bounded) {
  const size_t previous = base::net::internal::SetMaxBytesInFlightForBench(
      bounded ? size_t{1} << 20 : SIZE_MAX);
  Fetch<ClientFromThread>(state, {64 * 1024, 1, 8, true, false});
  base::net::internal::SetMaxBytesInFlightForBench(previous);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!Server::Get().Start())
    return 1;
  constexpr size_t kSmall = 5;
  constexpr size_t kLarge = size_t{1} << 20;
  for (bool tls : {false, true}) {
    // {body, rounds, in flight, keep alive, tls}
    Compare("small", {kSmall, 1, 1, true, tls}, false);
    Compare("1MiB", {kLarge, 1, 1, true, tls}, false);
    Compare("sequence8", {kSmall, 8, 1, true, tls}, false);
    Compare("8x8inflight", {kSmall, 8, 8, true, tls}, false);
    Compare("4x32inflight", {kSmall, 4, 32, true, tls}, false);
    Compare("newconnection", {kSmall, 1, 1, false, tls}, false);
  }
  for (bool tls : {false, true}) {
    Compare("small", {kSmall, 1, 1, true, tls}, true);
    Compare("1MiB", {kLarge, 1, 1, true, tls}, true);
    Compare("sequence8", {kSmall, 8, 1, true, tls}, true);
    Compare("newconnection", {kSmall, 1, 1, false, tls}, true);
  }
  alternated_runs::Add(
      {"thread/http/64KiBx8/bound",
       Configure,
       {{"bounded", [](auto& s) { BoundedBodies(s, true); }},
        {"unbounded", [](auto& s) { BoundedBodies(s, false); }}}});
  const int status =
      alternated_runs::Main(argc, argv, [] { Server::Get().Stop(); });
  // Main returns early, without its clean-up, on a flag it does not know.
  Server::Get().Stop();
  curl_global_cleanup();
  return status;
}
