// Entry points of subsystems that the runtime drives at start-up and
// shut-down but that live outside it (DNS ranking, server hosts, analytics,
// HTTP connection policies, the mock layer, the core configuration). Each
// subsystem fills its own slots from its registration function before the
// runtime is prepared; an empty slot is skipped (and logged at debug level).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace base {
class CancellationToken;
}  // namespace base

namespace base::analytics {
class Analyser;
}  // namespace base::analytics

namespace base::json {
class JsonValue;
}  // namespace base::json

namespace base::net {
class DnsResolver;
}  // namespace base::net

namespace kevda::mock {
class ICgiMocker;
class ISSEMocker;
}  // namespace kevda::mock

namespace kevda::signal {
class ChannelDataInterceptor;
}  // namespace kevda::signal

namespace kevda {

class CoreConfigService;
class RemoteConfigAdapter;
class ResourceHubAdapter;

// One request of the core configuration service to the API client.
struct CoreConfigRequest {
  // Begins with "api/"; the sender puts the server environment's API address
  // in front and refuses plain HTTP when that address is https.
  std::string url_path;
  // Carry the login token; the sender refuses to send while it is empty.
  bool need_auth = false;
  // May be empty. The sender refuses a request whose token is cancelled and
  // drops its reply once the token is cancelled.
  std::shared_ptr<base::CancellationToken> cancel_token;
};

// The reply, on the main looper: the HTTP status (a negative failure code
// when there is none), the reply envelope's code and its data.
using CoreConfigReplyCallback = std::function<
    void(int32_t http_status, int64_t code, const base::json::JsonValue& data)>;

// What the long connection offers a receiver of its pushes, seen from outside
// that subsystem: the body of every packet whose command is one of the keys
// the receiver subscribed.
class LongConnectionPushReceiver {
 public:
  // Called on the main looper; true when the packet is consumed and goes to
  // no further receiver of its key.
  virtual bool OnLongConnectionPush(const std::string& key,
                                    const std::string& body) = 0;

 protected:
  ~LongConnectionPushReceiver() = default;
};

// The long connection's state as a listener outside that subsystem hears it:
// -1 disconnected, 0 connecting, 1 connected, and the last error.
class LongConnectionStateListener {
 public:
  // Called on the main looper.
  virtual void OnLongConnectionStateChanged(int32_t new_state,
                                            int32_t last_state,
                                            int32_t error) = 0;

 protected:
  ~LongConnectionStateListener() = default;
};

struct RuntimeHooks {
  // Host tables and the static-domains interceptor of a server environment.
  void (*init_domain_interceptors)(int32_t server_env) = nullptr;
  // The analyser that forwards base-library log events to the event
  // reporter; the runtime hands it to the base library.
  std::shared_ptr<base::analytics::Analyser> (*make_log_event_analyser)() =
      nullptr;
  // Makes the process event reporter exist.
  void (*touch_event_reporter)() = nullptr;
  void (*init_ip_sort_manager)() = nullptr;
  void (*uninit_ip_sort_manager)() = nullptr;
  void (*install_http_connection_policies)() = nullptr;
  // Creates the developer mock service when the mock layer is enabled.
  void (*create_mock_service)() = nullptr;
  // Starts the core configuration request of the service (InitConfig).
  void (*start_core_config_request)(CoreConfigService* service) = nullptr;
  // The log directory the common business service reports; empty when that
  // service does not exist (before start-up, after shut-down).
  std::optional<std::string> (*common_log_dir_path)() = nullptr;

  // The process event reporter (analytics). `event_type` is 0 for business
  // events, 1 for quality events, 2 for events of the audio/video engine.
  // While empty, reports are dropped.
  void (*report_event)(int32_t event_type,
                       const std::string& event_code,
                       std::unordered_map<std::string, std::string>&& params) =
      nullptr;
  // A parameter every later event carries; the reporter refuses an empty key.
  void (*set_event_default_param)(const std::string& key,
                                  const std::string& value) = nullptr;
  // The 36-character device identity sent with later events.
  void (*set_event_lorvid36)(const std::string& lorvid36) = nullptr;

