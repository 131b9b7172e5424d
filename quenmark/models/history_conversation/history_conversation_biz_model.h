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

#include "kevda/services/history_conversation/history_conversation_biz_service.h"
#include "quenmark/generated/biz_models/history_conversation_biz_model_base.h"

namespace tv {

class HistoryConversationBizModel
    : public biz_dispatch::HistoryConversationBase,
      public kevda::HistoryConversationBizListener {
 public:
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

  // kevda::HistoryConversationBizListener
  void OnLoginSucceeded() override;
  void OnLogout() override;

 protected:
  bool OnSetTotalCount(const SetTotalCountArgs& args, Variant* result) override;
  bool OnIsSelected(const IsSelectedArgs& args, Variant* result) override;
  bool OnIsAllSelected(Variant* result) override;
  bool OnIsDeletable(Variant* result) override;
  bool OnSelect(const SelectArgs& args, Variant* result) override;
  bool OnSelectAll(Variant* result) override;
  bool OnCancel(Variant* result) override;
  bool OnConversationChanged(const ConversationChangedArgs& args,
                             Variant* result) override;
  bool OnSetOperationProjectInfo(const SetOperationProjectInfoArgs& args,
                                 Variant* result) override;
  bool OnRemoveCid(const RemoveCidArgs& args, Variant* result) override;
  bool OnGetSelectedCount(Variant* result) override;

  bool OnClear(Service* service,
               ClearArgs args,
               AsyncReply reply,
               Token token) override;
  bool OnBatchClear(Service* service,
                    BatchClearArgs args,
                    AsyncReply reply,
                    Token token) override;
  bool OnBatchMove(BatchMoveArgs args, AsyncReply reply, Token token) override;
  bool OnBatchFavorite(BatchFavoriteArgs args,
                       AsyncReply reply,
                       Token token) override;

 private:
  void HandleClearResponse(
      const AsyncReply::Shared& reply,
      const Variant& params,
      const kevda::history_conversation::CommonResponse* response);
  void HandleBatchClearResponse(
      const AsyncReply::Shared& reply,
      const Variant& args,
      const kevda::history_conversation::CommonResponse* response);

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
