/*
 * Takes a call from the page's request to the legacy model's connect, and mirrors model events
 * into the states the page observes. HandleConnect gathers the parameters in `connect_map_`,
 * PrepareConnect opens an attempt and fetches the call config if no successful fetch is at hand,
 * and TryConnect completes the map and hands it over. A fetch usually answers later, so its
 * completion runs TryConnect again. `report_connect_info_` collects the measures of the attempt
 * and is sent and emptied by CallSetReportConnectInfo; an empty trace id in it means that no
 * measures are waiting. Handlers run on one looper, so this shared state has no lock.
 */
#include "quenmark/models/call/call_main_view_model_impl.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "util/networkinfo/network_info.h"
#include "util/time/time_util.h"

// Undefined again at the end of the file, so that the name does not reach other sources built into
// the same unit.
#define CALL_MAIN_LOG(level) KLOG(level) << "[call main vm] "

namespace tv::Call {
namespace call_main_view_model_detail {

using Variant = base::variant::Variant;
using LegacyCall = biz_methods::Call;
using CallStub = CallBizModelStub;
using TonesStub = Tones::TonesBizModelStub;

constexpr char kSceneTypeMiravelO[] = "miravel-o";
constexpr char kToneSettingsEvent[] =
    "OnPageMod#VoiceCallPage#main_mod#tone_settings";
constexpr char kPageEnterEvent[] = "OnPageEnter#VoiceCallPage#main_mod#null";
// The legacy model's video state of a running camera.
constexpr int32_t kVideoStateOn = 2;
// The legacy model's background-music switch that is on.
constexpr int64_t kBgmEnabled = 1;

// Read and written on kevda's main looper only; atomic all the same, so
// that the logs of two cases on two main loopers never race.
std::atomic<uint64_t> g_create_count{0};
std::atomic<uint64_t> g_dispose_count{0};

// No active network information counts as not connected.
inline bool IsNetworkConnected() {
  std::shared_ptr<util::networkinfo::INetworkInfo> info =
      util::networkinfo::GetActiveNetworkInfo();
  return info && info->IsConnected();
}

// The tick clock gives an attempt's begin time and provisional trace id; the wall clock gives the
// later trace ids and the fetch cost. Values of the two clocks must not be subtracted from each
// other.
inline uint64_t TickNowMs() {
  return static_cast<uint64_t>(util::time::GetTickTimestampMsec());
}

inline int64_t WallNowMs() {
  return util::time::GetTimestampMsec();
}

// The tone the tone model has in use; empty without the model.
inline Tones::TTSConfig SelectedTone() {
  std::optional<Tones::TonesBizModelProxy> tones =
      Tones::TonesBizModelProxy::Create();
  if (!tones)
    return Tones::TTSConfig();
  std::unique_ptr<TonesStub::GetSelectToneResult> answer =
      tones->GetSelectTone(TonesStub::GetSelectToneArgs());
  // A missing answer gives the same empty tone as a missing model, so callers need to test only
  // `tone_id`.
  return answer ? answer->tts_config : Tones::TTSConfig();
}

}  // namespace call_main_view_model_detail

namespace main_detail = call_main_view_model_detail;

CallMainViewModelImpl::CallMainViewModelImpl() = default;

CallMainViewModelImpl::~CallMainViewModelImpl() = default;

void CallMainViewModelImpl::OnCreate() {
  CallMainViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  // The counter goes up at the end of OnCreate, so the log shows how many were created before this
  // one: the first logs 0.
  CALL_MAIN_LOG(6) << "on create, create count = "
                   << main_detail::g_create_count.load()
                   << ", this = " << static_cast<const void*>(this);
  if (kevda::BaseModel* legacy = LegacyCallModel()) {
    // Comes before the subscriptions, so events fired inside this call do not reach this view
    // model.
    legacy->Call(main_detail::LegacyCall::Sync::kClearCallError, nullptr,
                 nullptr);
    // Every subscription of this view model to the legacy model ends with
    // its scope, before the view model goes, under its own key (the state
    // manager has its own).
    CallModelSubscription subscriptions(view_model_scope(),
                                        CallModelSubscriberKey(this));
    subscriptions.On(main_detail::LegacyCall::Event::kVideoStateChanged,
                     [this](const base::variant::Variant* params) {
                       OnVideoStateChanged(params);
                     });
    subscriptions.On(main_detail::LegacyCall::Event::kNeedStartCallIntercept,
                     [this](const base::variant::Variant* params) {
                       OnNeedStartCallIntercept(params);
                     });
  }
  if (std::optional<Tones::TonesBizModelProxy> tones =
          Tones::TonesBizModelProxy::Create()) {
    tones->SubscribeOnUiStyleChangedEvent(
        view_model_scope(),
        [this](const main_detail::TonesStub::OnUiStyleChangedEvent& event) {
          OnUiStyleChangedEvent(event);
        });
    tones->SubscribeOnSelectToneChangedEvent(
        view_model_scope(),
        [this](const main_detail::TonesStub::OnSelectToneChangedEvent& event) {
          OnSelectToneChangedEvent(event);
        });
    // The event tells only of changes, so the current style has to be read once. Reading after
    // subscribing leaves no gap in which a change could be missed; without an answer the style is
    // 0.
    std::unique_ptr<main_detail::TonesStub::GetUIStyleResult> style =
        tones->GetUIStyle(main_detail::TonesStub::GetUIStyleArgs());
    ui_style_->SetValue(static_cast<MainUIStyle>(style ? style->ui_style : 0));
  }
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    // Paired with MarkCallDisposed in OnDispose; each view model sends both, so keep the two in
    // step.
    call->MarkCallCreated(main_detail::CallStub::MarkCallCreatedArgs());
    call->SubscribeOnShowToastEvent(
        view_model_scope(),
        [this](const main_detail::CallStub::OnShowToastEvent& event) {
          OnShowToastEvent(event);
        });
    call->SubscribeOnReconnectEvent(
        view_model_scope(),
        [this](const main_detail::CallStub::OnReconnectEvent& event) {
          OnReconnectEvent(event);
        });
    call->SubscribeOnRecommendVisibleEvent(
        view_model_scope(),
        [this](const main_detail::CallStub::OnRecommendVisibleEvent& event) {
          OnRecommendVisibleEvent(event);
        });
  }
  ++main_detail::g_create_count;
}

void CallMainViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  CALL_MAIN_LOG(6) << "on dispose, dispose count = "
                   << main_detail::g_dispose_count.load()
                   << ", this = " << static_cast<const void*>(this);
  // The counterpart of HandleInitContext's kInitContext. It is sent whether or not the page ever
  // initialised the context.
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(main_detail::LegacyCall::Sync::kUnInitContext, nullptr,
                 nullptr);
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create())
    call->MarkCallDisposed(main_detail::CallStub::MarkCallDisposedArgs());
  ++main_detail::g_dispose_count;
  // The base class is disposed last, the reverse of OnCreate, so the steps above still run on a
  // view model that is not yet disposed.
  CallMainViewModelStub::OnDispose();
}

void CallMainViewModelImpl::HandleInitContext(InitContextArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleInitContext");
  CALL_MAIN_LOG(6) << "handle init context, vosket url = " << args.peer_url
                   << ", model_path = " << args.model_path
                   << ", this = " << static_cast<const void*>(this);
  base::variant::Variant map(base::variant::kVariantTypeMap);
  map.Set("vosket_url", base::variant::Variant(args.peer_url));
  map.Set("model_path", base::variant::Variant(args.model_path));
  map.Set("sa_ip", base::variant::Variant(args.sa_ip));
  // An empty path is logged as an error but does not stop the call below: the legacy model still
  // receives the map.
  if (args.model_path.empty()) {
    CALL_MAIN_LOG(1)
        << "handle init context error, model_path empty! check logic!!"
        << ", this = " << static_cast<const void*>(this);
  }
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(main_detail::LegacyCall::Sync::kInitContext, &map, nullptr);
}

