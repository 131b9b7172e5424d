// Fetches what the project page needs about one project in one step: its
// information, its prompt and up to three recommended prompt templates,
// asked of the project service together and answered once, joined, with
// "show_template" telling whether the page should offer the templates.
//
// Main looper only, as the project service answers there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/variant/variant.h"

namespace tv {

class ProjectInfoRequester
    : public std::enable_shared_from_this<ProjectInfoRequester> {
 public:
  using Variant = base::variant::Variant;
  using Callback = std::function<void(bool success,
                                      int32_t code,
                                      const std::string& msg,
                                      const Variant& data)>;

  // One call's three replies, shared by their completions.
  struct BatchFetchProjectResult {
    bool info_ready = false;
    bool prompt_ready = false;
    bool template_ready = false;
    // Whether any reply failed; a failure may carry code 0.
    bool failed = false;
    int32_t code = 0;
    std::string message;
    Variant data;
  };

  // Reads "project_id". Without the project service nothing is sent and
  // `callback` is never called.
  void GetProjectInfoWithPromptAndTemplate(const Variant* args,
                                           Callback callback);

  static void HandleFetchProjectFinish(
      const Callback& callback,
      const std::shared_ptr<BatchFetchProjectResult>& result);
};

}  // namespace tv
