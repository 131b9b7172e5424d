// The client of the server endpoints that work on stored conversations: the
// paged detail, deletion of messages and conversations, the like or dislike
// mark, the stop of a running answer, the chat model's extension
// information and the parsing of uploaded files. Each call is one POST of a
// JSON body; its callback runs once, on kevda's main looper, with the
// result. Used on kevda's main looper.
#pragma once

#include <functional>
#include <memory>

#include "kevda/cgi/http_request.h"
#include "kevda/services/conversation/conversation_api_records.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda {

class ConversationApiClient {
 public:
  static ConversationApiClient* GetInstance();

  // Only an object with a "convs" array is a page; any other reply is a
  // failure.
  virtual void FetchChatMessages(
      FetcChatMessagesOptions& options,
      std::function<void(FetchConversationMessagesResponse)> callback) = 0;
  virtual void DeleteMessages(
      DeleteMessagesOptions& options,
      std::function<void(ConversationMessagesResponse)> callback) = 0;
  virtual void SetSuitable(
      SetSuitableOptions& options,
      std::function<void(ConversationMessagesResponse)> callback) = 0;
  virtual void StopGenerate(
      StopGenerateOptions& options,
      std::function<void(ConversationMessagesResponse)> callback) = 0;
  virtual void DeleteConversation(
      DeleteConversationOptions& options,
      std::function<void(ConversationMessagesResponse)> callback) = 0;
  virtual void AsyncFileParse(
      AsyncFileParseOptions& options,
      std::function<void(ConversationMessagesResponse&)> callback) = 0;
  // The token is not passed on: the request is sent without one.
  virtual void FetchConversationExtInfo(
      FetchConversationExtInfoOptions& options,
      std::function<void(FetchConversationExtInfoResponse&)> callback,
      std::shared_ptr<base::CancellationToken> token) = 0;

 protected:
  ~ConversationApiClient() = default;
};

class ConversationApiClientImpl : public ConversationApiClient {
 public:
  ConversationApiClientImpl();
  ~ConversationApiClientImpl();

  void FetchChatMessages(
      FetcChatMessagesOptions& options,
      std::function<void(FetchConversationMessagesResponse)> callback) override;
  void DeleteMessages(
      DeleteMessagesOptions& options,
      std::function<void(ConversationMessagesResponse)> callback) override;
  void SetSuitable(
      SetSuitableOptions& options,
      std::function<void(ConversationMessagesResponse)> callback) override;
  void StopGenerate(
      StopGenerateOptions& options,
      std::function<void(ConversationMessagesResponse)> callback) override;
  void DeleteConversation(
      DeleteConversationOptions& options,
      std::function<void(ConversationMessagesResponse)> callback) override;
  void AsyncFileParse(
      AsyncFileParseOptions& options,
      std::function<void(ConversationMessagesResponse&)> callback) override;
  void FetchConversationExtInfo(
      FetchConversationExtInfoOptions& options,
      std::function<void(FetchConversationExtInfoResponse&)> callback,
      std::shared_ptr<base::CancellationToken> token) override;

 private:
  void Send(const char* log_prefix,
            const std::string& path,
            const std::string& body,
            bool log_body,
            bool own_parser,
            cgi::HttpRequestScope::Callback completion);

  std::shared_ptr<cgi::HttpRequestScope> scope_;
};

// Status 200: code 0, message "success" and the whole body as JSON (null
// when it is no JSON); any other status: code -1. Bodies are never logged:
// a detail page holds the user's questions and answers.
class ConversationApiClientCGIParser : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

// The detail page of a reply read by ConversationApiClientCGIParser: a
// success only for status 200 with an object holding a "convs" array.
FetchConversationMessagesResponse ReadConversationPage(
    const cgi::HttpResponse& reply);
// The extension information of a reply read by the usual envelope: a
// success for status 200 with the code 0 or 200; "chat_model_ext_info" when
// it is text.
FetchConversationExtInfoResponse ReadConversationExtInfo(
    const cgi::HttpResponse& reply);

// Fills `messages` from a "convs" array; false (and `messages` unchanged)
// when `value` is not an array.
bool ParseChatMessageDataList(const base::json::JsonValue& value,
                              std::vector<ChatMessageData>& messages);

}  // namespace kevda