void CallMainViewModelImpl::HandleConnect(ConnectArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleConnect");
  const ConnectParams& p = args.params;
  CALL_MAIN_LOG(6) << "handle connect, this = "
                   << static_cast<const void*>(this)
                   << ", main state = " << main_state()
                   << ", agent id = " << p.agent_id;
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (call) {
    // Recorded before the network check, so the typed model knows the agent even when the attempt
    // fails for lack of a network.
    main_detail::CallStub::SetCurrentCallAgentIdArgs agent;
    agent.agent_id = p.agent_id;
    call->SetCurrentCallAgentId(std::move(agent));
  }
  report_connect_info_.from_connect = true;

  using base::variant::Variant;
  Variant map(base::variant::kVariantTypeMap);
  map.Set("agent_id", Variant(p.agent_id));
  // The id known so far, possibly from an earlier fetch. TryConnect writes it again once the
  // config has arrived.
  map.Set("voice_call_id", Variant(call_base_info_->value().voice_call_id));
  map.Set("voice_share", Variant(p.voice_share));
  map.Set("is_temporary", Variant(p.is_temporary));
  map.Set("voice_interrupt", Variant(p.voice_interrupt));
  map.Set("route_env", Variant(p.route_env));
  map.Set("project_id", Variant(p.project_id));
  map.Set("cms_id", Variant(p.cms_id));
  map.Set("reconnect_if_not_join", Variant(p.reconnect_if_not_join));
  // Replaces the whole map, so a tone or trace id left by an earlier attempt is gone. It must be
  // in place before PrepareConnect, because FetchCallConfig takes the agent id from it and
  // TryConnect adds to it.
  connect_map_ = std::move(map);

  if (call) {
    // Set before PrepareConnect, which may reach ReportPageEnter in the same call; that report
    // reads the enter type back from the typed model.
    main_detail::CallStub::SetCurrentReportDataArgs report;
    report.enter_type = p.report_data.enter_type;
    report.widget_id = p.report_data.widget_id;
    report.preview_page = p.report_data.preview_page;
    call->SetCurrentReportData(std::move(report));
  }

  // A first connect without a network is marked as failed in the legacy model, while the two
  // reconnect paths show a toast and leave the model alone. No fetch is started and no attempt is
  // opened.
  if (main_detail::IsNetworkConnected()) {
    PrepareConnect(true);
    return;
  }
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(main_detail::LegacyCall::Sync::kMarkConnectFailed, nullptr,
                 nullptr);
}

void CallMainViewModelImpl::HandleClickReConnect(ClickReConnectArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleClickReConnect");
  CALL_MAIN_LOG(6) << "handle click reconnect, main state = " << main_state()
                   << ", this = " << static_cast<const void*>(this)
                   << ", sub_state = " << sub_state();
  // Only a connection that failed (the legacy model's code 200) is offered
  // again.
  if (main_state() != kCallMainStateIdle ||
      sub_state() != kCallSubStateServerError)
    return;
  if (main_detail::IsNetworkConnected()) {
    // The parameters of the last HandleConnect are still in `connect_map_` and serve again; false
    // marks the attempt as a reconnect in its report.
    PrepareConnect(false);
    return;
  }
  call_vm_detail::ShowCallToast(kToastNoNetwork);
}

void CallMainViewModelImpl::HandleShowToast(ShowToastArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleShowToast");
  call_vm_detail::ShowCallToast(static_cast<int32_t>(args.toast_key));
}

