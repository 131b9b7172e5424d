// Custom URI schemes: requests of a scheme registered with
// App::RegisterUriScheme reach its handler on the main thread; the handler
// answers through a SchemeResponder, at once or later from any thread.
#pragma once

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

struct SchemeResponse {
  int status = 200;
  // Empty: "application/octet-stream".
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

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

using UriSchemeHandler =
    std::function<void(const SchemeRequest& request, SchemeResponder responder)>;

}  // namespace webshell
