#include "kevda/av/channel_controller.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/util/report_util.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/time/time_util.h"

namespace kevda::av {
namespace {

constexpr char kVosketUrlSwitch[] = "chat.call.vosket_url_switch";

std::string JoinAddresses(const std::vector<std::string>& addresses) {
  std::string joined;
  for (const std::string& address : addresses) {
    if (!joined.empty())
      joined += ',';
    joined += address;
  }
  return joined;
}

bool VosketUrlSwitch() {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  return config != nullptr && config->GetBool(kVosketUrlSwitch, false);
}

// The authentication as the library takes it; "auth_bits" is always -1.
void PutAuth(vomrex::vomrex_data& into, const ChannelAuthInfo& auth) {
  into["auth_bits"] = int32_t{-1};
  into.SetEntry(
      "auth_buffer",
      vomrex::vomrex_data(vomrex_variant_buf_owned_alloc(
          auth.buffer.data(), static_cast<uint32_t>(auth.buffer.size()))));
}

int32_t CurrentLifecycle() {
  return static_cast<int32_t>(
      util::applifecycle::GetCurrentAppLifecycleState());
}

}  // namespace

SsoEndpoints ChooseSsoEndpoints(const utils::NetSettings& settings,
                                int32_t server_env,
                                bool switch_on) {
  const utils::VoiceEndpoints& voice =
      server_env == 0   ? settings.voice.production
      : server_env == 3 ? settings.voice.pre_release
                        : settings.voice.test;
  return switch_on ? SsoEndpoints{voice.url, JoinAddresses(voice.anycast)}
                   : SsoEndpoints{voice.access_url,
                                  JoinAddresses(voice.access_anycast)};
}

ChannelController::ChannelController() {
  CHECK_ON_LOOPER(checker_, "ChannelController");
  ChannelEventDispatcher::GetInstance()->AddListener(this);
}

ChannelController::~ChannelController() {
  CHECK_ON_LOOPER(checker_, "~ChannelController");
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
}

void ChannelController::SetChannelConnectedCallback(
    std::function<void()> callback) {
  CHECK_ON_LOOPER(checker_, "SetChannelConnectedCallback");
  connected_callback_ = std::move(callback);
}

void ChannelController::SetReconnectCallback(std::function<void()> callback) {
  CHECK_ON_LOOPER(checker_, "SetReconnectCallback");
  reconnect_callback_ = std::move(callback);
}

int32_t ChannelController::Join(ChannelJoinInfo& info) {
  CHECK_ON_LOOPER(checker_, "Join");
  vomrex::vomrex_data parameters;
  parameters["role"] = "user";
  parameters["appid"] = info.appid;
  parameters["identifier"] = info.identifier;
  // The identifier's low half, not a value of its own.
  parameters["relation_id"] = static_cast<uint32_t>(info.identifier);
  parameters["tolvik-config"] = info.config_path;
  vomrex::vomrex_data auth_info = parameters["auth_info"];
  PutAuth(auth_info, info.auth);
  parameters["auth_type"] = int32_t{1};

  SetAuthInfo(info.auth);

  const bool switch_on = VosketUrlSwitch();
  const SsoEndpoints sso = ChooseSsoEndpoints(
      utils::GetNetSettings(), Runtime::StartupConfig().server_env, switch_on);
  vomrex::vomrex_data sso_entry = parameters["sso"];
  sso_entry["vosket-url"] = sso.url;
  sso_entry["vosket-anycast"] = sso.anycast;

  parameters["backend"] = int32_t{2};
  parameters["speaker-less"] = true;
  parameters["default"] = int32_t{2};

  vomrex_variant_t* force = vomrex_variant_bool_alloc(1);
  const int32_t report_rc =
      vomrex_set_property("preference.net.disable-force-report", force);
  vomrex_variant_unref(force);
  KLOG(6) << "ret for report = " << report_rc;

  join_start_ms_ = static_cast<uint64_t>(util::time::GetTickTimestampMsec());
  join_pending_ = true;
  lifecycle_at_join_ = CurrentLifecycle();

  const int32_t rc = vomrex_join_channel(kTavelinChannel, parameters.handle());
  stopped_ = rc != 0;
  KLOG(6) << "[channel controller] join channel ret = " << rc
          << ", app_id = " << info.appid
          << ", vosket_url = " << sso_entry["vosket-url"].ToCString()
          << ", vosket-anycast = " << sso_entry["vosket-anycast"].ToCString()
          << ", new_host_enabled: " << switch_on;
  return rc;
}

int32_t ChannelController::leave() {
  CHECK_ON_LOOPER(checker_, "leave");
  const int32_t rc = vomrex_leave_channel(kTavelinChannel);
  KLOG(6) << "[channel controller] leave ret = " << rc;
  return rc;
}

int32_t ChannelController::Reconnect() {
  CHECK_ON_LOOPER(checker_, "Reconnect");
  vomrex::vomrex_data value(vomrex_variant_bool_alloc(1));
  const int32_t rc = vomrex::SetVomrexProperty(
      "channel.%s.session.reconnect", kTavelinChannel, std::move(value));
  KLOG(6) << "[channel controller] reconnect ret = " << rc;
  return rc;
}

void ChannelController::SetAuthInfo(ChannelAuthInfo& auth) {
  CHECK_ON_LOOPER(checker_, "SetAuthInfo");
  vomrex::vomrex_data value;
  PutAuth(value, auth);
  value["auth_type"] = int32_t{1};
  const int32_t rc =
      vomrex_set_property("preference.net.auth-info", value.handle());
  KLOG(6) << "set authinfo ret = " << rc;
}

void ChannelController::SetLatestNetworkFatalError(int32_t err) {
  CHECK_ON_LOOPER(checker_, "SetLatestNetworkFatalError");
  KLOG(6) << "[channel controller] update latest network fatal error, err = "
          << err;
  latest_network_fatal_error_ = err;
}

bool ChannelController::IsChannelConnected() {
  CHECK_ON_LOOPER(checker_, "IsChannelConnected");
  return state_ == 2;
}

bool ChannelController::IsChannelStopped() {
  CHECK_ON_LOOPER(checker_, "IsChannelStopped");
  return stopped_;
}

void ChannelController::OnChannelEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnChannelEvent");
  auto entry = [&](const char* key) {
    return vomrex::vomrex_data(vomrex_variant_dict_get(event.handle(), key));
  };
  switch (entry("type").ToInt32()) {
    case 2: {
      const int32_t state = entry("state").ToInt32();
      KLOG(6) << "[channel controller] channel state = " << state;
      UpdateState(state);
      break;
    }
    case 3: {
      const int32_t state = entry("state").ToInt32();
      KLOG(6) << "[channel controller] channel removed, state = " << state;
      UpdateState(state);
      break;
    }
    case 4: {
      const char* name = entry("name").ToCString();
      if (name != nullptr && std::string(name) == "reconnect") {
        KLOG(6) << "need reconnect";
        if (reconnect_callback_)
          reconnect_callback_();
      }
      break;
    }
    default:
      break;
  }
}

void ChannelController::UpdateState(int32_t new_state) {
  KLOG(6) << "[channel controller] channel state change, from " << state_
          << " to " << new_state;
  state_ = new_state;
  // The library reports idle only for a channel it has given up on.
  stopped_ = new_state == 0;
  ReportJoinQuality();
  auto main = base::threading::LooperThread::MainLooper();
  if (main == nullptr)
    return;
  main->PostTask(FROM_HERE, [self = shared_from_this(), new_state] {
    if (new_state == 2 && self->connected_callback_)
      self->connected_callback_();
  });
}

void ChannelController::ReportJoinQuality() {
  if (state_ != 2 || !join_pending_)
    return;
  const uint64_t cost =
      static_cast<uint64_t>(util::time::GetTickTimestampMsec()) -
      join_start_ms_;
  join_pending_ = false;
  KLOG(6) << "[channel controller] join channel success, cost = " << cost;
  utils::ReportQualityEvent(
      "av_channel_quality",
      {{"MV501", std::to_string(cost)},
       {"MV502", std::to_string(lifecycle_at_join_)},
       {"MV503", std::to_string(CurrentLifecycle())},
       {"MV504", std::to_string(latest_network_fatal_error_)}});
}

}  // namespace kevda::av
