#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "quenmark/generated/photo_answer/photo_answer_type_models.h"

namespace tv::PhotoAnswer {

// One load of a question's conversation (method 0), shared by the closures
// of its pending service calls.
struct LoadConversationTask {
  // Tells the recorded task apart from any later one; never reused.
  uint64_t serial = 0;
  bool from_reselect = false;
  std::string conversation_id;
  // The question's picture as the page named it: a local path or an address.
  std::string image_path;
};

// Runs the conversation of one photographed question: activates it through
// the photo-answer conversation service and, when it holds no answer yet,
// uploads the picture and sends the hidden first question. Also relays the
// current conversation, the detail view's touch and the voice state between
// the page's view models.
//
// Everything runs on kevda's main looper, where its services answer.
class PhotoAnswerBizModelImpl : public PhotoAnswerBizModelStub {
 public:
  // The value of `command` that asks for the earlier answer to be deleted
  // first; compared exactly.
  static constexpr char kDeleteOldMessage[] = "delete_old_msg";
  // The chat scene and skill of a photographed question.
  static constexpr int32_t kChatScene = 19;
  static constexpr char kSkillId[] = "unique-skill-shoot-answer-new";
  // The action of kUpload that uploads a list of files.
  static constexpr int kUploadFiles = 1;
  // The agent the upload is filed under.
  static constexpr char kUploadAgentId[] = "pgTlwIwoNf";

  PhotoAnswerBizModelImpl();
  ~PhotoAnswerBizModelImpl() override;

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;
  SetCurrentChatConversationIdResult OnInvokeCallSetCurrentChatConversationId(
      SetCurrentChatConversationIdArgs&& args) override;
  GetCurrentChatConversationIdResult OnInvokeCallGetCurrentChatConversationId(
      GetCurrentChatConversationIdArgs&& args) override;
  DetailViewTouchPointResult OnInvokeCallDetailViewTouchPoint(
      DetailViewTouchPointArgs&& args) override;
  UpdateVoiceStateResult OnInvokeCallUpdateVoiceState(
      UpdateVoiceStateArgs&& args) override;
  void OnInvokeAsyncCallInitialOrLoadPhotoAnswer(
      kevda::AsyncCall<InitialOrLoadPhotoAnswerArgs,
                       InitialOrLoadPhotoAnswerResult&&> call) override;
  void OnInvokeAsyncCallClearPhotoAnswerCache(
      kevda::AsyncCall<ClearPhotoAnswerCacheArgs, ClearPhotoAnswerCacheResult&&>
          call) override;
  void OnInvokeAsyncCallReSelectQuestionAndGenerateAnswer(
      kevda::AsyncCall<ReSelectQuestionAndGenerateAnswerArgs,
                       ReSelectQuestionAndGenerateAnswerResult&&> call)
      override;

 private:
  using LoadCall = kevda::AsyncCall<InitialOrLoadPhotoAnswerArgs,
                                    InitialOrLoadPhotoAnswerResult&&>;
  // What an upload gave: the address, or empty with the reason.
  struct UploadOutcome {
    std::string address;
    bool image_valid = true;
  };
  using UploadDone = std::function<void(UploadOutcome)>;

  void LoadPhotoAnswer(LoadCall call);
  void OnConversationActive(std::shared_ptr<LoadConversationTask> task,
                            std::shared_ptr<LoadCall> call);
  void OnImageUploaded(std::shared_ptr<LoadConversationTask> task,
                       std::shared_ptr<LoadCall> call,
                       UploadOutcome outcome);
  bool IsCurrentTask(const LoadConversationTask& task) const;
  std::string GetCachedImageURL(const std::string& conversation_id,
                                const std::string& path) const;
  void UploadImageToKelvo(const std::string& conversation_id,
                          const std::string& model_id,
                          const std::string& path,
                          UploadDone done);
  void OnUploadResult(const std::string& conversation_id,
                      const std::string& model_id,
                      const std::string& path,
                      const kevda::Variant& result,
                      const UploadDone& done);
  void GenerateFirstMessage(bool from_reselect, std::shared_ptr<LoadCall> call);

  std::string current_chat_conversation_id_;
  // Conversation id -> serial of its current load.
  std::unordered_map<std::string, uint64_t> load_tasks_;
  uint64_t next_task_serial_ = 1;
  // Conversation id -> local picture path -> the address its upload gave.
  std::unordered_map<
      std::string,
      std::unique_ptr<std::unordered_map<std::string, std::string>>>
      image_url_cache_;
};

}  // namespace tv::PhotoAnswer
