// The "auth-bind" exchange of one connection attempt: waits for the TLS
// handshake where there is one, sends the user's and device's binding once,
// and judges the server's answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/state_holder.h"
#include "kevda/signal/channel_types.h"

namespace kevda::signal {

// The user binding the long-connection service hands to every attempt.
struct AuthInfo {
  std::string uid;
  std::string token;
  std::string source;
  std::string env_name;
  std::string force_token;
};

// The device description the long-connection service hands to every attempt.
struct DeviceInfo {
  std::string app_version;
  std::string app_operation_system;
  std::string app_bundle_id;
  std::string lorvid;
  std::string lorvid36;
  std::string language;
  std::string device_id;
  std::string device_name;
  std::string instance_id;
  std::string tid;
  std::string uskey;
  std::string bus_params_md5;
  std::string package_type;
  std::string app_publish_channel;
  std::string sign_version;
  std::string package_signature;
  std::string brand;
  std::string x_device_id;
};

using AuthResult = std::map<std::string, std::string>;

class ChannelAuthHandler {
 public:
  // What the handler needs of the channel client.
  class Client {
   public:
    // Sends `body` as `cmd` to module "conn_access" under a fresh msg_id; 0
    // when it went out.
    virtual int SendAuthData(const std::string& body,
                             const std::string& cmd) = 0;
    virtual void OnAuthDone(AuthResult info) = 0;
    virtual void OnAuthFailed(ChannelErrCode code,
                              const std::string& message) = 0;
    virtual ~Client() = default;
  };

  // Waiting states carry this bit.
  static constexpr int32_t kWaitBit = 0x40000000;
  enum State : int32_t {
    kError = -1,
    kNone = 0,
    kStartAuthBind = 1,
    kLastMile = 2,
    kDone = 3,
    kWait = kWaitBit,
    kWaitAuthBindResponse = kWaitBit | 1,
  };

  // The transport is up; on a TLS connection the request waits for
  // OnTlsConnected.
  virtual void Start(bool wait_tls) = 0;
  // A packet received while the channel is connecting.
  virtual void OnReceiveBuffer(int32_t status, const std::string& body) = 0;
  virtual void OnTlsConnected() = 0;
  virtual ~ChannelAuthHandler() = default;
};

class ChannelAuthHandlerImpl
    : public ChannelAuthHandler,
      public base::StateHolder<ChannelAuthHandler::State> {
 public:
  ChannelAuthHandlerImpl(std::shared_ptr<const AuthInfo> auth_info,
                         std::shared_ptr<const DeviceInfo> device_info,
                         Client* client);
  ~ChannelAuthHandlerImpl() override;

  void Start(bool wait_tls) override;
  void OnReceiveBuffer(int32_t status, const std::string& body) override;
  void OnTlsConnected() override;

  static const char* StateName(int32_t state);

 private:
  State SetState(State state);
  void Run();
  void StartAuthBind();
  void FinishLastMile();
  void FireError(ChannelErrCode code, const std::string* message);

  std::shared_ptr<const AuthInfo> auth_info_;
  std::shared_ptr<const DeviceInfo> device_info_;
  AuthResult result_;
  Client* client_;
  // The base connection reports its handshake before the connection itself,
  // so the report may come before Start.
  bool tls_done_early_ = false;
};

}  // namespace kevda::signal
