// The control leg of the voice service (PROTOCOL.md): a WebSocket over TLS
// per channel, on one network thread of the transport's own, that joins,
// keeps the connection alive, reconnects, announces the caller's streams
// and carries the frames of reliable data streams. What it learns goes out
// as events through RaiseEvent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine.h"

namespace vomrex::internal {

// The transport the engine installs when it starts.
std::shared_ptr<Transport> CreateNetworkTransport();

namespace transport {

// The control leg's clocks. The defaults are the document's; tests shorten
// them so that a silent server is found out without waiting 15 s.
struct Timings {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds ping{5000};
  std::chrono::milliseconds silence{15000};
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds last_retry{8000};
  // A session must stay joined this long before the back-off starts again
  // from first_retry: a server that accepts every join and drops it at once
  // is otherwise tried again every first_retry for ever.
  std::chrono::milliseconds healthy{60000};
  // Reconnections without a healthy session before the channel gives up
  // with fatal error 1003, told once.
  int attempts = 10;
  // How long a close the client starts may take before the socket goes.
  std::chrono::milliseconds close_grace{2000};
};

// Read when a connection is made; takes effect from the next one.
void SetTimings(const Timings& timings);
Timings CurrentTimings();

// What the media leg needs of a joined channel: where to send, the keys of
// both directions and the SSRCs. Kept from `joined` until the channel is
// left or the transport goes; the key bytes are never logged.
struct MediaLeg {
  std::string session;
  std::string host;
  uint16_t port = 0;
  std::string server_key;  // 30 bytes: 16 key + 14 salt, server to client
  std::string client_key;  // 30 bytes, client to server
  uint32_t server_ssrc_base = 0;
  uint32_t client_ssrc = 0;  // the join's; later audio streams follow it
};

std::optional<MediaLeg> MediaLegOf(const std::string& channel);

}  // namespace transport
}  // namespace vomrex::internal
