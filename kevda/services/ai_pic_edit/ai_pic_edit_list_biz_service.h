// The picture-edit list service (business service 47): the image and text
// templates the chat page offers for editing a picture. A successful server
// list is kept per interface language for the service's life; when the
// server cannot deliver, the built-in list of the current language answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

namespace ai_pic_edit {

struct AiPicTemplateInfo {
  std::string image_url;
  std::string prompt;
};

struct AiPicTemplate {
  std::string template_desc;
  std::string template_id;
  AiPicTemplateInfo template_info;
  int32_t template_type = 0;
  int32_t template_action = 0;
};

struct AiPicTemplateResult {
  // The list came from a successful server reply.
  bool success = false;
  int32_t status_code = 200;
  int32_t biz_code = 0;
  std::string msg;
  std::vector<AiPicTemplate> image_templates;
  std::vector<AiPicTemplate> text_templates;
};

}  // namespace ai_pic_edit

class AiPicEditListBizService : public BizService {
 public:
  using Callback =
      std::function<void(bool, const ai_pic_edit::AiPicTemplateResult&)>;

  ~AiPicEditListBizService() override = default;

  // Answers at once from the cache when the current language has a
  // successful list, else once the reply is in (never when the service is
  // gone first).
  virtual void GetAiPicEditList(bool use_cache, Callback callback) = 0;
};

void RegisterAiPicEditServices();

}  // namespace kevda
