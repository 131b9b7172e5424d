#include "vinsora_sdk/client/vinsora_client.h"

#include <iconv.h>
#include <langinfo.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "vinsora_sdk/log/client_log.h"
#include "vinsora_sdk/log/utf8.h"
#include "vinsora_sdk/transport/request.h"
#include "vinsora_sdk/transport/transport_mgr.h"

namespace vinsora {

namespace {

#define CLIENT_LOG(level, function) \
  ClientLogEntry(level, __FILE__, function, __LINE__)

constexpr char kInvalidUtf8[] = "Invalid UTF-8 String";

struct ClientState {
  VinsoraClient::Params common_params;
  VinsoraClient::Getters getters;
  std::string device_id;
  VinsoraIdentitySources sources;
};

ClientState& State() {
  static ClientState* state = new ClientState();
  return *state;
}

std::string IdentityText() {
  const auto& text = State().sources.identity_text;
  return text ? text() : std::string();
}

std::string NewGuid() {
  uuid_t id;
  uuid_generate(id);
  char text[37] = {};
  uuid_unparse_upper(id, text);
  return text;
}

// The bytes as text of the locale's character set, converted to UTF-8; empty
// when they are not text of that set.
std::string FromLocaleCharset(const std::string& value) {
  iconv_t cd = iconv_open("UTF-8", nl_langinfo(CODESET));
  if (cd == reinterpret_cast<iconv_t>(-1))
    return {};
  const size_t limit = value.size() * 2 + 2;
  std::string out(limit, '\0');
  char* in = const_cast<char*>(value.data());
  size_t in_left = value.size();
  char* to = out.data();
  size_t out_left = limit;
  const size_t rc = iconv(cd, &in, &in_left, &to, &out_left);
  iconv_close(cd);
  // Text that does not fit the limit is not made shorter: it is refused.
  if (rc == static_cast<size_t>(-1) || in_left != 0)
    return {};
  out.resize(limit - out_left);
  return out;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string ToValidUtf8(const std::string& value) {
  if (value.empty() || utils::IsWellFormedUtf8(value))
    return value;
  std::string converted = FromLocaleCharset(value);
  if (!converted.empty() && utils::IsWellFormedUtf8(converted))
    return converted;
  return kInvalidUtf8;
}

void VinsoraClient::SetIdentitySources(VinsoraIdentitySources sources) {
  State().sources = std::move(sources);
}

VinsoraConfig& VinsoraClient::stored_config() {
  // Never destroyed: worker threads may still read it during exit.
  static VinsoraConfig* config = new VinsoraConfig();
  return *config;
}

const VinsoraConfig& VinsoraClient::config() {
  return stored_config();
}

void VinsoraClient::InitSDK(const VinsoraConfig& config) {
  stored_config() = config;
  DisableClientLog();
  TransportMgr::Create();
  if (auto manager = TransportMgr::Instance()) {
    try {
      manager->Start();
    } catch (const std::system_error& error) {
      // Without its threads the transport can neither store nor send: the
      // client goes on without it rather than failing its caller.
      CLIENT_LOG(kClientLogError, "VinsoraClient::InitSDK")
          << "transport start failed: " << error.what();
      TransportMgr::Destroy();
    }
  }
  int status = -1;
  if (State().sources.start_identity)
    status = State().sources.start_identity(config.app_key);
  CLIENT_LOG(kClientLogInfo, "VinsoraClient::InitSDK")
      << "sdk init, db path:" << config.data_dir << ", qm:" << status;
}

void VinsoraClient::Report(const std::string& event_code,
                           const Params& params,
                           int32_t priority,
                           const std::string& app_key) {
  const int64_t event_time = NowMillis();
  auto request = VinsoraRequest::Create(
      event_code, PrepareParams(event_code, params, event_time), app_key);
  if (request->frame().empty()) {
    CLIENT_LOG(kClientLogError, "VinsoraClient::Report")
        << "MakeVinsoraRequest FAILED. event_code: " << event_code;
    return;
  }
  request->set_priority(priority);
  request->set_event_time(event_time);
  if (auto manager = TransportMgr::Instance())
    manager->AddRequest(std::move(request));
}

VinsoraClient::Params VinsoraClient::PrepareParams(const std::string&,
                                                   const Params& params,
                                                   int64_t event_time_ms) {
  Params prepared;
  for (const auto& [key, value] : params)
    prepared[key] = ToValidUtf8(value);
  for (const auto& [key, value] : State().common_params)
    prepared[key] = value;
  prepared["platform"] = "win";
  prepared["A34"] = std::to_string(event_time_ms);
  prepared["A99"] = "Y";
  prepared["A100"] = NewGuid();
  prepared["A153"] = prepared["A3"];
  prepared["A162"] = IdentityText();
  for (const auto& [key, getter] : State().getters)
    prepared[key] = ToValidUtf8(getter ? getter() : std::string());
  return prepared;
}

void VinsoraClient::UninitSDK() {
  if (auto manager = TransportMgr::Instance()) {
    manager->Stop();
    TransportMgr::Destroy();
  }
}

const VinsoraClient::Params& VinsoraClient::common_params() {
  return State().common_params;
}

void VinsoraClient::set_common_params(const Params& params) {
  Params& common = State().common_params;
  for (const auto& [key, value] : params)
    common[key] = ToValidUtf8(value);
  if (!common.count("A3"))
    common["A3"] = VinsoraDeviceId();
  if (!common.count("A162"))
    common["A162"] = IdentityText();
  CLIENT_LOG(kClientLogInfo, "VinsoraClient::set_common_params")
      << "Live Debug Device Id: " << common["A3"];
}

const VinsoraClient::Getters& VinsoraClient::common_param_getters() {
  return State().getters;
}

void VinsoraClient::set_common_param_getters(const Getters& getters) {
  State().getters = getters;
}

const std::string& VinsoraClient::VinsoraDeviceId() {
  std::string& id = State().device_id;
  if (id.empty()) {
    uint8_t bytes[16] = {};
    if (State().sources.device_id)
      State().sources.device_id(bytes);
    char hex[33] = {};
    for (int i = 0; i < 16; ++i)
      std::snprintf(hex + i * 2, 3, "%02x", bytes[i]);
    id = hex;
  }
  return id;
}

void VinsoraClient::ForgetState() {
  State().common_params.clear();
  State().getters.clear();
  State().device_id.clear();
}

}  // namespace vinsora
