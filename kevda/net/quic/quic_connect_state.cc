/*
 * Picks the pool's code pair for a close from the library's code and the state before it, and
 * words the active network's state.
 */
#include "kevda/net/quic/quic_connect_state.h"

#include "base/net/net_types.h"
#include "util/networkinfo/network_info.h"

namespace kevda::net {

PoolCloseCodes MapQuicCloseCode(int error_code,
                                QuicConnectState previous_state) {
  if (error_code == 0)
    return {base::net::kConnectionOk, 0};
  // Tested before codes 1, 4 and 5: code 5 gives -403 once connected, otherwise -298.
  if (previous_state == kConnected)
    return {base::net::kConnectionBroken, error_code};
  if (error_code == 1 || error_code == 4 || error_code == 5)
    return {base::net::kConnectionProtocolError, error_code};
  return {base::net::kConnectionFailed, error_code};
}

std::string ActiveNetworkStateText() {
  auto info = util::networkinfo::GetActiveNetworkInfo();
  return info && info->IsConnected() ? "Connected" : "Disconnect";
}

}  // namespace kevda::net
