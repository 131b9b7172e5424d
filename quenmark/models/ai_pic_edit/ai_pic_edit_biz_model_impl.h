// kAiPicEditList: whether the chat page is in picture-edit mode, told to
// subscribers as the mode is entered (with the picture) and left, and the
// editing templates fetched from the picture-edit list service.
#pragma once

#include "quenmark/generated/ai_pic_edit/ai_pic_edit_type_models.h"

namespace tv::AiPicEdit {

class AiPicEditBizModelImpl : public AiPicEditListBizModelStub {
 public:
  AiPicEditBizModelImpl();
  ~AiPicEditBizModelImpl() override;

 protected:
  // An empty url is refused and changes nothing: entering the mode without
  // a picture would leave the page's state unsaid.
  EnterAIEditModeResult OnInvokeCallEnterAIEditMode(
      EnterAIEditModeArgs&& args) override;
  ExitAIEditModeResult OnInvokeCallExitAIEditMode(
      ExitAIEditModeArgs&& args) override;
  GetAIEditModeResult OnInvokeCallGetAIEditMode(
      GetAIEditModeArgs&& args) override;
  // Asks the server, not the cache. The result carries the service's
  // success flag and code 0; without the service it answers at once with
  // false and -1, so the caller's job does not wait for ever.
  void OnInvokeAsyncCallGetAiPicEditListInPage(
      kevda::AsyncCall<GetAiPicEditListInPageArgs,
                       GetAiPicEditListInPageResult&&> call) override;

 private:
  bool ai_edit_mode_ = false;
};

}  // namespace tv::AiPicEdit
