// The implementation of the picture-edit list service.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "base/threading/looper_checker.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/ai_pic_edit/ai_pic_edit_list_biz_service.h"

namespace kevda::ai_pic_edit {

// Main looper only, like the request scope it sends through: the picture
// edit model calls it there and the replies come there; the list calls and
// the reply check it.
class AiPicEditListBizServiceImpl
    : public AiPicEditListBizService,
      public std::enable_shared_from_this<AiPicEditListBizServiceImpl> {
 public:
  AiPicEditListBizServiceImpl();
  ~AiPicEditListBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;
  void GetAiPicEditList(bool use_cache, Callback callback) override;

  // `reload` and `use_cache` only reach the log: a cached success answers
  // whatever they are, and without one a request is always sent.
  void GetAiPicEditListLocal(bool reload, bool use_cache, Callback callback);

 private:
  void OnReply(const cgi::HttpResponse& response,
               bool use_cache,
               const std::string& cache_key,
               const Callback& callback);

  std::shared_ptr<cgi::HttpRequestScope> http_request_scope_;
  std::unordered_map<std::string, AiPicTemplateResult> template_cache_;
  const base::threading::LooperChecker checker_{"AiPicEditListBizService"};
};

}  // namespace kevda::ai_pic_edit