  // Subscribes `receiver` to the long connection's pushes of `keys`; false
  // when there is no long connection to subscribe to. A receiver already
  // subscribed to a key is not added twice.
  bool (*subscribe_long_connection_pushes)(
      const std::vector<std::string>& keys,
      LongConnectionPushReceiver* receiver) = nullptr;
  // Ends every subscription of `receiver`; it is not called once this returns.
  void (*unsubscribe_long_connection_pushes)(
      LongConnectionPushReceiver* receiver) = nullptr;

  // Tells `listener` every state change of the long connection; false when
  // there is no long connection. A listener is not called once its removal
  // returns.
  bool (*add_long_connection_state_listener)(
      LongConnectionStateListener* listener) = nullptr;
  void (*remove_long_connection_state_listener)(
      LongConnectionStateListener* listener) = nullptr;
  // The mock layer's interceptor for a new long-connection channel of the
  // user `uid`. Empty slot or null: the channel's traffic is real.
  std::unique_ptr<signal::ChannelDataInterceptor> (*create_channel_mocker)(
      const std::string& uid,
      const std::string& name) = nullptr;

  // Sends a core configuration request through the API client. Empty: the
  // request is logged and not sent.
  void (*send_core_config_request)(const CoreConfigRequest& request,
                                   CoreConfigReplyCallback on_reply) = nullptr;
  // The process-wide remote-configuration adapter, made on first use by its
  // subsystem. Empty slot or null: no remote configuration (reads answer
  // their defaults).
  std::shared_ptr<RemoteConfigAdapter> (*remote_config_adapter)() = nullptr;
  // A new resource-hub adapter, not started yet. Empty slot or null: no
  // dynamic resources (subscriptions answer 0).
  std::shared_ptr<ResourceHubAdapter> (*make_resource_hub_adapter)() = nullptr;
  // The device key of the device-identity service's current identity; empty
  // when there is none.
  std::string (*current_device_key)() = nullptr;

  // Tell the common business service, when it runs, that a user signed in
  // (the user's JSON record) or out. Empty: nobody is told.
  void (*common_user_login)(const std::string& user_json) = nullptr;
  void (*common_user_logout)() = nullptr;
  // The process-wide HTTP DNS resolver. Empty slot or null: there is none.
  std::shared_ptr<base::net::DnsResolver> (*http_dns_resolver)() = nullptr;
  // A resolver that combines `resolvers` in the order of their keys.
  std::shared_ptr<base::net::DnsResolver> (*create_multiple_dns_resolver)(
      std::map<int32_t, std::shared_ptr<base::net::DnsResolver>> resolvers) =
      nullptr;
  // Drops the long connection and connects it again (reason: why, as the
  // long connection's disconnect codes give it). Empty: there is no long
  // connection to restart.
  void (*restart_long_connection)(int32_t reason) = nullptr;

  // Event sampling of the reporter (analytics reporting): started on every
  // start of analytics, stopped when it stops.
  void (*start_event_sampling)() = nullptr;
  void (*stop_event_sampling)() = nullptr;
  // The device-identity service's 36-character identity; empty when there is
  // none. Empty slot: logged, no identity.
  std::string (*current_lorvid36)() = nullptr;

  // A CGI mocker for one API request, asked outside release builds; the
  // mock layer's maker answers null while the layer is off. Empty slot or
  // null: the request goes to the network.
  std::shared_ptr<mock::ICgiMocker> (*create_cgi_mocker)() = nullptr;
  // An SSE mocker for one event-stream request, asked by each request when
  // it is made outside release builds; the mock layer's maker answers null
  // while the layer is off. Empty slot or null: the stream goes to the
  // network.
  std::shared_ptr<mock::ISSEMocker> (*create_sse_mocker)() = nullptr;

  // Milliseconds since the session's last keyboard or pointer input, filled
  // by the desktop platform code (the X screen-saver extension) so that the
  // library itself stays free of X11; nullopt when it cannot be read now.
  // May be called on any thread. Empty slot: no activity source, so the
  // update component never relaunches on its own.
  std::optional<uint64_t> (*user_idle_ms)() = nullptr;

  // Ends the process with `exit_code` (the update component's relaunch and
  // installer exits). Tests fill it; empty: the log is flushed and the
  // process terminates.
  void (*terminate_process)(int exit_code) = nullptr;
};

// The process-wide slots. Fill them before Runtime::PrepareRuntime; they are
// read without a lock afterwards.
RuntimeHooks& MutableRuntimeHooks();
const RuntimeHooks& GetRuntimeHooks();

}  // namespace kevda
