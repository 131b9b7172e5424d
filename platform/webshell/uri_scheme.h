// Custom URI schemes: requests of a scheme registered with
// App::RegisterUriScheme reach its handler on the main thread; the handler
// answers through a SchemeResponder, at once or later from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"

namespace webshell {

struct SchemeRequest {
  std::string uri;
  std::string method;
  // Label of the web view that asked; empty when unknown.
  std::string webview_label;
};

// A response body handed to the engine piece by piece as it asks for more,
// for bodies too large to hold whole.
class SchemeBodyReader {
 public:
  virtual ~SchemeBodyReader() = default;
  // Reads the next bytes, at most `size`, into `buffer`: how many, 0 at the
  // end, -1 when reading failed (the engine then fails the load). Called
  // off the main thread, one call at a time.
  virtual int64_t Read(char* buffer, size_t size) = 0;
};

struct SchemeResponse {
  int status = 200;
  // Empty: "application/octet-stream".
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set instead of `body` for a body read as the engine asks for it;
  // `body_length` is its size in bytes, -1 when not known.
  std::unique_ptr<SchemeBodyReader> body_reader;
  int64_t body_length = -1;

  static SchemeResponse Status(int status) {
    SchemeResponse r;
    r.status = status;
    r.content_type = "text/plain";
    return r;
  }
};

// Answers one request, once. Movable to any thread. Destroyed unanswered, it
// answers 500 with an empty body.
class SchemeResponder {
 public:
  // `deliver` receives the response on the thread that gives it.
  explicit SchemeResponder(base::OnceCallback<void(SchemeResponse)> deliver);
  SchemeResponder(SchemeResponder&&) noexcept = default;
  SchemeResponder& operator=(SchemeResponder&& other) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();

  void Respond(SchemeResponse response);
  bool pending() const { return static_cast<bool>(deliver_); }

 private:
  base::OnceCallback<void(SchemeResponse)> deliver_;
};

using UriSchemeHandler = std::function<void(const SchemeRequest& request,
                                            SchemeResponder responder)>;

}  // namespace webshell
