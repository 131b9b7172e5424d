// The long connection's strategy inputs from outside: the "strategy_config"
// document of the remote configuration, and what the "connection_data" store
// holds under "quic_config" and the current network's connectivity keys
// (written by other versions or other processes, of any kind).
//
// Input: one byte selects the part. Even: the rest is a "strategy_config"
// document. Odd: a kind byte and a value for "quic_config", then a kind byte
// and a value for the connectivity key, separated by a 0xFF byte.
//
// Contract: a document that is not JSON changes nothing, and applying a
// document twice gives what applying it once gave; the switch reads true only
// for a stored boolean true, and QUIC is chosen only with the switch on and a
// stored connectivity that an integer reader takes as greater than 0.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/zkv/zkv.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/signal/connection_strategy.h"
#include "kevda/signal/signal_test_peers_for_test.h"
#include "util/file/file_util.h"

namespace connection_strategy_config_fuzz {

using kevda::signal::ConnectionStrategy;
using kevda::signal::ConnectionStrategyTestPeer;

struct Setup {
  Setup() {
    base::log::SetLogLevel(0);
    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "strategy_fuzz_XXXXXX")
            .string();
    const char* dir = ::mkdtemp(pattern.data());
    FUZZ_CHECK(dir != nullptr, "a scratch directory");
    kevda::InitEnvironmentDirs(dir, std::string(dir) + "/tmp");
    // The strategy is never destroyed; the folder goes when the process
    // ends. The paths are forgotten first, so that nothing late makes the
    // folder again.
    static const std::string scratch = dir;
    std::atexit([] {
      kevda::InitEnvironmentDirs("", "");
      std::error_code ignored;
      std::filesystem::remove_all(scratch, ignored);
    });
    path = util::file::MakeFilePath(kevda::GetGlobalPreferencesDirPath(),
                                    ConnectionStrategy::kStoreName);
    // Made once and kept: the strategy lives as long as its process.
    strategy = new ConnectionStrategy();
    store = base::zkv::ZKV::Concurrent(
        path, base::zkv::ZKVVersionConfig::
                  KeepOldVersionAndUseLatestVersionForNewFile());
    FUZZ_CHECK(
        ConnectionStrategyTestPeer::Snapshot(*strategy).has_store && store,
        "the store");
    strategy->SetServerInfo("127.0.0.1", 443);
    strategy->SetQuicServerInfo("127.0.0.1", 4433);
  }
  std::string path;
  ConnectionStrategy* strategy = nullptr;
  std::unique_ptr<base::zkv::ZKV> store;
};

bool Same(const ConnectionStrategy::Snapshot& a,
          const ConnectionStrategy::Snapshot& b) {
  return a.custom_connectivity_check_enable ==
             b.custom_connectivity_check_enable &&
         a.crash_protection_enable == b.crash_protection_enable &&
         a.enable_network_detect == b.enable_network_detect &&
         a.enable_upgrade_check == b.enable_upgrade_check &&
         a.connectivity_check_interval == b.connectivity_check_interval &&
         a.quic_break_up_max_times == b.quic_break_up_max_times &&
         a.quic_conn_fail_max_times == b.quic_conn_fail_max_times;
}

// Stores `value` under `key` as the kind byte says; returns what a
// boolean and an integer reader should then see.
void Store(base::zkv::ZKV& store,
           const std::string& key,
           uint8_t kind,
           std::string_view value) {
  int64_t number = 0;
  for (char c : value.substr(0, 8))
    number = (number << 8) | static_cast<uint8_t>(c);
  switch (kind % 7) {
    case 0:
      store.Remove(key);
      break;
    case 1:
      store.SetBool(key, !value.empty() && (value[0] & 1));
      break;
    case 2:
      store.SetInt32(key, static_cast<int32_t>(number));
      break;
    case 3:
      store.SetInt64(key, number);
      break;
    case 4:
      store.SetUInt64(key, static_cast<uint64_t>(number));
      break;
    case 5:
      store.SetDouble(key, static_cast<double>(number) / 3);
      break;
    default:
      store.SetString(key, value);
      break;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  ConnectionStrategy& strategy = *setup->strategy;
  fuzz::Input input(data, size);
  if ((input.Byte() & 1) == 0) {
    const std::string text(input.Rest());
    const auto before = ConnectionStrategyTestPeer::Snapshot(strategy);
    base::json::JsonValue value;
    const bool json = value.ParseFromJson(text.data(), text.size(), 2, true) ==
                      base::json::kJsonParseOk;
    strategy.ParseConfig(text);
    const auto once = ConnectionStrategyTestPeer::Snapshot(strategy);
    if (!json)
      FUZZ_CHECK(Same(before, once), "a refused document changes nothing");
    strategy.ParseConfig(text);
    FUZZ_CHECK(Same(once, ConnectionStrategyTestPeer::Snapshot(strategy)),
               "a document applied twice is applied once");
    return 0;
  }
  base::zkv::ZKV& store = *setup->store;
  const std::string network = ConnectionStrategy::CurrentNetworkStr();
  const std::string connectivity_key =
      ConnectionStrategy::ConnectivityKey(network);
  const uint8_t switch_kind = input.Byte();
  Store(store, ConnectionStrategy::kQuicConfigKey, switch_kind,
        input.Until('\xff'));
  const uint8_t connectivity_kind = input.Byte();
  Store(store, connectivity_key, connectivity_kind, input.Rest());

  const bool stored_switch =
      store.GetValueType(ConnectionStrategy::kQuicConfigKey) ==
          base::zkv::kZKVTypeBool &&
      store.GetBool(ConnectionStrategy::kQuicConfigKey, false);
  FUZZ_CHECK(strategy.GetQuicEnableConfig() == stored_switch,
             "the switch is a stored boolean true, nothing else");
  strategy.UpdateStrategy();
  if (strategy.conn_type() == ConnectionStrategy::kQuic) {
    FUZZ_CHECK(stored_switch, "QUIC only with the switch on");
    FUZZ_CHECK(store.GetInt32(connectivity_key, 0) > 0,
               "QUIC only where it was found reachable");
  }
  return 0;
}

}  // namespace connection_strategy_config_fuzz