void CallMainViewModelImpl::OnShowToastEvent(
    const CallBizModelStub::OnShowToastEvent& event) {
  CHECK_ON_LOOPER(checker_, "OnShowToastEvent");
  CALL_MAIN_LOG(6) << "on show toast event, key = " << event.toast_key
                   << ", this = " << static_cast<const void*>(this)
                   << ", content = " << event.toast_content;
  // The empty value first: a toast equal to the last one would otherwise
  // notify nobody and the page would not show it again.
  if (!event.toast_content.empty()) {
    toast_content_->SetValue(std::string());
    toast_content_->SetValue(event.toast_content);
    return;
  }
  // Reached only when the event has no text, so text wins over the key. Key 15 without text writes
  // 0 and then 15; with text, `toast_key_` stays as it was.
  toast_key_->SetValue(static_cast<ToastKey>(0));
  toast_key_->SetValue(static_cast<ToastKey>(event.toast_key));
}

void CallMainViewModelImpl::OnReconnectEvent(
    const CallBizModelStub::OnReconnectEvent&) {
  CHECK_ON_LOOPER(checker_, "OnReconnectEvent");
  const bool connected = main_detail::IsNetworkConnected();
  CALL_MAIN_LOG(6) << "on reconnect event, main_state = " << main_state()
                   << "connected = " << call_vm_detail::Flag(connected)
                   << ", this = " << static_cast<const void*>(this);
  // A reconnect makes sense only from idle; a call that is connecting or connected is left as it
  // is.
  if (main_state() != kCallMainStateIdle)
    return;
  if (connected) {
    // Goes past PrepareConnect: no new fetch and no new begin time. TryConnect works from the
    // stored fetch result, so with none yet it sends nothing, and after a failed fetch it marks
    // the connection failed again.
    TryConnect();
    return;
  }
  call_vm_detail::ShowCallToast(kToastNoNetwork);
}

void CallMainViewModelImpl::OnRecommendVisibleEvent(
    const CallBizModelStub::OnRecommendVisibleEvent& event) {
  CHECK_ON_LOOPER(checker_, "OnRecommendVisibleEvent");
  CALL_MAIN_LOG(6) << "recommend visible event, this = "
                   << static_cast<const void*>(this)
                   << ", visible = " << call_vm_detail::Flag(event.visible);
  recommend_visible_->SetValue(event.visible);
}

void CallMainViewModelImpl::OnUiStyleChangedEvent(
    const Tones::TonesBizModelStub::OnUiStyleChangedEvent& event) {
  CHECK_ON_LOOPER(checker_, "OnUiStyleChangedEvent");
  ui_style_->SetValue(static_cast<MainUIStyle>(event.ui_style));
}

void CallMainViewModelImpl::OnSelectToneChangedEvent(
    const Tones::TonesBizModelStub::OnSelectToneChangedEvent&) {
  CHECK_ON_LOOPER(checker_, "OnSelectToneChangedEvent");
  CALL_MAIN_LOG(6) << "on select tone changed, main state = " << main_state()
                   << ", this = " << static_cast<const void*>(this);
  // A call being set up takes the tone with its connect.
  if (main_state() == kCallMainStateConnecting)
    return;
  // The event's own content is not used; the tone is asked from the tone model, the same source
  // TryConnect uses.
  const Tones::TTSConfig tone = main_detail::SelectedTone();
  const bool support_bgm =
      static_cast<int64_t>(ui_style_->value()) == kUiStyleWithBgm;
  using base::variant::Variant;
  Variant map(base::variant::kVariantTypeMap);
  map.Set("tone_id", Variant(tone.tone_id));
  map.Set("tone_source", Variant(tone.source));
  map.Set("support_bgm", Variant(support_bgm));
  map.Set("voice_interrupt", Variant("0"));
  CALL_MAIN_LOG(6) << "on select tone changed, tone_id " << tone.tone_id
                   << ", source = " << tone.source
                   << ", this = " << static_cast<const void*>(this);
  // Only the music support is kept for a later connect. The tone need not be, since TryConnect
  // asks for the selected one again.
  connect_map_.Set("support_bgm", Variant(support_bgm));
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(main_detail::LegacyCall::Sync::kUpdateTone, &map, nullptr);
}

