/*
 * Turns the JSON text of incoming call commands into callbacks and builds the JSON text of
 * outgoing ones. A payload is parsed, must carry an intent, passes the staleness check, which may
 * move the stored sequence on, and then reaches the callback. The command builders collect their
 * own fields and end in BuildCommand, which lays them over the common fields and uses up a command
 * id. The two directions meet in the stored sequence number, which outgoing commands report back
 * unless their own data replaces it.
 */
#include "kevda/services/media/call/call_command_manager.h"

#include <string_view>
#include <utility>

#include "base/json/json_convert.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/util/number_string.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

using base::variant::Variant;

// The next outgoing command id of the process: shared by every manager and
// never reset, so that the server never sees an id twice from one client
// run. Only the main looper touches it.
int32_t g_next_call_cmd_id = 0;

// Without `advance` this only looks: if the last command took 4, it returns 5, and the next
// command built still carries 5.
int32_t TakeCallCmdId(bool advance) {
  const int32_t id = g_next_call_cmd_id;
  if (advance) {
    // Wraps instead of overflowing, after 2^31 commands.
    g_next_call_cmd_id = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);
  }
  return id;
}

// The intents whose order the server states with "seq" and "cmdId".
bool IsSequencedCallIntent(std::string_view intent) {
  static constexpr std::string_view kSequencedCallIntents[] = {
      "voiceCallStart", "voiceCallEnd", "vadStart", "vadEnd"};
  for (std::string_view sequenced : kSequencedCallIntents) {
    if (intent == sequenced)
      return true;
  }
  return false;
}

// A number rather than a bool, so that the JSON shows 1 or 0 and not true or false.
Variant CallCommandFlag(bool on) {
  return Variant(on ? 1 : 0);
}

}  // namespace

CallCommandManager::CallCommandManager() {
  KLOG(6) << "[call command] alloc, this = " << static_cast<const void*>(this);
}

CallCommandManager::~CallCommandManager() {
  KLOG(6) << "[call command] dealloc, this = "
          << static_cast<const void*>(this);
}

void CallCommandManager::SetRecvCallback(RecvCallback callback) {
  CHECK_ON_LOOPER(checker_, "SetRecvCallback");
  recv_callback_ = std::move(callback);
}

void CallCommandManager::Init() {
  CHECK_ON_LOOPER(checker_, "Init");
  KLOG(6) << "[call command] init, this = " << static_cast<const void*>(this);
  // Both go back together: after 7 was accepted, a "vadStart" with "seq" "5" is stale before this
  // and accepted after it.
  seq_ = 0;
  cmd_id_ = 0;
}

void CallCommandManager::OnRecvMessage(const std::string& payload) {
  CHECK_ON_LOOPER(checker_, "OnRecvMessage");
  Variant message = base::json::JsonStrToVariant(payload);
  // What the server sends is its users' speech: the lines that every build
  // writes name the command and its size, and only the most detailed level
  // shows the content.
  if (!base::variant::IsValidMapWithFieldStrValueNotEmpty(message, "intent") ||
      !CheckIntentValid(message)) {
    KLOG(4) << "[call command] ignore recv message, intent = "
            << message.GetString("intent") << ", length = " << payload.size()
            << ", this = " << static_cast<const void*>(this);
    // A payload that did not parse leaves a null message, so the raw text is shown instead.
    KLOG(7) << "[call command] ignore recv message, message = "
            << (message.IsNull() ? payload : kevda::VariantToString(&message))
            << ", this = " << static_cast<const void*>(this);
    return;
  }
  const std::string intent = message.GetString("intent");
  Variant data = message.Get("data");
  // For an intent outside the sequenced four, or a command without "seq", these two numbers come
  // from earlier commands, not from this message: after an accepted 9, a "stopGenerateRsp" with
  // "seq" "1" is delivered with 9.
  if (recv_callback_)
    recv_callback_(intent, data, seq_, cmd_id_);
}

// Compares "seq" first and "cmdId" only within the same "seq". From a state of 7 and 3: "7" with 2
// is dropped, "8" with 1 is accepted and leaves 8 and 1, and then "7" with 9 is dropped, because a
// high command id does not make up for an older sequence.
bool CallCommandManager::CheckIntentValid(const Variant& message) {
  CHECK_ON_LOOPER(checker_, "CheckIntentValid");
  const std::string intent = message.GetString("intent");
  if (!IsSequencedCallIntent(intent))
    return true;
  const Variant& data = message.Get("data");
  // Without "seq" a "cmdId" is not looked at either, and the stored state stays as it is.
  if (!data.Has("seq"))
    return true;
  // A "seq" that is not decimal text (a number included) counts as 0.
  const int32_t seq = StringToInt32(data.GetString("seq"));
  // Kept because seq_ is overwritten before the command id is compared; the comparison below needs
  // to know whether the sequence really moved.
  const int32_t old_seq = seq_;
  if (seq < seq_) {
    KLOG(4) << "[call command] ignore intent = " << intent
            << ", seq_ = " << seq_ << ", seq = " << seq
            << ", this = " << static_cast<const void*>(this);
    KLOG(7) << "[call command] ignore intent = " << intent
            << ", data= " << kevda::VariantToString(&data)
            << ", this = " << static_cast<const void*>(this);
    return false;
  }
  // Can be stored before the command id is checked: the drop further down needs seq == old_seq, so
  // a dropped command leaves the state unchanged.
  seq_ = seq;
  KLOG(6) << "[call command] check intent valid, update seq = " << seq_
          << ", this = " << static_cast<const void*>(this);
  // Accepted on its sequence number alone; cmd_id_ keeps its value.
  if (!data.Has("cmdId"))
    return true;
  const int32_t id = data.GetInt32("cmdId");
  // An equal id passes, so an exact repeat of a command is delivered again. With a newer sequence
  // number, a lower id is accepted and stored below.
  if (id < cmd_id_ && seq == old_seq) {
    KLOG(4) << "[call command] ignore intent: " << intent
            << " because of cmd not increase :" << id
            << ", this = " << static_cast<const void*>(this);
    KLOG(7) << "[call command] ignore intent: " << intent
            << " data: " << kevda::VariantToString(&data)
            << ", this = " << static_cast<const void*>(this);
    return false;
  }
  cmd_id_ = id;
  KLOG(6) << "[call command] check intent valid, update cmd_id = " << id
          << ", this = " << static_cast<const void*>(this);
  return true;
}

