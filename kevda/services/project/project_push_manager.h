// The project pushes of the long connection: "project_update" bodies,
// decoded and handed to the callback of their update type, and the
// connection's state, so that a reconnection refreshes the project list.
// Main looper only: the long connection calls both there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/project/project_biz_service.h"

namespace kevda::project {

class ProjectPushManager : public LongConnectionPushReceiver,
                           public LongConnectionStateListener {
 public:
  struct ProjectItem {
    std::string project_id;
    std::string title;
  };
  struct ConversationItem {
    std::string conversation_id;
    std::string project_id;
    std::string title;
  };
  struct KnowledgeBaseItem {
    std::string project_id;
    std::string resource_id;
    uint32_t resource_total_cnt = 0;
    uint64_t rest_capacity = 0;
    int32_t library_parse_status = 0;
    uint32_t library_parse_fail_count = 0;
    uint32_t library_parsing_count = 0;
    uint32_t library_band_count = 0;
    uint32_t library_parse_success_count = 0;
    uint32_t parse_progress = 0;
    uint32_t parse_remain_time = 0;
    uint32_t status = 0;
  };

  using ProjectCallback =
      std::function<void(OperationType, const ProjectItem&)>;
  using ConversationCallback =
      std::function<void(const std::string& reason, const ConversationItem&)>;
  using KnowledgeBaseCallback = std::function<void(unsigned int operation_type,
                                                   const KnowledgeBaseItem&)>;

  ProjectPushManager();
  ~ProjectPushManager();
  ProjectPushManager(const ProjectPushManager&) = delete;
  ProjectPushManager& operator=(const ProjectPushManager&) = delete;

  // Subscribes "project_update" and follows the connection state through
  // the runtime's long-connection slots; without them, pushes never arrive
  // and the lists refresh only when asked.
  void Init();
  void UnInit();

  void SetSignalConnectedCallback(std::function<void()>&& callback);
  void SetProjectUpdateCallback(ProjectCallback&& callback);
  void SetProjectPromptUpdateCallback(ProjectCallback&& callback);
  void SetConversationInfoUpdateCallback(ConversationCallback&& callback);
  void SetConversationContentUpdateCallback(ConversationCallback&& callback);
  void SetKnowledgeBaseUpdateCallback(KnowledgeBaseCallback&& callback);

  // LongConnectionPushReceiver: true when the push was handled.
  bool OnLongConnectionPush(const std::string& key,
                            const std::string& body) override;
  // LongConnectionStateListener: 1 is connected.
  void OnLongConnectionStateChanged(int32_t new_state,
                                    int32_t last_state,
                                    int32_t error) override;

  // The reason text of a conversation push's operation type; empty outside
  // the table.
  static const std::string& OperationName(uint32_t operation_type);

 private:
  bool subscribed_ = false;
  bool listening_ = false;
  bool told_missing_ = false;
  std::function<void()> signal_connected_callback_;
  ProjectCallback project_update_callback_;
  ProjectCallback project_prompt_update_callback_;
  ConversationCallback conversation_info_update_callback_;
  ConversationCallback conversation_content_update_callback_;
  KnowledgeBaseCallback knowledge_base_update_callback_;
};

}  // namespace kevda::project