void CallMainViewModelImpl::OnVideoStateChanged(
    const base::variant::Variant* params) {
  CHECK_ON_LOOPER(checker_, "OnVideoStateChanged");
  const int32_t state = params ? params->GetInt32("state") : 0;
  CALL_MAIN_LOG(6) << "video state changed, this = "
                   << static_cast<const void*>(this) << ", state = " << state;
  // Missing params read as state 0, and any state but 2 counts as off.
  video_on_->SetValue(state == main_detail::kVideoStateOn);
}

// The params are the sender's own map, hence the const_cast. The entry has to be written before
// this handler returns; a posted task would be too late for the sender's read.
void CallMainViewModelImpl::OnNeedStartCallIntercept(
    const base::variant::Variant* params) {
  CHECK_ON_LOOPER(checker_, "OnNeedStartCallIntercept");
  CALL_MAIN_LOG(6) << "on need start call intercept";
  // The legacy model reads the map back once its subscribers have returned:
  // the entry tells it that a call page is there.
  if (params)
    const_cast<base::variant::Variant*>(params)->Set("call_main",
                                                     base::variant::Variant(1));
}

// --- The connection sequence ---

void CallMainViewModelImpl::PrepareConnect(bool from_connect) {
  report_connect_info_.from_connect = from_connect;
  report_connect_info_.begin_time = main_detail::TickNowMs();
  // A provisional id, such as "random_5000" at tick 5000. It gives an attempt whose fetch fails an
  // id to report, and being non-empty it tells OnFetchCallConfigResult that measures are waiting.
  report_connect_info_.trace_id =
      "random_" + std::to_string(main_detail::TickNowMs());
  KLOG(6) << "fetch_call_config_result_("
          << call_vm_detail::Flag(fetch_call_config_result_.has_value()) << ")";
  // No result and a failed result are treated alike here, so a failed fetch is tried again with
  // the next attempt.
  if (fetch_call_config_result_.value_or(false)) {
    // A successful fetch serves the view model's life.
    TryConnect();
    return;
  }
  if (IsFetchRunning()) {
    // One attempt, one connect: the running fetch's completion tries it,
    // with this attempt's measures.
    CALL_MAIN_LOG(6) << "fetch call config running, the attempt waits, this = "
                     << static_cast<const void*>(this);
    return;
  }
  // Drops the failure of an earlier fetch. If it stayed, the TryConnect at the end would mark this
  // attempt as failed while its own fetch is still running.
  fetch_call_config_result_.reset();
  // Tells whether the fetch was answered inside the call: with 3 before and 4 after, the
  // completion has run TryConnect, and a second run here would act on the attempt twice.
  const uint64_t completions = fetch_completions_;
  FetchCallConfig();
  // A fetch answered at once has tried the attempt already.
  if (fetch_completions_ != completions)
    return;
  // With the answer still to come, there is no result yet and CheckFetchCallConfigResult stops
  // this run quietly. The completion makes the real attempt.
  TryConnect();
}

// The job is held weakly, so one that has been released counts as not running, as does one that is
// no longer pending.
bool CallMainViewModelImpl::IsFetchRunning() const {
  std::shared_ptr<FetchJob> job = fetch_job_.lock();
  return job && job->state() == FetchJob::State::kPending;
}

void CallMainViewModelImpl::FetchCallConfig() {
  CALL_MAIN_LOG(6) << "fetch call config begin, this = "
                   << static_cast<const void*>(this);
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  // Without the typed model or a job, no result is stored, so PrepareConnect's TryConnect ends
  // without connecting and without marking a failure.
  if (!call)
    return;
  const int64_t start_ms = main_detail::WallNowMs();
  main_detail::CallStub::FetchCallConfigArgs args;
  args.agent_id = connect_map_.GetString("agent_id");
  std::shared_ptr<FetchJob> job =
      call->FetchCallConfig(view_model_scope(), std::move(args));
  if (!job)
    return;
  // Kept before the handler is attached, since a job that already has its answer may run the
  // handler at once.
  fetch_job_ = job;
  // The scope ends the job (and drops this handler) before the view model
  // goes.
  job->OnResult(
      [this, start_ms](const main_detail::CallStub::FetchCallConfigResult& r) {
        OnFetchCallConfigResult(r, start_ms);
      });
}

