/*
 * Picks one of two transports for each voice-list request, the API or the long connection, and
 * hands the result to the callback that came with it. A stored switch and the connection's state
 * at the moment of the call decide the path, and the choice is not revisited once a request is
 * under way. Both paths report through the same outcome type, so a caller cannot tell them apart
 * by shape. The same object relays connection and language notifications to its delegates.
 */
#include "kevda/services/media/tones_controller_impl.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/protocol/user_assets/get_user_tts_tones.pb.h"
#include "kevda/services/media/get_user_tts_tones_rsp_packet.h"
#include "kevda/services/media/media_cgi_manager.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/signal/pb_packet.h"

namespace kevda {
namespace {

namespace pb = vrpc::tavelin_conn::user_assets;

constexpr char kTonesModule[] = "user_assets";
constexpr char kTonesCommand[] = "get_user_tts_tones";

const char* TonesFlag(bool value) {
  return value ? "1" : "0";
}

// Every line but the language change's starts with it.
std::string TonesPrefix(const void* controller) {
  // "%p" on a 64-bit platform commonly needs about 19 bytes ("0x", 16 digits and the terminator),
  // and snprintf cuts off anything beyond 32.
  char address[32];
  std::snprintf(address, sizeof(address), "%p", controller);
  return std::string("[tones controller] this = ") + address + ", ";
}

// A long-connection request that got no reply to read (not sent, or ended
// without one) is answered as a reply with a status error would be: the
// caller always hears back.
ResponseCommonInfo SignalFailure(const std::string& msg) {
  ResponseCommonInfo info;
  info.success = false;
  info.status_code = signal::kPbRspFailed;
  // No business code came back, so 0 stands here even though the request failed; success and
  // status_code carry the failure.
  info.biz_code = 0;
  info.msg = msg;
  return info;
}

}  // namespace

// The object has to be owned by a shared_ptr: without one, weak_from_this() gives an empty
// reference and the replies are dropped as if the controller were gone. That reference is not
// available yet during construction, so nothing here may start a request.
TonesControllerImpl::TonesControllerImpl() {
  CHECK_ON_LOOPER(checker_, "TonesControllerImpl");
  KLOG(6) << TonesPrefix(this) << "alloc";
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->AddConfigChangeListener(kTonesSignalSwitchKey, this);
  if (signal::SignalService* service = signal::QuerySignalService())
    service->AddListener(this);
  if (LocalizationService* localization = QueryLocalizationService())
    localization->AddLocalizationChangeListener(this);
  // Read after registering, so a change that follows the read is still announced through
  // OnConfigChanged.
  UpdateConfig();
}

TonesControllerImpl::~TonesControllerImpl() {
  CHECK_ON_LOOPER(checker_, "~TonesControllerImpl");
  KLOG(6) << TonesPrefix(this) << "dealloc";
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kTonesSignalSwitchKey, this);
  if (signal::SignalService* service = signal::QuerySignalService())
    service->RemoveListener(this);
  if (LocalizationService* localization = QueryLocalizationService())
    localization->RemoveLocalizationChangeListener(this);
  // The weak references have already expired here, so a continuation could no longer reach the
  // controller; cancelling also releases the pending ones together with the callbacks they hold.
  future_scope_.CancelAll();
}

void TonesControllerImpl::RequestTonesInfo(const std::string& agent_id,
                                           TonesInfoCallback&& callback) {
  CHECK_ON_LOOPER(checker_, "RequestTonesInfo");
  // Loaded once, so the logged value and the branch taken agree.
  const bool enable_signal = enable_tones_signal_.load();
  KLOG(6) << TonesPrefix(this) << "fetch tts tone, agent_id = " << agent_id
          << ", enable_tones_siganl = " << TonesFlag(enable_signal);
  if (!enable_signal) {
    FetchTTSTonesForCGI(agent_id, std::move(callback));
    return;
  }
  // A request sent while the connection is down would wait for it until
  // its time-out and then fail; the API request answers now.
  signal::SignalService* service = signal::QuerySignalService();
  // A missing service counts as disconnected, and so does every state other than kConnected.
  if (!service || service->GetState() != signal::kConnected) {
    KLOG(6) << TonesPrefix(this)
            << "long connection not connected, fetch through cgi, state = "
            << (service ? service->GetState() : signal::kDisconnected);
    FetchTTSTonesForCGI(agent_id, std::move(callback));
    return;
  }
  FetchTTSTonesForSignal(*service, agent_id, std::move(callback));
}

