// The tip under an answer whose generation was interrupted. A click reloads
// the newest page of the conversation's messages; the tip shows its loading
// form while that runs and a toast when the reload fails.
#pragma once

#include <memory>
#include <string>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatAbnormalInterruptedTipsViewModelImpl
    : public ChatAbnormalInterruptedTipsViewModelStub {
 public:
  ChatAbnormalInterruptedTipsViewModelImpl();
  ~ChatAbnormalInterruptedTipsViewModelImpl() override;

 protected:
  void HandleBind(BindArgs&& args) override;
  void HandleUnbind(UnbindArgs&& args) override;
  void HandleClick(ClickArgs&& args) override;

 private:
  void OnReloadResult(
      const ChatBizModelStub::LoadLatestPageMessageResult& result);
  // Ends a reload with the tip at rest and the failure toast.
  void EndReload(bool success);

  std::string c_id_;
  std::string msg_id_;
  // Holds the reload job; destroying it cancels a running reload, so its
  // continuations never reach a freed view model.
  std::unique_ptr<kevda::AsyncScope> scope_;
};

}  // namespace tv::Chat