void CallMainViewModelImpl::OnFetchCallConfigResult(
    const CallBizModelStub::FetchCallConfigResult& result,
    int64_t start_ms) {
  CHECK_ON_LOOPER(checker_, "OnFetchCallConfigResult");
  // Counted for success and failure alike, and before TryConnect, because PrepareConnect compares
  // this number to learn that the attempt has been dealt with.
  ++fetch_completions_;
  // The wall clock can be set back during the fetch: a start of 5000 and an end of 4200 give -800,
  // stored as 0. Cast to unsigned without that limit, it would become a huge cost.
  const int64_t cost = main_detail::WallNowMs() - start_ms;
  // An empty trace id means that the measures have been sent and cleared; writing the cost then
  // would put it into the next attempt's report.
  if (!report_connect_info_.trace_id.empty())
    report_connect_info_.fetch_call_config_cost =
        static_cast<uint64_t>(cost > 0 ? cost : 0);
  if (!result.result.success) {
    // Stored before TryConnect, which reads the false and marks the attempt failed; the error code
    // must be there by then to go out with that report.
    fetch_call_config_result_ = false;
    report_connect_info_.error_code = kReportFetchFailed;
  } else {
    fetch_call_config_result_ = true;
    call_config_ = result.config;
    // Changed on a copy and written back in one step, so observers see the call id and the session
    // id change together.
    CallBaseInfo info = call_base_info_->value();
    info.voice_call_id = call_config_.voice_call_config.voice_call_id;
    // A session id already present is kept, and the typed model is told only when this fetch
    // supplies it. Later trace ids are built from it.
    if (info.session_id.empty()) {
      info.session_id = call_config_.conversation_id;
      if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
        main_detail::CallStub::SetCurrentCallSessionIdArgs session;
        session.session_id = info.session_id;
        call->SetCurrentCallSessionId(std::move(session));
      }
    }
    call_base_info_->SetValue(std::move(info));
    if (!report_connect_info_.trace_id.empty()) {
      // Takes the place of the provisional id: conversation "c1" at wall time 1700 gives
      // "c1_1700". TryConnect puts its own id over this one unless the call is already connected.
      report_connect_info_.trace_id = call_config_.conversation_id + "_" +
                                      std::to_string(main_detail::WallNowMs());
    }
  }
  // Runs after a failed fetch as well, since this is the path that sends the report and marks the
  // attempt failed. A config with the security code is a successful fetch, so its connection is
  // attempted here and ended later by the delayed disconnect.
  TryConnect();
  // The attempt above has been reported already: the code goes with the
  // next report.
  if (call_config_.voice_call_config.error_code == kSecurityErrorCode) {
    report_connect_info_.error_code = kReportSecurityStop;
    HandleVoiceCallSecurityError(call_config_.voice_call_config.error_message);
  }
}

// Three outcomes: no result yet returns false without a trace, a success returns true, and a
// failure sends the report, marks the connection failed and returns false.
bool CallMainViewModelImpl::CheckFetchCallConfigResult() {
  base::variant::Variant map(base::variant::kVariantTypeMap);
  // Taken before CallSetReportConnectInfo clears the trace id, so that the failure mark carries
  // the same id as the report.
  map.Set("trace_id", base::variant::Variant(report_connect_info_.trace_id));
  if (!fetch_call_config_result_.has_value())
    return false;
  if (*fetch_call_config_result_)
    return true;
  CallSetReportConnectInfo();
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(main_detail::LegacyCall::Sync::kMarkConnectFailed, &map,
                 nullptr);
  return false;
}