void TonesControllerImpl::UpdateTtsConfig(const std::string& agent_id,
                                          int32_t top,
                                          const std::string& tone_id,
                                          int32_t source,
                                          UpdateCallback&& callback) {
  CHECK_ON_LOOPER(checker_, "UpdateTtsConfig");
  MediaCGIManager::GetInstance()->UpdateTtsConfig(
      agent_id, top, tone_id, source,
      [weak = weak_from_this(),
       callback = std::move(callback)](const ResponseCommonInfo& info) {
        // The lock only tests that the controller is alive; the temporary reference ends with the
        // condition. The callback may therefore release the controller, and nothing after it
        // touches a member.
        if (weak.lock() && callback)
          callback(info);
      });
}

void TonesControllerImpl::AddDelegate(TonesControllerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "AddDelegate");
  KLOG(6) << TonesPrefix(this) << "setdelegate";
  // Uniqueness matters for removal: RemoveDelegate erases one entry, so a second copy would stay
  // behind and point to a delegate its owner has since destroyed.
  if (!delegate || std::find(delegates_.begin(), delegates_.end(), delegate) !=
                       delegates_.end()) {
    return;
  }
  delegates_.push_back(delegate);
}

void TonesControllerImpl::RemoveDelegate(TonesControllerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "RemoveDelegate");
  KLOG(6) << TonesPrefix(this) << "setdelegate";
  auto it = std::find(delegates_.begin(), delegates_.end(), delegate);
  // May run from inside a notification, because ForEachDelegate walks a copy and not this vector.
  if (it != delegates_.end())
    delegates_.erase(it);
}

void TonesControllerImpl::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(checker_, "OnConfigChanged");
  if (key == kTonesSignalSwitchKey)
    UpdateConfig();
}

void TonesControllerImpl::OnSignalStateChanged(
    signal::SignalState state,
    signal::SignalState /*last_state*/,
    signal::SignalError /*error*/) {
  CHECK_ON_LOOPER(checker_, "OnSignalStateChanged");
  // All other states collapse to false, so a move between two unconnected states tells the
  // delegates false again; they should not take each call as a flip.
  const bool connected = state == signal::kConnected;
  ForEachDelegate([connected](TonesControllerDelegate& delegate) {
    delegate.OnSignalConnectedChanged(connected);
  });
}

void TonesControllerImpl::OnLanguageChanged(const std::string& language) {
  CHECK_ON_LOOPER(checker_, "OnLanguageChanged");
  KLOG(6) << "on lang change: " << language;
  // Capturing by reference is enough because the delegates are called before this method returns.
  ForEachDelegate([&language](TonesControllerDelegate& delegate) {
    delegate.OnLanguageChanged(language);
  });
}

void TonesControllerImpl::FetchTTSTonesForCGI(const std::string& agent_id,
                                              TonesInfoCallback&& callback) {
  MediaCGIManager::GetInstance()->RequestTonesInfo(
      agent_id, [weak = weak_from_this(), callback = std::move(callback)](
                    const ResponseCommonInfo& info, const TonesInfo& tones) {
        if (weak.lock() && callback)
          callback(info, tones);
      });
}

void TonesControllerImpl::FetchTTSTonesForSignal(signal::SignalService& service,
                                                 const std::string& agent_id,
                                                 TonesInfoCallback&& callback) {
  pb::GetUserTTSTonesReq req;
  req.set_agent_id(agent_id);
  std::string body;
  if (!req.SerializeToString(&body)) {
    KLOG(3) << TonesPrefix(this) << "req serialze fail";
    AnswerFailureLater(std::move(callback), "req serialze fail");
    return;
  }
  std::shared_ptr<signal::PbReqPacket> packet = signal::GeneratePbReqPacket(
      kTonesCommand, body, kTonesModule, req.ShortDebugString());
  // Time-out 0: the long connection bounds the wait itself, and answers a
  // request that outlives it with a status error.
  signal::SignalService::ReplyFuture future =
      service.SendRequest(std::move(packet), 0, FROM_HERE);
  // Shared by the continuation and the refusal below, which never both run.
  auto shared_callback =
      std::make_shared<TonesInfoCallback>(std::move(callback));
  // The callback sits behind a shared_ptr because the lambda is built before the result of Then is
  // known. Had it been moved into the lambda, a refusal would leave nothing to answer with.
  const bool attached = future.Then(
      future_scope_, base::threading::LooperThread::MainLooper(),
      [weak = weak_from_this(),
       shared_callback](const signal::SignalService::ReplyFuture& done) {
        // Held until the continuation ends, so a callback that drops the last outside reference
        // does not destroy the controller halfway through.
        std::shared_ptr<TonesControllerImpl> self = weak.lock();
        if (!self)
          return;
        // Two checks: the future can hold a value that is itself a null reply, and that goes down
        // the failure path too.
        if (done.HasValue() && done.GetValue()) {
          self->OnFetchTTSTonesResponse(done.GetValue(), *shared_callback);
          return;
        }
        // Failed without a reply (a time-out the long connection gave no
        // reply for): the same failure as a reply with a status error.
        const base::future::FutureExecption* error = done.GetException();
        KLOG(3) << TonesPrefix(self.get())
                << "get tts tones failed without reply: "
                << (error ? error->what() : "no reply");
        if (*shared_callback)
          (*shared_callback)(SignalFailure(error ? error->what() : ""),
                             TonesInfo());
      },
      0, FROM_HERE);
  if (!attached) {
    KLOG(3) << TonesPrefix(this) << "get tts tones failed, no continuation";
    AnswerFailureLater(std::move(*shared_callback), "");
  }
}

