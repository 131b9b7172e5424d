#include "kevda/services/media/asr_controller_impl.h"

#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/util/kevda_utils.h"
#include "util/crypto/crypto.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda {

// Named: the unity build puts several files into one unit.
namespace asr_controller_impl_detail {
namespace {

const char* Flag(bool value) {
  return value ? "1" : "0";
}

const void* Address(const ASRControllerImpl* controller) {
  return static_cast<const void*>(controller);
}

// Shared by every controller of the process, so that ids stay apart across
// a restarted runtime too.
std::atomic<uint64_t>& SessionCounter() {
  static std::atomic<uint64_t> session_counter{0};
  return session_counter;
}

// The next count: 1, 2, ... and past 2^64 - 2 back to 1, so that no id
// names 0.
uint64_t NextSessionCount() {
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max() - 1;
  std::atomic<uint64_t>& counter = SessionCounter();
  uint64_t current = counter.load();
  uint64_t next = 0;
  do {
    next = current < kLast ? current + 1 : 1;
  } while (!counter.compare_exchange_weak(current, next));
  return next;
}

ASRReplyInfo ReplyInfoFor(const base::json::JsonValue& json) {
  ASRReplyInfo reply;
  reply.session_id = json["session_id"].AsString();
  reply.asr_trace_id = json["asr_trace_id"].AsString();
  reply.text = json["result"].AsString();
  reply.error_message = json["errmsg"].AsString();
  reply.cost = json["cost"].AsUInt64();
  reply.sdk_error_code = static_cast<int32_t>(json["err"].AsInteger());
  reply.role = json["role"].AsString();
  reply.stage = static_cast<int32_t>(json["stage"].AsInteger());
  reply.backend_status =
      static_cast<int32_t>(json["backend_status"].AsInteger());
  // The text is what the user said: its length here, the text itself only
  // at the most detailed level.
  KLOG(6) << "session_id " << reply.session_id
          << " asr_trace_id = " << reply.asr_trace_id
          << " text length = " << reply.text.size() << " cost " << reply.cost
          << " error_code " << reply.sdk_error_code << " error_message "
          << reply.error_message << " stage " << reply.stage << " role "
          << reply.role << " backend_status" << reply.backend_status;
  KLOG(7) << "session_id " << reply.session_id << " text = " << reply.text;
  return reply;
}

}  // namespace
}  // namespace asr_controller_impl_detail

namespace acd = asr_controller_impl_detail;

ASRControllerImpl::ASRControllerImpl(std::shared_ptr<av::IASRHandler> handler)
    : asr_handler_(handler ? std::move(handler)
                           : std::make_shared<av::ASRHandler>()) {
  CHECK_ON_LOOPER(checker_, "ASRControllerImpl");
  KLOG(6) << "[asr controller] alloc, this = " << acd::Address(this);
  asr_handler_->SetDelegate(this);
  ZKVInit();
}

ASRControllerImpl::~ASRControllerImpl() {
  KLOG(6) << "[asr controller] dealloc, this = " << acd::Address(this);
  // The handler may outlive this controller in a task that holds it.
  asr_handler_->SetDelegate(nullptr);
  user_config_store_.reset();
  event_handler_.reset();
  channel_state_delegate_.reset();
  asr_handler_.reset();
}

void ASRControllerImpl::SetASREventHandler(
    std::weak_ptr<ASREventHandler> handler) {
  CHECK_ON_LOOPER(checker_, "SetASREventHandler");
  event_handler_ = std::move(handler);
}

void ASRControllerImpl::SetTinyId(const std::string& tiny_id) {
  CHECK_ON_LOOPER(checker_, "SetTinyId");
  tiny_id_ = tiny_id;
}

void ASRControllerImpl::SetChannelStateDelegate(
    std::weak_ptr<ChannelStateDelegate> delegate) {
  CHECK_ON_LOOPER(checker_, "SetChannelStateDelegate");
  channel_state_delegate_ = std::move(delegate);
}

std::string ASRControllerImpl::GenerateSessionId() {
  const uint64_t count = acd::NextSessionCount();
  const int64_t now_ms = util::time::GetTimestampMsec();
  const uint32_t random = util::crypto::GenerateRandomIndex(100);
  return tiny_id_ + "_" + std::to_string(random) + "_" +
         std::to_string(now_ms) + "_" + std::to_string(count);
}

bool ASRControllerImpl::StartASR(const StartASRParam& param,
                                 StartASRResult* result) {
  CHECK_ON_LOOPER(checker_, "StartASR");
  // The recognition stream runs in the channel: rejoin it when it was
  // lost. The start goes on whatever that answers.
  if (std::shared_ptr<ChannelStateDelegate> channel =
          channel_state_delegate_.lock()) {
    channel->ReconnectIfNeeded();
  }
  av::ASRConfig config;
  config.user_id = param.user_id;
  config.lorvid = utils::GetLORVIDStrInfo();
  config.app_version = Runtime::StartupConfig().app_version;
  config.conversation_id = param.conversation_id;
  config.share_voice = param.user_share_voice;
  config.sdk_version = 0;
  config.os_name = static_cast<uint32_t>(
      static_cast<unsigned char>(utils::GetPlatformCode()));
  config.timeout = param.timeout;
  config.intermediate_interval = param.intermediate_interval;
  config.session_id = GenerateSessionId();
  if (result)
    result->session_id = config.session_id;
  const bool started = asr_handler_->StartASR(config, config.session_id);
  KLOG(6) << "[asr controller] start asr result = " << acd::Flag(started)
          << ", session_id = " << config.session_id
          << ", this = " << acd::Address(this);
  return started;
}

