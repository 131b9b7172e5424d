// The settings the long connection's service follows, named once for the
// files of the service that read them.
#pragma once

namespace kevda::signal::config_keys {

// Whether the channel keeps itself alive with heartbeats.
inline constexpr char kKeepAliveKey[] = "keep_alive_enable";
// Whether the channel may connect over QUIC.
inline constexpr char kQuicSwitchKey[] = "signal_enable_quic";

}  // namespace kevda::signal::config_keys
