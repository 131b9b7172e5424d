// Entry points of subsystems that the runtime drives at start-up and
// shut-down but that live outside it (DNS ranking, server hosts, analytics,
// HTTP connection policies, the mock layer, the core configuration). Each
// subsystem fills its own slots from its registration function before the
// runtime is prepared; an empty slot is skipped (and logged at debug level).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base {
class CancellationToken;
}  // namespace base

namespace base::analytics {
class Analyser;
}  // namespace base::analytics

namespace base::json {
class JsonValue;
}  // namespace base::json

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
using CoreConfigReplyCallback =
    std::function<void(int32_t http_status, int64_t code, const base::json::JsonValue& data)>;

struct RuntimeHooks {
  // Host tables and the static-domains interceptor of a server environment.
  void (*init_domain_interceptors)(int32_t server_env) = nullptr;
  // The analyser that forwards base-library log events to the event
  // reporter; the runtime hands it to the base library.
  std::shared_ptr<base::analytics::Analyser> (*make_log_event_analyser)() = nullptr;
  // Makes the process event reporter exist.
  void (*touch_event_reporter)() = nullptr;
  void (*init_ip_sort_manager)() = nullptr;
  void (*uninit_ip_sort_manager)() = nullptr;
  void (*install_http_connection_policies)() = nullptr;
  // Creates the developer mock service when the mock layer is enabled.
  void (*create_mock_service)() = nullptr;
  // Starts the core configuration request of the service (InitConfig).
  void (*start_core_config_request)(CoreConfigService* service) = nullptr;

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
};

// The process-wide slots. Fill them before Runtime::PrepareRuntime; they are
// read without a lock afterwards.
RuntimeHooks& MutableRuntimeHooks();
const RuntimeHooks& GetRuntimeHooks();

}  // namespace kevda
