// The value records with which the application layer asks the conversation
// services to generate, continue, load and mark answers, and the records the
// generation builds for one answer stream. They are defined here once for
// every caller.
//
// Where older callers used other names, these hold: the stream options carry
// the body as `request_data`, a load that skips the local cache says
// `skip_local_cache`, the third number of a `Media` is its byte `size` (the
// question's image entity takes it), and the default agent id of a load is
// the built-in one below.
//
// Every record is a plain structure with exported special members; a move
// leaves the source's strings, lists and maps empty and its numbers as they
// were.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kevda {

// The agent id that every chat request body sends, and the default of the
// load and continue options.
inline constexpr char kDefaultAgentId[] = "naQivTmsDa";

using StringMap = std::unordered_map<std::string, std::string>;

// The outcome that the conversation services' completions report.
struct CommonChatServiceResult {
  CommonChatServiceResult();
  CommonChatServiceResult(int32_t code, std::string message);
  CommonChatServiceResult(const CommonChatServiceResult&);
  CommonChatServiceResult(CommonChatServiceResult&&) noexcept;
  CommonChatServiceResult& operator=(const CommonChatServiceResult&);
  CommonChatServiceResult& operator=(CommonChatServiceResult&&) noexcept;
  ~CommonChatServiceResult();

  int32_t code = 0;
  std::string message;
};

// One attachment of a question.
struct Media {
  Media();
  Media(const Media&);
  Media(Media&&) noexcept;
  Media& operator=(const Media&);
  Media& operator=(Media&&) noexcept;
  ~Media();

  int64_t width = 0;
  int64_t height = 0;
  // Bytes of the attachment; never sent in a request body.
  int64_t size = 0;
  std::string type;
  std::string url;
};

// One question (generate and regenerate).
struct ConversationChatOptions {
  ConversationChatOptions();
  ConversationChatOptions(const ConversationChatOptions&);
  ConversationChatOptions(ConversationChatOptions&&) noexcept;
  ConversationChatOptions& operator=(const ConversationChatOptions&);
  ConversationChatOptions& operator=(ConversationChatOptions&&) noexcept;
  ~ConversationChatOptions();

  bool stop_last_chat = false;
  // The request then asks the server to drop the last message.
  bool delete_last_message = false;
  // No local question message is made.
  bool hide_conv = false;
  int32_t chat_scene = 0;
  int32_t display_prompt_type = 1;
  std::string prompt;
  // Text of a JSON object, or empty.
  std::string chat_model_ext_info;
  std::string chat_model_id;
  std::string skill_id;
  // JSON text, or empty.
  std::string options;
  std::vector<std::string> support_functions;
  std::vector<Media> multimedia;
  // Headers of the streaming request ("x-event-input-type",
  // "x-event-chat-source").
  StringMap headers;
  // Handed unchanged to the stream's quality monitor.
  StringMap report_params;
  int32_t image_question_source = 0;
  int32_t image_question_scene = 0;
};

// What the generation hands the chat stream for one answer.
struct ConversationStreamOptions {
  ConversationStreamOptions();
  ConversationStreamOptions(const ConversationStreamOptions&);
  ConversationStreamOptions(ConversationStreamOptions&&) noexcept;
  ConversationStreamOptions& operator=(const ConversationStreamOptions&);
  ConversationStreamOptions& operator=(ConversationStreamOptions&&) noexcept;
  ~ConversationStreamOptions();

  std::string conversation_id;
  // The JSON text of the request body.
  std::string request_data;
  StringMap headers;
  StringMap report_params;
};

// The request to continue an unfinished answer.
struct ConversationContinueOptions {
  ConversationContinueOptions();
  ConversationContinueOptions(const ConversationContinueOptions&);
  ConversationContinueOptions(ConversationContinueOptions&&) noexcept;
  ConversationContinueOptions& operator=(const ConversationContinueOptions&);
  ConversationContinueOptions& operator=(
      ConversationContinueOptions&&) noexcept;
  ~ConversationContinueOptions();

  std::string agent_id = kDefaultAgentId;
  std::string conversation_id;
  // Local and server id of the answer to continue.
  std::string local_id;
  std::string msg_id;
  std::string version;
  std::string chat_model_id;
  std::vector<std::string> support_functions;
};

// The caller's paging request for a conversation.
struct LoadOptions {
  LoadOptions();
  LoadOptions(const LoadOptions&);
  LoadOptions(LoadOptions&&) noexcept;
  LoadOptions& operator=(const LoadOptions&);
  LoadOptions& operator=(LoadOptions&&) noexcept;
  ~LoadOptions();

  int64_t limit = 20;
  int64_t offset = 0;
  // Only the server is asked, not the local chat database.
  bool skip_local_cache = false;
  std::string order = "desc";
  std::string agent_id = kDefaultAgentId;
  // 1: the newest page; 0: the page before the oldest message held.
  int32_t load_type = 1;
};

// The caller's like or dislike of one content of a message.
struct MessageSuitableOptions {
  MessageSuitableOptions();
  MessageSuitableOptions(const MessageSuitableOptions&);
  MessageSuitableOptions(MessageSuitableOptions&&) noexcept;
  MessageSuitableOptions& operator=(const MessageSuitableOptions&);
  MessageSuitableOptions& operator=(MessageSuitableOptions&&) noexcept;
  ~MessageSuitableOptions();

  std::string conversation_id;
  std::string local_id;
  // Not read by the services.
  std::string extra_text;
  int32_t content_idx = 0;
  // 1 liked, -1 disliked, anything else neither.
  int32_t suitable = 0;
};

// Declared for the application layer; no operation takes it.
struct BaseConversationQuestionOptions {
  BaseConversationQuestionOptions();
  BaseConversationQuestionOptions(const BaseConversationQuestionOptions&);
  BaseConversationQuestionOptions(BaseConversationQuestionOptions&&) noexcept;
  BaseConversationQuestionOptions& operator=(
      const BaseConversationQuestionOptions&);
  BaseConversationQuestionOptions& operator=(
      BaseConversationQuestionOptions&&) noexcept;
  ~BaseConversationQuestionOptions();

  std::string conversation_id;
  std::string prompt;
  std::vector<Media> multimedia;
};

// Declared for the application layer; no operation takes it.
struct PhotoAnswerImage {
  PhotoAnswerImage();
  PhotoAnswerImage(const PhotoAnswerImage&);
  PhotoAnswerImage(PhotoAnswerImage&&) noexcept;
  PhotoAnswerImage& operator=(const PhotoAnswerImage&);
  PhotoAnswerImage& operator=(PhotoAnswerImage&&) noexcept;
  ~PhotoAnswerImage();

  int64_t width = 0;
  int64_t height = 0;
  std::string url;
};

// Declared for the application layer; no operation takes it.
struct PhotoAnswerChatOptions {
  PhotoAnswerChatOptions();
  PhotoAnswerChatOptions(const PhotoAnswerChatOptions&);
  PhotoAnswerChatOptions(PhotoAnswerChatOptions&&) noexcept;
  PhotoAnswerChatOptions& operator=(const PhotoAnswerChatOptions&);
  PhotoAnswerChatOptions& operator=(PhotoAnswerChatOptions&&) noexcept;
  ~PhotoAnswerChatOptions();

  std::string conversation_id;
  std::string prompt;
  std::string chat_model_id;
  bool hide_conv = false;
  bool stop_last_chat = false;
  bool delete_last_message = false;
  std::vector<std::string> support_functions;
  std::vector<PhotoAnswerImage> images;
  StringMap headers;
  StringMap report_params;
};

}  // namespace kevda
