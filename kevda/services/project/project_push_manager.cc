/*
 * Registers for project pushes and state changes on the long connection, and turns them into
 * callbacks for the owner. Init and UnInit go through the runtime hooks and keep two flags, so
 * each registration is made and removed independently. An arriving push is parsed, its type is
 * matched against the payload it carries, and the matching callback runs before the handler
 * returns. A change to the connected state runs a separate callback. Callbacks that are not set
 * are skipped, so they should be set before Init if no event is to be missed.
 */
#include "kevda/services/project/project_push_manager.h"

#include <array>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "kevda/protocol/project/project_update.pb.h"

namespace kevda::project {

namespace {

using vrpc::tavelin_conn::push::ProjectUpdatePush;

constexpr char kPushKey[] = "project_update";
constexpr int32_t kConnected = 1;

// Values compared with the push's type field, so they are tied to the sender's numbering. The enum
// is unscoped, which lets the raw uint32_t be switched on without a cast.
enum UpdateType : uint32_t {
  kProjectUpdate = 1,
  kConversationInfoUpdate = 2,
  kConversationContentUpdate = 3,
  kProjectPromptUpdate = 4,
  kNoviceGuidance = 5,
  kKnowledgeBaseUpdate = 6,
};

// An operation type of a conversation, not an update type, although kNoviceGuidance is also 5. It
// matches index 5, "model_changed", in OperationName.
constexpr uint32_t kModelChanged = 5;

// Call this only after data_case has shown a project: for another payload protobuf returns a
// default message, and the item would have an empty id and title. The same holds for the two
// converters below.
ProjectPushManager::ProjectItem ProjectOf(const ProjectUpdatePush& push) {
  return {push.project().project_id(), push.project().title()};
}

ProjectPushManager::ConversationItem ConversationOf(
    const ProjectUpdatePush& push) {
  const auto& item = push.conversation();
  return {item.conversation_id(), item.project_id(), item.title()};
}

ProjectPushManager::KnowledgeBaseItem KnowledgeBaseOf(
    const ProjectUpdatePush& push) {
  const auto& item = push.knowledge_base();
  ProjectPushManager::KnowledgeBaseItem out;
  out.project_id = item.project_id();
  out.resource_id = item.resource_id();
  out.resource_total_cnt = item.resource_total_cnt();
  out.rest_capacity = item.rest_capacity();
  out.library_parse_status = item.library_parse_status();
  out.library_parse_fail_count = item.library_parse_fail_count();
  out.library_parsing_count = item.library_parsing_count();
  out.library_band_count = item.library_band_count();
  out.library_parse_success_count = item.library_parse_success_count();
  out.parse_progress = item.parse_progress();
  out.parse_remain_time = item.parse_remain_time();
  out.status = item.status();
  return out;
}

}  // namespace

ProjectPushManager::ProjectPushManager() {
  KLOG(6) << "construct";
}

ProjectPushManager::~ProjectPushManager() {
  KLOG(6) << "destruct";
  // A service that never reached its UnInit must not leave the long
  // connection holding a pointer to this object.
  UnInit();
}

// Can be called again: a registration that already succeeded is skipped and one that failed is
// retried. Each hook is tested first because calling an empty std::function throws.
void ProjectPushManager::Init() {
  const RuntimeHooks& hooks = GetRuntimeHooks();
  if (!listening_ && hooks.add_long_connection_state_listener)
    listening_ = hooks.add_long_connection_state_listener(this);
  if (!subscribed_ && hooks.subscribe_long_connection_pushes) {
    subscribed_ = hooks.subscribe_long_connection_pushes(
        std::vector<std::string>{kPushKey}, this);
  }
  // One missing registration is enough for the notice, and told_missing_ keeps repeated Init calls
  // from logging it again.
  if ((!subscribed_ || !listening_) && !told_missing_) {
    told_missing_ = true;
    KLOG(4) << "no long connection, project pushes will not arrive";
  }
}

// Harmless when nothing is registered, so an explicit call followed by the destructor removes each
// registration once. The callbacks stay set, and a later Init can use them again.
void ProjectPushManager::UnInit() {
  const RuntimeHooks& hooks = GetRuntimeHooks();
  if (listening_ && hooks.remove_long_connection_state_listener)
    hooks.remove_long_connection_state_listener(this);
  listening_ = false;
  if (subscribed_ && hooks.unsubscribe_long_connection_pushes)
    hooks.unsubscribe_long_connection_pushes(this);
  subscribed_ = false;
}

// Replaces any earlier callback. Passing an empty function switches the notification off, since it
// is tested before use; the setters below work the same way.
void ProjectPushManager::SetSignalConnectedCallback(
    std::function<void()>&& callback) {
  signal_connected_callback_ = std::move(callback);
}

void ProjectPushManager::SetProjectUpdateCallback(ProjectCallback&& callback) {
  project_update_callback_ = std::move(callback);
}

void ProjectPushManager::SetProjectPromptUpdateCallback(
    ProjectCallback&& callback) {
  project_prompt_update_callback_ = std::move(callback);
}

void ProjectPushManager::SetConversationInfoUpdateCallback(
    ConversationCallback&& callback) {
  conversation_info_update_callback_ = std::move(callback);
}

void ProjectPushManager::SetConversationContentUpdateCallback(
    ConversationCallback&& callback) {
  conversation_content_update_callback_ = std::move(callback);
}

void ProjectPushManager::SetKnowledgeBaseUpdateCallback(
    KnowledgeBaseCallback&& callback) {
  knowledge_base_update_callback_ = std::move(callback);
}

// Maps an operation number to its name by position, so the order of the table matters: 7 gives
// "moved". Numbers from 9 up give an empty string. Both results are static, so the returned
// reference stays valid after the call.
const std::string& ProjectPushManager::OperationName(uint32_t operation_type) {
  static const std::array<std::string, 9> names = {
      "default",       "add",         "delete", "rename",    "update",
      "model_changed", "top_changed", "moved",  "move_multi"};
  static const std::string empty;
  return operation_type < names.size() ? names[operation_type] : empty;
}

// Returns false when the body does not parse, when the payload does not fit the type, or for a
// skipped model change; otherwise true, even if no callback was set.
bool ProjectPushManager::OnLongConnectionPush(const std::string&,
                                              const std::string& body) {
  // The body carries project and conversation titles: only its size goes to
  // the log.
  KLOG(6) << "Packet buffer size: " << body.size();
  ProjectUpdatePush push;
  if (!push.ParseFromString(body)) {
    KLOG(1) << "Failed to parse protocol buffer!";
    return false;
  }
  const uint32_t type = push.type();
  KLOG(6) << "Update type: " << type;
  switch (type) {
    case kProjectUpdate:
      // The type and the payload are separate fields, so they can disagree. Without this check a
      // mismatched push would reach the callback with empty values.
      if (push.data_case() != ProjectUpdatePush::kProject) {
        KLOG(1) << "Missing project info for Project update!";
        return false;
      }
      if (project_update_callback_) {
        project_update_callback_(
            static_cast<OperationType>(push.project().operation_type()),
            ProjectOf(push));
      }
      break;
    case kConversationInfoUpdate:
      if (push.data_case() != ProjectUpdatePush::kConversation) {
        KLOG(1) << "conversation info update type should include conversation "
                   "item";
        return false;
      }
      if (conversation_info_update_callback_) {
        conversation_info_update_callback_(
            OperationName(push.conversation().operation_type()),
            ConversationOf(push));
      }
      break;
    case kConversationContentUpdate:
      if (push.data_case() != ProjectUpdatePush::kConversation) {
        KLOG(1) << "Missing conversation info for ConversationContent update!";
        return false;
      }
      // Tested before the operation type, so with no callback set a model change leaves by this
      // break and returns true.
      if (!conversation_content_update_callback_)
        break;
      // Only content updates filter this operation; a conversation info update passes it on as
      // "model_changed".
      if (push.conversation().operation_type() == kModelChanged) {
        KLOG(6) << "receive notify, type:" << type
                << ", op type: model changed, skip";
        return false;
      }
      conversation_content_update_callback_(
          OperationName(push.conversation().operation_type()),
          ConversationOf(push));
      break;
    case kProjectPromptUpdate:
      if (push.data_case() != ProjectUpdatePush::kProject) {
        KLOG(1) << "project prompt update type should include project item";
        return false;
      }
      // The push's own operation type is not forwarded: prompt listeners get 0 whatever was sent.
      if (project_prompt_update_callback_)
        project_prompt_update_callback_(static_cast<OperationType>(0),
                                        ProjectOf(push));
      break;
    case kNoviceGuidance:
      // Here a missing project is no error: the push is ignored and still returns true. With a
      // project, it reaches the project listener as a reload.
      if (push.data_case() == ProjectUpdatePush::kProject) {
        KLOG(6) << "UpdateType::kNoviceGuidance project_id = "
                << push.project().project_id();
        if (project_update_callback_)
          project_update_callback_(kOperationReload, ProjectOf(push));
      }
      break;
    case kKnowledgeBaseUpdate:
      if (push.data_case() != ProjectUpdatePush::kKnowledgeBase) {
        KLOG(1) << "Missing knowledge base info for KnowledgeBase update!";
        return false;
      }
      if (knowledge_base_update_callback_) {
        // The operation type goes out as received, neither cast to OperationType nor turned into a
        // name.
        knowledge_base_update_callback_(push.knowledge_base().operation_type(),
                                        KnowledgeBaseOf(push));
      }
      break;
    // An unknown type is logged and still returns true, unlike a malformed push.
    default:
      KLOG(4) << "unsupported push type:" << type;
      break;
  }
  return true;
}

void ProjectPushManager::OnLongConnectionStateChanged(int32_t new_state,
                                                      int32_t last_state,
                                                      int32_t error) {
  KLOG(6) << "Signal state changed: " << new_state
          << ", last state: " << last_state << ", error: " << error;
  // Only the step into the connected state counts: 0 to 1 fires, while 1 to 1 and 1 to 0 do not.
  // The refresh itself is left to the callback.
  if (new_state != last_state && new_state == kConnected) {
    KLOG(6) << "Signal connected, refresh project list";
    if (signal_connected_callback_)
      signal_connected_callback_();
  }
}

}  // namespace kevda::project
