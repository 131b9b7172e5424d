// The media service's tones controller: the voice lists of an agent, the
// update of the voice chosen for an agent, and the delegates told of the
// long connection's state and of language changes.
//
// The lists come through the API request by default. With the remote switch
// "audio_video.call.tones_signal_switch" on they come over the long
// connection (command "get_user_tts_tones" of module "user_assets"), as long
// as it is connected; without a connection the API request is taken instead,
// so that a switch on never leaves the caller waiting for a connection that
// is not there. A voice update always goes through the API. The controller
// keeps no copy of the lists: each result goes to the callback of the
// request that asked for it, once.
//
// Made by the media service and kept until the service is destroyed. Lives
// on kevda's main looper: its callers, the configuration, long-connection
// and localization notifications and every reply reach it there, and each
// entry checks it; no lock is taken. Replies hold the controller weakly; a
// long-connection request still pending when it goes is dropped with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/empty_mutex.h"
#include "base/threading/future.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/media/tones_controller.h"
#include "kevda/signal/signal_service.h"

namespace kevda {

inline constexpr char kTonesSignalSwitchKey[] =
    "audio_video.call.tones_signal_switch";

class TonesControllerImpl
    : public TonesController,
      public std::enable_shared_from_this<TonesControllerImpl>,
      public OnConfigChangeListener,
      public signal::SignalService::Listener,
      public LocalizationChangeListener {
 public:
  using TonesInfoCallback =
      std::function<void(const ResponseCommonInfo&, const TonesInfo&)>;
  using UpdateCallback = std::function<void(const ResponseCommonInfo&)>;

  // Listens to the switch, the long connection and the language where
  // those services exist, and reads the switch.
  TonesControllerImpl();
  ~TonesControllerImpl() override;
  TonesControllerImpl(const TonesControllerImpl&) = delete;
  TonesControllerImpl& operator=(const TonesControllerImpl&) = delete;

  // TonesController. An empty callback is allowed: the request is still
  // sent, its answer dropped.
  void RequestTonesInfo(const std::string& agent_id,
                        TonesInfoCallback&& callback) override;
  void UpdateTtsConfig(const std::string& agent_id,
                       int32_t top,
                       const std::string& tone_id,
                       int32_t source,
                       UpdateCallback&& callback) override;
  // A delegate already there, or null, is not added again; removing one
  // that is not there changes nothing.
  void AddDelegate(TonesControllerDelegate* delegate) override;
  void RemoveDelegate(TonesControllerDelegate* delegate) override;

  // OnConfigChangeListener: "audio_video.call.tones_signal_switch" only.
  void OnConfigChanged(const std::string& key) override;
  // signal::SignalService::Listener: every delegate, in order, with whether
  // the connection is now connected.
  void OnSignalStateChanged(signal::SignalState state,
                            signal::SignalState last_state,
                            signal::SignalError error) override;
  // LocalizationChangeListener: every delegate, in order.
  void OnLanguageChanged(const std::string& language) override;

 private:
  using ReplyPtr = std::shared_ptr<signal::PbRspPacket>;

  void FetchTTSTonesForCGI(const std::string& agent_id,
                           TonesInfoCallback&& callback);
  void FetchTTSTonesForSignal(signal::SignalService& service,
                              const std::string& agent_id,
                              TonesInfoCallback&& callback);
  void OnFetchTTSTonesResponse(const ReplyPtr& reply,
                               const TonesInfoCallback& callback);
  // Answers `callback` with the failure of a request that got no reply,
  // from a task of the main looper.
  void AnswerFailureLater(TonesInfoCallback&& callback, const std::string& msg);
  void UpdateConfig();
  // Calls `notify` on each delegate in order; one removed meanwhile is
  // skipped, one added meanwhile waits for the next notification.
  void ForEachDelegate(
      const std::function<void(TonesControllerDelegate&)>& notify);

  std::vector<TonesControllerDelegate*> delegates_;
  // The long-connection requests still pending; going with the controller,
  // it drops their continuations unrun.
  base::future::ThreadSafeableFutureScope<ReplyPtr, base::empty_mutex>
      future_scope_;
  // The last value read of the switch.
  std::atomic<bool> enable_tones_signal_{false};
  const base::threading::LooperChecker checker_{"TonesControllerImpl"};
};

}  // namespace kevda
