#include "kevda/signal/pb/channel_auth_handler.h"

#include "base/log/log_writer.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"
#include "kevda/signal/pb_packet.h"
#include "kevda/util/report_util.h"
#include "util/crypto/crypto.h"

namespace kevda::signal {

namespace {

namespace pb = vrpc::tavelin::conn_common;

// Never written to a log line: the login token, the device key and the
// bus-parameter digest.
const std::set<std::string>& SecretKeys() {
  static const std::set<std::string> keys{"token", "uskey", "bus_params_md5"};
  return keys;
}

}  // namespace

ChannelAuthHandlerImpl::ChannelAuthHandlerImpl(
    std::shared_ptr<const AuthInfo> auth_info,
    std::shared_ptr<const DeviceInfo> device_info,
    Client* client)
    : base::StateHolder<State>(kNone),
      auth_info_(std::move(auth_info)),
      device_info_(std::move(device_info)),
      client_(client) {}

ChannelAuthHandlerImpl::~ChannelAuthHandlerImpl() {
  client_ = nullptr;
}

const char* ChannelAuthHandlerImpl::StateName(int32_t state) {
  switch (state) {
    case kError:
      return "Error";
    case kNone:
      return "None";
    case kStartAuthBind:
      return "StartAuthBind";
    case kLastMile:
      return "LastMile";
    case kDone:
      return "Done";
    case kWait:
      return "Wait";
    case kWaitAuthBindResponse:
      return "WaitAuthBindResponse";
    default:
      return "Undefined!";
  }
}

ChannelAuthHandler::State ChannelAuthHandlerImpl::SetState(State state) {
  const State old = base::StateHolder<State>::SetState(state);
  if (old != state) {
    KLOG(5) << "[Signal] [Pb authbind] auth state: switch from "
            << StateName(old) << " to " << StateName(state);
  }
  return old;
}

void ChannelAuthHandlerImpl::Run() {
  while (true) {
    const State state = GetState();
    if (state == kStartAuthBind) {
      StartAuthBind();
    } else if (state == kLastMile) {
      FinishLastMile();
    }
    const State now = GetState();
    if (now == kError || now == kDone || (now & kWaitBit))
      return;
  }
}

void ChannelAuthHandlerImpl::Start(bool wait_tls) {
  KLOG(6) << "[Signal] [Pb authbind] connected, wait auto tls handshake if "
             "need:"
          << (wait_tls ? "1" : "0");
  const bool wait = wait_tls && !tls_done_early_;
  if (CompareAndSetState(kNone, wait ? kWait : kStartAuthBind))
    Run();
}

void ChannelAuthHandlerImpl::OnTlsConnected() {
  KLOG(6) << "[Signal] [Pb authbind] TLS handshake done";
  // Remembered for Start: waiting for a report that already came would end
  // every TLS attempt in the authorization time-out.
  if (IsState(kNone)) {
    tls_done_early_ = true;
    return;
  }
  if (CompareAndSetState(kWait, kStartAuthBind))
    Run();
}

void ChannelAuthHandlerImpl::StartAuthBind() {
  pb::AuthBindReq request;
  request.set_biz_id("tavelin");
  pb::AuthInfo* auth = request.mutable_auth_info();
  auth->set_uid(auth_info_->uid);
  auth->set_source(auth_info_->source);
  auth->set_token(auth_info_->token);
  pb::DeviceInfo* device = request.mutable_device_info();
  const DeviceInfo& d = *device_info_;
  device->set_app_version(d.app_version);
  device->set_app_operation_system(d.app_operation_system);
  device->set_app_bundle_id(d.app_bundle_id);
  device->set_lorvid(d.lorvid);
  device->set_lorvid36(d.lorvid36);
  device->set_language(d.language);
  device->set_device_id(d.device_id);
  device->set_device_name(d.device_name);
  device->set_instance_id(d.instance_id);
  device->set_tid(d.tid);
  device->set_uskey(d.uskey);
  device->set_bus_params_md5(d.bus_params_md5);
  device->set_package_type(d.package_type);
  device->set_app_publish_channel(d.app_publish_channel);
  device->set_sign_version(d.sign_version);
  device->set_package_signature(d.package_signature);
  device->set_brand(d.brand);
  device->set_x_device_id(d.x_device_id);
  request.set_env_name(auth_info_->env_name);
  if (!auth_info_->force_token.empty()) {
    request.set_force_token(auth_info_->force_token);
  }

  std::string body;
  if (!request.SerializeToString(&body)) {
    // The request holds the secrets: its log form leaves them out, as the
    // send log below does.
    KLOG(2) << "[Signal] [Pb authbind] buffer serialize failed:"
            << MessageToLogString(request, SecretKeys());
    FireError(kChannelErrAuthSerialize, nullptr);
    return;
  }
  KLOG(6) << "[Signal]-------------- Pb Send AuthBind -------------\n[Signal]"
          << MessageToLogString(request, SecretKeys());
  if (client_) {
    const int code = client_->SendAuthData(body, "auth-bind");
    if (code != 0) {
      FireError(code, nullptr);
      return;
    }
  }
  SetState(kWaitAuthBindResponse);
}

void ChannelAuthHandlerImpl::OnReceiveBuffer(int32_t status,
                                             const std::string& body) {
  if (status != 0) {
    KLOG(6) << "[Signal] ============= On Pb AuthBind Failed "
               "===============\n status:"
            << status;
    const std::string message = "server channel error";
    FireError(status, &message);
    return;
  }
  pb::AuthBindRsp reply;
  if (!reply.ParseFromString(body)) {
    KLOG(2) << "[Signal] [Pb authbind] Parse buffer failed:"
            << util::crypto::EncodeHex(body);
    FireError(kChannelErrBadData, nullptr);
    return;
  }
  KLOG(6) << "[Signal] ============= On Pb AuthBind Received "
             "Parse===============\n"
          << reply.DebugString();
  if (reply.code() != 0) {
    FireError(reply.code(), &reply.message());
    return;
  }
  kevda::utils::SetDefaultParam("MV996", reply.client_ip());
  result_["time_stamp"] = std::to_string(reply.timestamp());
  KLOG(6) << "[Signal] [Pb authbind], timestamp:" << reply.timestamp()
          << ", conn id :" << reply.connect_id()
          << ", client_ip = " << reply.client_ip();
  if (CompareAndSetState(kWaitAuthBindResponse, kLastMile))
    Run();
}

void ChannelAuthHandlerImpl::FinishLastMile() {
  SetState(kDone);
  if (client_)
    client_->OnAuthDone(result_);
}

void ChannelAuthHandlerImpl::FireError(ChannelErrCode code,
                                       const std::string* message) {
  KLOG(6) << "[Signal] [Pb authbind] error:" << code
          << ", msg:" << (message ? message->c_str() : "nullptr");
  SetState(kError);
  if (client_)
    client_->OnAuthFailed(code, message ? *message : std::string());
}

}  // namespace kevda::signal
