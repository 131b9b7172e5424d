#pragma once

#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/conversation/conversation_support_biz_service.h"

namespace kevda {

// Any JSON object is a reply; the new id is read by the caller.
class CreateConversationResponseBodyParser
    : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

class CreateConversationRequest {
 public:
  void Request(const std::string& agent_id,
               cgi::HttpRequestScope& scope,
               ConversationSupportBizService::CreateCallback callback);
};

class ConversationCountRequest {
 public:
  void Request(const std::string& conversation_id,
               cgi::HttpRequestScope& scope,
               ConversationSupportBizService::CountCallback callback);
};

// Creates conversations and counts their messages on the server.
//
// Main looper only, like the request scope it sends through: the
// conversation-support model calls it there and the replies come there; the
// entry points check it.
class ConversationSupportBizServiceImpl
    : public ConversationSupportBizService,
      public std::enable_shared_from_this<ConversationSupportBizServiceImpl> {
 public:
  ConversationSupportBizServiceImpl();
  ~ConversationSupportBizServiceImpl() override;

  void OnInit() override {}
  void OnUnInit() override {}

  void QueryConversationCount(const std::string& conversation_id,
                              CountCallback callback) override;
  void CreateConversation(const std::string& agent_id,
                          CreateCallback callback) override;

 private:
  // Dropping the service cancels what is still running.
  std::shared_ptr<cgi::HttpRequestScope> scope_;
  const base::threading::LooperChecker checker_{
      "ConversationSupportBizService"};
};

}  // namespace kevda