void ASRControllerImpl::CancelASR(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "CancelASR");
  KLOG(6) << "[asr controller] cancel asr session_id = " << session_id
          << ", this = " << acd::Address(this);
  asr_handler_->CancelASR(session_id);
}

bool ASRControllerImpl::StopASR(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "StopASR");
  KLOG(6) << "[asr controller] stop asr session_id = " << session_id
          << ", this = " << acd::Address(this);
  return asr_handler_->StopASR(session_id, /*by_self=*/true);
}

bool ASRControllerImpl::RetryASR(const RetryASRParam& param) {
  CHECK_ON_LOOPER(checker_, "RetryASR");
  // The recording is sent again under its own session; the channel is not
  // rejoined for it.
  av::ASRConfig config;
  config.user_id = param.user_id;
  config.lorvid = utils::GetLORVIDStrInfo();
  config.timeout = param.timeout;
  config.share_voice = param.user_share_voice;
  config.session_id = param.session_id;
  const bool started = asr_handler_->RetryASR(config);
  KLOG(6) << "[asr controller] start asr result = " << acd::Flag(started)
          << ", session_id = " << config.session_id
          << ", this = " << acd::Address(this);
  return started;
}

void ASRControllerImpl::ZKVInit() {
  const std::optional<std::string> user_dir = GetCurrentUserDirPath();
  if (!user_dir || user_dir->empty()) {
    KLOG(3) << "[audio dmp manager] failed to get current user dir path";
    // Whatever is open belongs to a user who is no longer signed in.
    user_config_store_.reset();
    store_user_dir_.clear();
    return;
  }
  if (user_config_store_ && store_user_dir_ == *user_dir)
    return;
  user_config_store_.reset();
  store_user_dir_ = *user_dir;
  const std::string dir =
      util::file::MakeChildDirPath(*user_dir, kStoreDirName);
  if (!util::file::EnsureDirExist(dir)) {
    KLOG(3) << "[asr controller] cannot make the store's folder";
    return;
  }
  user_config_store_ = base::zkv::ZKV::Concurrent(
      util::file::MakeFilePath(dir, kStoreFileName),
      base::zkv::ZKVVersionConfig::
          KeepOldVersionAndUseLatestVersionForNewFile());
  if (!user_config_store_)
    KLOG(3) << "[asr controller] cannot open the store";
}

base::zkv::ZKV* ASRControllerImpl::UserConfigStore() {
  // The controller lives as long as the media service, across sign-outs
  // and other users' sign-ins: each user's counter goes to that user's
  // store.
  ZKVInit();
  return user_config_store_.get();
}

void ASRControllerImpl::SetASRProcessingCounter(uint32_t count) {
  CHECK_ON_LOOPER(checker_, "SetASRProcessingCounter");
  if (base::zkv::ZKV* store = UserConfigStore())
    store->SetInt32(kProcessingCounterKey, static_cast<int32_t>(count));
}

uint32_t ASRControllerImpl::GetASRProcessingCounter() {
  CHECK_ON_LOOPER(checker_, "GetASRProcessingCounter");
  base::zkv::ZKV* store = UserConfigStore();
  // Stored as the 32-bit pattern of the count: every count comes back.
  return store
             ? static_cast<uint32_t>(store->GetInt32(kProcessingCounterKey, 0))
             : 0;
}

void ASRControllerImpl::OnMicCaptureStateChanged(const std::string& session_id,
                                                 bool started) {
  CHECK_ON_LOOPER(checker_, "OnMicCaptureStateChanged");
  if (std::shared_ptr<ASREventHandler> handler = event_handler_.lock())
    handler->OnASRAudioStateChanged(started, session_id);
}

void ASRControllerImpl::OnMicVolume(const std::string& session_id,
                                    double volume,
                                    uint32_t max_energy) {
  CHECK_ON_LOOPER(checker_, "OnMicVolume");
  if (std::shared_ptr<ASREventHandler> handler = event_handler_.lock())
    handler->OnASRVolume(volume, max_energy, session_id);
}

void ASRControllerImpl::OnRecognitionResult(const std::string& session_id,
                                            const char* json,
                                            uint32_t length,
                                            int32_t codec_type) {
  CHECK_ON_LOOPER(checker_, "OnRecognitionResult");
  HandleASRResult(json, length, session_id, codec_type);
}

void ASRControllerImpl::HandleASRResult(const char* json,
                                        uint32_t length,
                                        const std::string& session_id,
                                        int32_t codec_type) {
  base::json::JsonValue parsed;
  // Only a JSON object is a result; the text is what the user said and
  // stays out of the line.
  if (!json ||
      parsed.ParseFromJson(json, length, 2, true) != base::json::kJsonParseOk ||
      !parsed.IsObject()) {
    KLOG(3) << "asr result failed";
    return;
  }
  const ASRReplyInfo reply = acd::ReplyInfoFor(parsed);
  if (std::shared_ptr<ASREventHandler> handler = event_handler_.lock())
    handler->OnASRReply(reply, session_id, codec_type);
}

}  // namespace kevda