// Completes `connect_map_` and asks the legacy model to connect. Callable at any time: it returns
// early when the call is connected or when there is no successful fetch to work from.
void CallMainViewModelImpl::TryConnect() {
  CHECK_ON_LOOPER(checker_, "TryConnect");
  if (main_state() == kCallMainStateConnected) {
    CALL_MAIN_LOG(3) << "try connect error, already connected! this = "
                     << static_cast<const void*>(this);
    return;
  }
  if (!CheckFetchCallConfigResult())
    return;
  using base::variant::Variant;
  const CallBaseInfo& info = call_base_info_->value();
  // Each attempt gets its own id: session "s1" at wall time 1700 gives "s1_1700". The connect map,
  // the report and, on success, the typed model all carry this same one.
  const std::string trace =
      info.session_id + "_" + std::to_string(main_detail::WallNowMs());
  connect_map_.Set("trace_id", Variant(trace));
  connect_map_.Set("voice_call_id", Variant(info.voice_call_id));
  // Once per view model, at the first attempt that has a config. It comes before the connect
  // itself, so these reports go out even when the legacy model then refuses.
  if (!first_connect_reported_) {
    RefreshVideoOnState();
    ReportToneSettings();
    ReportPageEnter();
    first_connect_reported_ = true;
  }
  connect_map_.Set("scene_type",
                   Variant(call_config_.phone_config.support_miravel_o
                               ? main_detail::kSceneTypeMiravelO
                               : ""));
  // The tone is chosen in three steps: the one selected in the tone model, else one already in the
  // map from an earlier attempt, else the config's default. With nothing selected, a map fresh
  // from HandleConnect and a config tone "t7", the call uses "t7". The source is set along with
  // the id, so the pair always comes from one place.
  const Tones::TTSConfig tone = main_detail::SelectedTone();
  if (!tone.tone_id.empty()) {
    connect_map_.Set("tone_id", Variant(tone.tone_id));
    connect_map_.Set("tone_source", Variant(tone.source));
  }
  if (!base::variant::IsValidMapWithFieldStrValueNotEmpty(connect_map_,
                                                          "tone_id")) {
    connect_map_.Set("tone_id",
                     Variant(call_config_.voice_call_config.tone_id));
    connect_map_.Set("tone_source",
                     Variant(call_config_.voice_call_config.source));
  }
  // Must come before CallSetReportConnectInfo, which sends this id and then clears it.
  report_connect_info_.trace_id = trace;
  connect_map_.Set(
      "support_bgm",
      Variant(static_cast<int64_t>(ui_style_->value()) == kUiStyleWithBgm));
  // Sent ahead of kConnect, so the legacy model has the measures of the attempt before it starts
  // to connect.
  CallSetReportConnectInfo();
  CALL_MAIN_LOG(6) << "try connect, args = "
                   << kevda::VariantToString(&connect_map_)
                   << ", this = " << static_cast<const void*>(this);
  // Stays false without a legacy model, which is then handled like a refused connect.
  bool connected = false;
  if (kevda::BaseModel* legacy = LegacyCallModel())
    connected = legacy->Call(main_detail::LegacyCall::Sync::kConnect,
                             &connect_map_, nullptr);
  // The typed model learns the id only of an accepted connect. The call's duration is counted from
  // the moment the id is set, so a refused attempt must not restart it.
  if (connected) {
    if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
      main_detail::CallStub::SetCurrentCallTraceIdArgs args;
      args.trace_id = trace;
      call->SetCurrentCallTraceId(std::move(args));
    }
  }
  CALL_MAIN_LOG(6) << "try connect, result = "
                   << call_vm_detail::Flag(connected)
                   << ", this = " << static_cast<const void*>(this);
}

