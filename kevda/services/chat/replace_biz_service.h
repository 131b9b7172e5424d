// The answer replacement service (business service 33): turns a replace rule
// of a streamed answer into the span of a text entity to replace, the text
// that replaces it and the data of a replace entity. The contents and
// messages of this folder call it; until an implementation is registered
// its accessor answers null and they go on without it.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class TextMessageEntity;

struct ReplaceResult {
  // Empty when nothing is to be replaced.
  std::string replace_text;
  // Byte offset and byte length of the mark in the text entity's text.
  int64_t start = 0;
  int64_t length = 0;
  std::string cache_key;
  std::string replace_id;
  // The chosen multimedia element as JSON text.
  std::string multimedia_json;
};

class ReplaceBizService : public BizService {
 public:
  ReplaceBizService() = default;
  ReplaceBizService(const ReplaceBizService&) = default;
  ReplaceBizService& operator=(const ReplaceBizService&) = default;
  ~ReplaceBizService() override = default;

  // Reads `text_entity` but does not change it; the caller applies the
  // result.
  virtual ReplaceResult ParseReplaceJson(const std::string& json_str,
                                         const std::string& conversation_id,
                                         const std::string& message_id,
                                         const std::string& content_id,
                                         TextMessageEntity* text_entity) = 0;
  // Drops what the service keeps for that message.
  virtual void ClearDataByMessageid(const std::string& conversation_id,
                                    const std::string& message_id) = 0;
};

}  // namespace kevda