void TonesControllerImpl::OnFetchTTSTonesResponse(
    const ReplyPtr& reply,
    const TonesInfoCallback& callback) {
  CHECK_ON_LOOPER(checker_, "OnFetchTTSTonesResponse");
  GetUserTTSTonesRspPacket packet;
  packet.Parse(reply);
  KLOG(3) << TonesPrefix(this)
          << "get tts tones failed, code:" << packet.biz_code
          << ", msg:" << packet.message;
  if (!callback)
    return;
  ResponseCommonInfo info;
  // Success follows the packet's result alone. A successful result with biz_code 5 is reported as
  // success with biz_code 5, so callers that care must look at both.
  info.success = packet.result == signal::kPbRspSuccess;
  info.status_code = packet.result;
  info.biz_code = packet.biz_code;
  info.msg = packet.message;
  // The lists are passed whatever the outcome; the caller checks success before using them.
  callback(info, packet.info);
}

void TonesControllerImpl::AnswerFailureLater(TonesInfoCallback&& callback,
                                             const std::string& msg) {
  if (!callback)
    return;
  // Never inside the caller's own call, as a reply never is.
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  // With no looper to post to, answering at once is the only way left to keep the promise of an
  // answer.
  if (!main) {
    callback(SignalFailure(msg), TonesInfo());
    return;
  }
  // msg is copied because the caller's string may be a temporary. The task lies outside
  // future_scope_, so the weak check is what drops it once the controller is gone.
  main->PostTask(FROM_HERE, [weak = weak_from_this(),
                             callback = std::move(callback), msg] {
    if (weak.lock())
      callback(SignalFailure(msg), TonesInfo());
  });
}

void TonesControllerImpl::UpdateConfig() {
  NetworkConfigService* config = QueryNetworkConfigService();
  // The last value stays in force; before any successful read that is false, which means the API.
  if (!config) {
    KLOG(3) << TonesPrefix(this) << kTonesSignalSwitchKey
            << " config changed, config service nullptr!";
    return;
  }
  const bool old_value = enable_tones_signal_.load();
  // The current value serves as the default, so a switch without a configured value stays as it
  // was.
  const bool value = config->GetBool(kTonesSignalSwitchKey, old_value);
  KLOG(3) << TonesPrefix(this) << kTonesSignalSwitchKey
          << " config changed, old = " << TonesFlag(old_value)
          << ", new = " << TonesFlag(value);
  if (value == old_value)
    return;
  enable_tones_signal_.store(value);
  KLOG(6) << TonesPrefix(this)
          << "media_tones_signal_config:" << TonesFlag(value);
}

void TonesControllerImpl::ForEachDelegate(
    const std::function<void(TonesControllerDelegate&)>& notify) {
  // With delegates A, B and C, suppose A removes B and adds D when told. The copy still lists A,
  // B, C; B fails the lookup, C is told and D is not. The lookup compares pointers only, so a
  // delegate destroyed after its removal is never dereferenced.
  const std::vector<TonesControllerDelegate*> snapshot = delegates_;
  for (TonesControllerDelegate* delegate : snapshot) {
    if (std::find(delegates_.begin(), delegates_.end(), delegate) !=
        delegates_.end()) {
      notify(*delegate);
    }
  }
}

}  // namespace kevda
