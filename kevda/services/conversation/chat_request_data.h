// The JSON bodies of the streaming chat requests: the chat body of a new or
// repeated question and the continue body of an unfinished answer. The
// server reads their members by name and type, so the builders add exactly
// the members, types and conditions of the wire format.
#pragma once

#include <string>

#include "kevda/services/conversation/conversation_options.h"

namespace kevda {

// The chat body. The conversation id travels in the request path, not here;
// "options" text that is not JSON is left out (and logged).
std::string MakeRequestData(const std::string& conversation_id,
                            const ConversationChatOptions& options);

// The continue body.
std::string MakeContinueRequestData(const std::string& conversation_id,
                                    const ConversationContinueOptions& options);

}  // namespace kevda