void CallMainViewModelImpl::CallSetReportConnectInfo() {
  using base::variant::Variant;
  ReportConnectInfo& r = report_connect_info_;
  Variant map(base::variant::kVariantTypeMap);
  map.Set("trace_id", Variant(r.trace_id));
  map.Set("begin_time", Variant(r.begin_time));
  map.Set("error_code", Variant(r.error_code));
  map.Set("fetch_call_config_cost", Variant(r.fetch_call_config_cost));
  map.Set("from_connect", Variant(r.from_connect));
  CALL_MAIN_LOG(6) << "this = " << static_cast<const void*>(this)
                   << ", set report connect info, params = "
                   << kevda::VariantToString(&map);
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(main_detail::LegacyCall::Sync::kSetReportConnectInfo, &map,
                 nullptr);
  // Cleared even when there was no legacy model to send to, so that one attempt's measures do not
  // leak into the next. `from_connect` is kept; PrepareConnect sets it for each attempt.
  r.trace_id.clear();
  r.begin_time = 0;
  r.error_code = 0;
  r.fetch_call_config_cost = 0;
}

// Shows the toast with the server's message first and asks for the disconnect
// `kSecurityStopDelayMs` later, leaving time to read it.
void CallMainViewModelImpl::HandleVoiceCallSecurityError(
    const std::string& message) {
  call_vm_detail::ShowCallToast(kToastSecurityStop, message);
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  // Held weakly: a page released in the meantime has ended its call.
  auto disconnect = [](CallMainViewModelImpl&) {
    // Looked up when the task runs, not kept from the time of posting.
    if (kevda::BaseModel* legacy = LegacyCallModel())
      legacy->Call(main_detail::LegacyCall::Sync::kDisconnect, nullptr,
                   nullptr);
  };
  main->PostTask(FROM_HERE, call_vm_detail::WhileAlive(*this, disconnect),
                 kSecurityStopDelayMs);
}

// Reads the camera state once before the first connect, since the video event tells only of
// changes after subscription. Without a legacy model the state becomes false.
void CallMainViewModelImpl::RefreshVideoOnState() {
  base::variant::Variant result;
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(main_detail::LegacyCall::Sync::kGetVideoOn, nullptr, &result);
  video_on_->SetValue(result.GetBoolean("video_on", false));
}

// Reports the tone selected in the tone model, not the one the connect will use: when nothing is
// selected the id is empty here, even if TryConnect then falls back on the config's tone. The
// music flag is on only for a switch value of exactly 1.
void CallMainViewModelImpl::ReportToneSettings() {
  base::variant::Variant bgm;
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(main_detail::LegacyCall::Sync::kGetBgmEnableState, nullptr,
                 &bgm);
  call_vm_detail::ReportCallEvent(
      main_detail::kToneSettingsEvent,
      {{"MV70", main_detail::SelectedTone().tone_id},
       {"MV58",
        call_vm_detail::Flag(bgm.AsInteger() == main_detail::kBgmEnabled)}});
}

void CallMainViewModelImpl::ReportPageEnter() {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  std::unique_ptr<main_detail::CallStub::GetCurrentCallCommonInfoResult>
      answer = call->GetCurrentCallCommonInfo(
          main_detail::CallStub::GetCurrentCallCommonInfoArgs());
  // A call info without a tone sends no page-enter report. TryConnect sets its flag all the same,
  // so a skipped report is not made up for at a later connect.
  if (!answer || answer->info.tone_id.empty())
    return;
  const CallCommonInfo& info = answer->info;
  call_vm_detail::ReportProperties properties = {
      {"MV60", std::to_string(info.report_data.enter_type)}};
  // Adds the call's keys to the enter type before the map is moved into the report.
  call_vm_detail::AddCallKeys(info, properties);
  call_vm_detail::ReportCallEvent(*call, main_detail::kPageEnterEvent,
                                  std::move(properties));
}

}  // namespace tv::Call

#undef CALL_MAIN_LOG
