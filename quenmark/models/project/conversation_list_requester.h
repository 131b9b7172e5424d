// Loads a project's conversations around one position in one step: the page
// before the position and the page after it, asked of the project service
// together and answered once, joined, when both have arrived ("last" page
// first, then "next"). Knows nothing of the model's cache.
//
// Main looper only, as the project service answers there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/variant/variant.h"

namespace tv {

class ConversationListRequester
    : public std::enable_shared_from_this<ConversationListRequester> {
 public:
  using Variant = base::variant::Variant;
  using Callback = std::function<
      void(bool success, int32_t code, const std::string& msg, Variant data)>;

  // One call's two replies, shared by their completions.
  struct FetchConversationResult {
    bool last_ready = false;
    bool next_ready = false;
    // Whether any reply failed; a failure may carry code 0.
    bool failed = false;
    int32_t code = 0;
    std::string message;
    Variant data;
  };

  // Reads "project_id", "top_time", "last_replied_at", "agent_id" and
  // "page_size". Without the project service nothing is sent and `callback`
  // is never called.
  void GetLastAndNextPageWithPosition(const Variant* args, Callback callback);

  // The join, run by each reply once it is stored: answers once both are.
  static void HandleConversationWithPositionFinish(
      const Callback& callback,
      const std::shared_ptr<FetchConversationResult>& result);
};

}  // namespace tv
