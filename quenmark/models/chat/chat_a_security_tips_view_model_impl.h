// The security notice shown under one answer: the text of the security
// entity the tips item is bound to, read once at Bind.
#pragma once

#include <cstdint>
#include <string>

#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatASecurityTipsViewModelImpl : public ChatASecurityTipsViewModelStub {
 public:
  ChatASecurityTipsViewModelImpl();
  ~ChatASecurityTipsViewModelImpl() override;

 protected:
  void HandleBind(BindArgs&& args) override;
  void HandleUnbind(UnbindArgs&& args) override;

 private:
  void InitTips();

  std::string c_id_;
  std::string msg_id_;
  int64_t content_index_ = 0;
  int64_t entity_id_ = 0;
};

}  // namespace tv::Chat
