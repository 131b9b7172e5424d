// The command language of a call: builds the JSON text of every command the
// call controller sends on the control stream, and parses, checks and hands
// back every command that arrives there. It does no input or output of its
// own: the controller frames what it builds (call_command_frame.h), and
// unframes what it receives before OnRecvMessage.
//
// An outgoing command is {"intent": <name>, "data": {<common fields>, <the
// command's own fields>}}. The common fields: "seq", the last accepted
// incoming sequence number as decimal text; "cmdId", a number from one
// process-wide counter that every builder advances, whichever manager builds
// (an id never comes twice in one run of the process, across calls);
// "userId"; "timestamp" in milliseconds; "sessionId". An own field of the
// same name replaces a common one.
//
// An incoming command of the sequenced intents ("voiceCallStart",
// "voiceCallEnd", "vadStart", "vadEnd") is stale, and dropped, when its
// "data"."seq" (decimal text; anything else counts as 0) is below the last
// accepted one, or when it repeats that sequence number with a lower
// "cmdId". Other intents pass without a check. A payload that is not a JSON
// object with a non-empty text "intent" is dropped before any check.
//
// Each call controller owns one manager; every operation runs on kevda's
// main looper, and so does the process-wide counter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "kevda/av/media_records.h"

namespace kevda {

class CallCommandManager {
 public:
  // An accepted command: its intent, its "data" (null when it had none), and
  // the manager's sequence number and command id after the check.
  using RecvCallback = std::function<void(const std::string& intent,
                                          const base::variant::Variant& data,
                                          int32_t seq,
                                          int32_t cmd_id)>;

  CallCommandManager();
  virtual ~CallCommandManager();
  CallCommandManager(const CallCommandManager&) = delete;
  CallCommandManager& operator=(const CallCommandManager&) = delete;

  // Replaces the callback of accepted commands. Without one, accepted
  // commands are dropped (the check has still advanced the sequence).
  void SetRecvCallback(RecvCallback callback);

  // Forgets the incoming sequence (back to 0, 0); the controller calls it
  // whenever the call is disconnected. The outgoing counter, the ids and the
  // configuration stay.
  void Init();

  // One received payload, frame header removed.
  void OnRecvMessage(const std::string& payload);

  // The sequence check of one parsed command: false when it is stale. An
  // accepted command of a sequenced intent advances the sequence.
  bool CheckIntentValid(const base::variant::Variant& message);

  // The common fields; with `advance`, the outgoing counter moves on.
  base::variant::Variant BuildCommonData(bool advance);
  // The common fields without using up a command id, plus
  // "is_player_mode": true.
  base::variant::Variant BuildPlayerModeData();

  // Each builder returns the command's JSON text and advances the counter
  // once. `data`'s entries, when it is a map, follow the common fields.
  std::string BuildCommand(const std::string& intent,
                           const base::variant::Variant& data = {});
  // "startCall" with "bgmOption" and "needgreeting" (0 or 1), and the
  // configuration's cms id as "cmsId" once per connect: the first startCall
  // after set_config carries it, later ones do not.
  std::string BuildStartCallCommand(bool bgm_option, bool need_greeting);
  // The same with "answersubseq" and "callStatus" before "cmsId".
  std::string BuildStartCallCommand(bool bgm_option,
                                    bool need_greeting,
                                    int64_t answer_sub_seq,
                                    int32_t call_status);
  std::string BuildUpdateToneCommand(const std::string& tone_id,
                                     const std::string& source,
                                     bool interrupt);
  // "pauseVoicePlayReq" or "resumeVoicePlayReq".
  std::string BuildPauseResumeCommand(bool pause);
  std::string BuildPlayPreHangupCommand();
  // "querySetReq" with "cmsId", "toneId" and "instanceId" "1".
  std::string BuildQuerySetCommand(const std::string& cms_id,
                                   const std::string& tone_id);

  // The last accepted incoming sequence number and command id; the
  // controller copies them into its connect record.
  int32_t seq() const { return seq_; }
  int32_t cmd_id() const { return cmd_id_; }

  // Written into every outgoing command. The controller sets them after
  // every successful connect (and the user id when it changes).
  void set_user_id(const std::string& user_id) { user_id_ = user_id; }
  void set_session_id(const std::string& session_id) {
    session_id_ = session_id;
  }
  // The connect's configuration; only its cms id is read here.
  void set_config(const CallConfig& config) { config_ = config; }
  const CallConfig& config() const { return config_; }

 private:
  std::string BuildStartCall(base::variant::Variant own);

  const base::threading::LooperChecker checker_{"CallCommandManager"};
  int32_t seq_ = 0;
  int32_t cmd_id_ = 0;
  std::string user_id_;
  std::string session_id_;
  RecvCallback recv_callback_;
  CallConfig config_;
};

}  // namespace kevda
