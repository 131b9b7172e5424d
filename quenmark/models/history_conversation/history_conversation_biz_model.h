// "kHistoryConversation": the multi-select state of the history list (which
// conversations the user ticked, in one of three modes) and the batch
// operations on it: clear through the history service, move into a project
// through "kProject", add as one favorite through the favorites service.
//
// Everything runs on kevda's main looper: calls come there through the
// exports, the services answer there, and event 0 (the selected count) is
// posted there after a toggle.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "kevda/framework/mvvm/model.h"
#include "kevda/services/history_conversation/history_conversation_biz_service.h"

namespace tv {

class HistoryConversationBizModel
    : public kevda::BaseModel,
      public kevda::HistoryConversationBizListener {
 public:
  using Variant = kevda::Variant;

  // How `cid_set_` is read.
  enum SelectMode : int32_t {
    kSelectAll = 0,
    kSelectInclude = 1,
    kSelectExclude = 2,
  };

  HistoryConversationBizModel();
  ~HistoryConversationBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method, const Variant* args, Variant* result) override;

  // kevda::HistoryConversationBizListener
  void OnLoginSucceeded() override;
  void OnLogout() override;

 protected:
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  using Token = std::shared_ptr<base::CancellationToken>;

  bool InvokeCallSetTotalCount(const Variant* args, Variant* result);
  bool InvokeCallIsSelected(const Variant* args, Variant* result);
  bool InvokeCallIsAllSelected(const Variant* args, Variant* result);
  bool InvokeCallIsDeletable(const Variant* args, Variant* result);
  bool InvokeCallSelect(const Variant* args, Variant* result);
  bool InvokeCallSelectAll(const Variant* args, Variant* result);
  bool InvokeCallCancel(const Variant* args, Variant* result);
  bool InvokeCallConversationChanged(const Variant* args, Variant* result);
  bool InvokeCallSetOperationProjectInfo(const Variant* args, Variant* result);
  bool InvokeCallRemoveCid(const Variant* args, Variant* result);
  bool InvokeCallGetSelectedCount(const Variant* args, Variant* result);

  bool InvokeAsyncCallClear(const Variant* args, ResultCallback, Token);
  bool InvokeAsyncCallBatchClear(const Variant* args, ResultCallback, Token);
  bool InvokeAsyncCallBatchMove(const Variant* args, ResultCallback, Token);
  bool InvokeAsyncCallBatchFavorite(const Variant* args, ResultCallback, Token);

  void HandleClearResponse(
      const ResultCallback& callback,
      const Variant& params,
      const kevda::history_conversation::CommonResponse* response);
  void HandleBatchClearResponse(
      const ResultCallback& callback,
      const Variant& args,
      const kevda::history_conversation::CommonResponse* response);

  void ReplyCommonResult(const ResultCallback& callback,
                         bool success,
                         int32_t code,
                         const std::string& msg);
  void SelectCidAllMode(const std::string& cid);
  void SelectCidIncludeMode(const std::string& cid);
  void SelectCidExcludeMode(const std::string& cid);
  void ResetSelectState();
  uint64_t DeleteCount() const;
  kevda::history_conversation::OperationType OperationType() const;
  // The home drawer list's last update time from "kProject" method 1, else
  // the server time.
  uint64_t ListTimestamp() const;
  Variant CidArray() const;
  void FireCountEvent();

  int32_t select_mode_ = kSelectInclude;
  std::set<std::string> cid_set_;
  std::string operation_project_id_;
  uint64_t total_count_ = 0;
  // The service this model is a listener of, so UnInit removes it from the
  // same one.
  bool listening_ = false;
};

}  // namespace tv
