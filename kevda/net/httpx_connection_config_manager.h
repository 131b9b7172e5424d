// The settings of the HTTP/3-against-TCP race: whether the TCP side starts
// after a delay while HTTP/3 is still trying, and that delay. They follow the
// remote configuration and are kept in the store "httpx_config", so that a
// start without configuration uses the last values heard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kevda/framework/interfaces/network_config.h"

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda::net {

struct HttpXConnectionConfig {
  bool enable_race_task = true;
  int64_t delay_race_task_time = 1000;
  bool h3_config_flag = true;
};

class HttpXConnectionConfigManger : public OnConfigChangeListener {
 public:
  static constexpr char kRaceSwitchKey[] = "infra.network.http_x_race_switch";
  static constexpr char kRaceDelayKey[] =
      "infra.network.http_x_race_delay_duration";
  static constexpr char kStoreName[] = "httpx_config";

  // Opens the store in the global preferences directory.
  HttpXConnectionConfigManger();
  ~HttpXConnectionConfigManger() override;

  // Any thread.
  HttpXConnectionConfig GetRaceConfig() const;
  void OnConfigChanged(const std::string& key) override;

 private:
  std::atomic<int64_t> delay_race_task_time_{1000};
  std::atomic<bool> enable_race_task_{true};
  std::unique_ptr<base::zkv::ZKV> store_;
};

// The process-wide manager: made by the first Install (the connection
// policies' installation at start-up), destroyed with the base library's
// scope singletons. Null before.
void InstallHttpXConnectionConfigManger();
HttpXConnectionConfigManger* GetHttpXConnectionConfigManger();

}  // namespace kevda::net
