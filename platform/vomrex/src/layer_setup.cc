#include "layer_setup.h"

#include <memory>
#include <string_view>
#include <vector>

#include "layer_config.h"
#include "layer_log.h"
#include "property_store.h"
#include "transport/ws_transport.h"
#include "video/cameras.h"

namespace vomrex::internal {
namespace {

class LogPathListener : public StoreListener {
 public:
  void OnPropertyWritten(std::string_view pattern,
                         const std::string& /*name*/,
                         const vomrex_variant* value) override {
    if (pattern != "logger.log-path" || value == nullptr ||
        value->type != VOMREX_TYPE_STRING) {
      return;
    }
    // A file that cannot be opened leaves the log where it was; the log
    // says so itself.
    SetLayerLogPath(value->bytes);
  }
};

void ListenForLogPath() {
  // Held for the life of the process: the store keeps listeners weakly.
  static const std::shared_ptr<LogPathListener> listener = [] {
    auto made = std::make_shared<LogPathListener>();
    AddStoreListener(made);
    return made;
  }();
}

// "role, appid, auth_info{auth_bits, auth_buffer}": names only, a value may
// be a secret.
void AppendKeys(const vomrex_variant* d, std::string* out) {
  bool first = true;
  for (const auto& [key, value] : d->entries) {
    if (!first) {
      out->append(", ");
    }
    first = false;
    out->append(key);
    if (value != nullptr && value->type == VOMREX_TYPE_DICT) {
      out->push_back('{');
      AppendKeys(value, out);
      out->push_back('}');
    }
  }
}

}  // namespace

void StartLayerLog(const vomrex_variant* start) {
  ListenForLogPath();
  const vomrex_variant* path = FindEntry(start, "log-path");
  if (path != nullptr && path->type == VOMREX_TYPE_STRING) {
    SetLayerLogPath(path->bytes);
  }
}

void PrepareJoin(const std::string& channel, const vomrex_variant* parameters) {
  std::string line = "[vomrex] join " + channel + " with ";
  AppendKeys(parameters, &line);
  LayerLog(5, line);

  const vomrex_variant* file = FindEntry(parameters, "tolvik-config");
  if (file == nullptr || file->type != VOMREX_TYPE_STRING) {
    return;
  }
  const LayerConfigRead read = ReadLayerConfig(file->bytes);
  for (const std::string& refused : read.lines) {
    LayerLog(4, refused);
  }
  const LayerConfig& config = read.config;
  SetCurrentLayerConfig(config);
  transport::SetTimings(config.timings);
  SetLayerLogLevel(config.log_level);
  std::vector<video::TestCamera> cameras;
  for (const LayerTestCamera& camera : config.test_cameras) {
    cameras.push_back({camera.name, camera.sub_type});
  }
  video::SetTestCameras(cameras);
  LayerLog(
      5, "[vomrex config] in force: log level " +
             std::to_string(config.log_level) + ", connect " +
             std::to_string(config.timings.connect.count()) + " ms, ping " +
             std::to_string(config.timings.ping.count()) + " ms, silence " +
             std::to_string(config.timings.silence.count()) + " ms, retries " +
             std::to_string(config.timings.first_retry.count()) + " to " +
             std::to_string(config.timings.last_retry.count()) +
             " ms, close grace " +
             std::to_string(config.timings.close_grace.count()) +
             " ms, jitter buffer " +
             std::to_string(config.jitter.min_delay_ms) + " to " +
             std::to_string(config.jitter.max_delay_ms) + " ms from " +
             std::to_string(config.jitter.initial_delay_ms) + " ms, " +
             std::to_string(config.test_cameras.size()) + " test cameras");
}

}  // namespace vomrex::internal
