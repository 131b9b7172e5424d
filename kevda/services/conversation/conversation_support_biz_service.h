// Business service 25: creating a server conversation for an agent and
// counting a conversation's messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kevda/cgi/response_common_info.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class ConversationSupportBizService : public BizService {
 public:
  // (success, message count, unselectable count).
  using CountCallback = std::function<
      void(bool success, int32_t conversation_count, int32_t unselectable)>;
  // The new conversation id is empty unless `info.success`.
  using CreateCallback = std::function<void(const ResponseCommonInfo& info,
                                            const std::string& id)>;

  ~ConversationSupportBizService() override = default;

  // The callback may be empty: the request is sent and its reply ignored.
  virtual void QueryConversationCount(const std::string& conversation_id,
                                      CountCallback callback) = 0;
  virtual void CreateConversation(const std::string& agent_id,
                                  CreateCallback callback) = 0;
};

// Registers service 25.
void RegisterConversationSupportServices();

}  // namespace kevda
