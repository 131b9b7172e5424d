// One HTTP request through libcurl, run to its end on the calling thread,
// and the threads that run such requests for the http and updater plugins.
//
// TLS certificates and host names are always verified. Redirects are
// followed here, not by the library, so that every address is put to
// `allow_url` before a connection is made to it. A redirect to another
// origin (scheme, host, port) is followed without any of the request's
// header fields, and only as a GET or HEAD without a body: one that would
// take the body or another method there fails the request. Internal to
// webshell/plugins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/callback.h"

namespace webshell::plugins {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  // Absolute http or https address.
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  // 0: the library's defaults (no overall limit).
  uint64_t connect_timeout_ms = 0;
  uint64_t timeout_ms = 0;
  uint32_t max_redirects = 20;
  // A longer body ends the request with an error.
  uint64_t max_body_bytes = 8u << 20;
  // Ask for compressed bodies and hand them on decoded.
  bool decode_content = true;
  // Decides each address, the first included, before it is connected to;
  // sets the refusal text when it says no. Null allows every address.
  std::function<bool(const std::string& url, std::string* refusal)> allow_url;
  // Each piece of the final body as it arrives, with the announced length
  // when there is one.
  std::function<void(size_t length, std::optional<uint64_t> total)> on_chunk;
  // When set, each piece of the final body goes here as it arrives (before
  // on_chunk sees it) and HttpResponse::body stays empty, so a large body is
  // never held; `max_body_bytes` still ends a longer one. false, with
  // `error` set, ends the request with that error. The bodies of redirects
  // that are followed are not handed on.
  std::function<bool(std::string_view piece, std::string* error)> body_sink;
  // Polled while the request runs; true ends it with kCanceledError.
  std::function<bool()> canceled;
};

struct HttpResponse {
  // false: `error` says why and the rest is empty.
  bool ok = false;
  std::string error;
  long status = 0;
  std::string status_text;
  HttpHeaders headers;
  // The address that answered, after redirects.
  std::string url;
  // Empty when the request had a body_sink.
  std::string body;
};

inline constexpr char kCanceledError[] = "request canceled";

HttpResponse PerformHttpRequest(const HttpRequest& request);

// Whether a page may use these as a method, header name or header value
// (tokens; no line breaks or NULs in values).
bool IsHttpToken(std::string_view text);
bool IsHttpHeaderValue(std::string_view text);

// Threads of the plugins' requests. Start runs a job on a thread of its
// own; the destructor raises stopping() and joins every thread, so jobs poll
// stopping() (their requests' `canceled`) and must not outlive the owner.
class HttpThreads {
 public:
  explicit HttpThreads(size_t max_running) : max_running_(max_running) {}
  ~HttpThreads();
  HttpThreads(const HttpThreads&) = delete;
  HttpThreads& operator=(const HttpThreads&) = delete;

  // false, with `job` not run, when `max_running` jobs still run.
  bool Start(base::OnceClosure job);
  bool stopping() const { return stopping_->load(); }
  // For jobs: a flag that outlives this object.
  std::shared_ptr<const std::atomic<bool>> stop_flag() const {
    return stopping_;
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  const size_t max_running_;
  std::shared_ptr<std::atomic<bool>> stopping_ =
      std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace webshell::plugins
