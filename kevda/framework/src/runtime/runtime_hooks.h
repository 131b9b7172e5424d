// Entry points of subsystems that the runtime drives at start-up and
// shut-down but that live outside it (DNS ranking, server hosts, analytics,
// HTTP connection policies, the mock layer, the core configuration). Each
// subsystem fills its own slots from its registration function before the
// runtime is prepared; an empty slot is skipped (and logged at debug level).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace base::analytics {
class Analyser;
}  // namespace base::analytics

namespace kevda {

class CoreConfigService;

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
  // The log directory the common business service reports; empty when that
  // service does not exist (before start-up, after shut-down).
  std::optional<std::string> (*common_log_dir_path)() = nullptr;
};

// The process-wide slots. Fill them before Runtime::PrepareRuntime; they are
// read without a lock afterwards.
RuntimeHooks& MutableRuntimeHooks();
const RuntimeHooks& GetRuntimeHooks();

}  // namespace kevda