Variant CallCommandManager::BuildCommonData(bool advance) {
  CHECK_ON_LOOPER(checker_, "BuildCommonData");
  Variant common;
  // Text, as in the incoming commands. Sending does not change the number; only an accepted
  // incoming command or Init does.
  common.Set("seq", std::to_string(seq_));
  common.Set("cmdId", TakeCallCmdId(advance));
  common.Set("userId", user_id_);
  common.Set("timestamp",
             static_cast<uint64_t>(util::time::GetTimestampMsec()));
  common.Set("sessionId", session_id_);
  return common;
}

Variant CallCommandManager::BuildPlayerModeData() {
  CHECK_ON_LOOPER(checker_, "BuildPlayerModeData");
  // The id shown here is not reserved: the next command built by any manager carries the same one.
  Variant data = BuildCommonData(false);
  data.Set("is_player_mode", true);
  return data;
}

std::string CallCommandManager::BuildCommand(const std::string& intent,
                                             const Variant& data) {
  CHECK_ON_LOOPER(checker_, "BuildCommand");
  // The common fields go in first, so that an own field of the same name wins: data with "seq"
  // "mine" sends "mine" instead of the stored number. Null data, the default, or a list adds
  // nothing, and the command goes out with the common fields alone.
  Variant common = BuildCommonData(true);
  if (base::variant::IsValidMap(data)) {
    for (const auto& [key, value] : data.AsMap())
      common.Set(key, value);
  }
  Variant command;
  command.Set("data", std::move(common));
  command.Set("intent", intent);
  return base::json::VariantToJsonStr(command);
}

// Shared end of both startCall forms, so that they spend the same cms id: whichever is built first
// carries it. It is spent when the text is built, whether or not that text is then sent, and
// config() shows it empty from then on.
std::string CallCommandManager::BuildStartCall(Variant own) {
  // The cms id goes out once per connect.
  if (!config_.cms_id.empty()) {
    own.Set("cmsId", config_.cms_id);
    config_.cms_id.clear();
  }
  return BuildCommand("startCall", own);
}

std::string CallCommandManager::BuildStartCallCommand(bool bgm_option,
                                                      bool need_greeting) {
  CHECK_ON_LOOPER(checker_, "BuildStartCallCommand");
  Variant own;
  own.Set("bgmOption", CallCommandFlag(bgm_option));
  own.Set("needgreeting", CallCommandFlag(need_greeting));
  return BuildStartCall(std::move(own));
}

std::string CallCommandManager::BuildStartCallCommand(bool bgm_option,
                                                      bool need_greeting,
                                                      int64_t answer_sub_seq,
                                                      int32_t call_status) {
  CHECK_ON_LOOPER(checker_, "BuildStartCallCommand");
  Variant own;
  // These two fields must stay the same as in the shorter form; only the answer position and the
  // call status are added.
  own.Set("bgmOption", CallCommandFlag(bgm_option));
  own.Set("needgreeting", CallCommandFlag(need_greeting));
  own.Set("answersubseq", answer_sub_seq);
  own.Set("callStatus", call_status);
  return BuildStartCall(std::move(own));
}

std::string CallCommandManager::BuildUpdateToneCommand(
    const std::string& tone_id,
    const std::string& source,
    bool interrupt) {
  CHECK_ON_LOOPER(checker_, "BuildUpdateToneCommand");
  Variant own;
  own.Set("source", source);
  own.Set("toneId", tone_id);
  own.Set("interrupt", CallCommandFlag(interrupt));
  return BuildCommand("updateTone", own);
}

std::string CallCommandManager::BuildPauseResumeCommand(bool pause) {
  CHECK_ON_LOOPER(checker_, "BuildPauseResumeCommand");
  // No own fields: the intent alone tells pause from resume.
  return BuildCommand(pause ? "pauseVoicePlayReq" : "resumeVoicePlayReq");
}

std::string CallCommandManager::BuildPlayPreHangupCommand() {
  CHECK_ON_LOOPER(checker_, "BuildPlayPreHangupCommand");
  return BuildCommand("playPreHangupContent");
}

std::string CallCommandManager::BuildQuerySetCommand(
    const std::string& cms_id,
    const std::string& tone_id) {
  CHECK_ON_LOOPER(checker_, "BuildQuerySetCommand");
  Variant own;
  // Comes from the argument, not from the configuration, so this command does not use up the cms
  // id that the next startCall carries.
  own.Set("cmsId", cms_id);
  own.Set("toneId", tone_id);
  own.Set("instanceId", "1");
  return BuildCommand("querySetReq", own);
}

}  // namespace kevda
