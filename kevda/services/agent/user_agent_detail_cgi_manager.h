// The agent-detail request: the description of one agent from the server.
// Its reply body is the agent object itself, with no envelope, so it has a
// body parser of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kevda/cgi/http_request.h"
#include "kevda/services/agent/agent_info.h"

namespace kevda {

// Any JSON object is a success (code 0, "success", the object as data);
// anything else is code -1, "parse json error". The HTTP status is judged
// later.
class UserAgentDetailResponseBodyParser : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

class UserAgentDetailCgiManager
    : public std::enable_shared_from_this<UserAgentDetailCgiManager> {
 public:
  using Callback = std::function<void(const UserAgentDetailResponse&)>;

  // Made on first use; released with the base library's scope singletons.
  static UserAgentDetailCgiManager* GetInstance();

  UserAgentDetailCgiManager();
  UserAgentDetailCgiManager(const UserAgentDetailCgiManager&) = delete;
  UserAgentDetailCgiManager& operator=(const UserAgentDetailCgiManager&) =
      delete;

  // `callback` runs once, with the reply or the failure the API client
  // reports.
  void FetchUserAgentDetail(const std::string& agent_id, Callback callback);

 private:
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

}  // namespace kevda
