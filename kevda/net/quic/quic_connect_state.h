// The state of a QUIC connection of kevda, shared by the HTTP/3 and the plain
// QUIC connection; its numbers appear in quality reports.
#pragma once

#include <cstdint>
#include <string>

namespace kevda::net {

enum QuicConnectState : int32_t {
  kDisconnected = -1,
  kConnecting = 0,
  kConnected = 1,
};

// The pool's code and detail code for a close of the QUIC library
// (pelorn::DrelkCloseCode, or a stream code that ends the connection), given
// the state before the close: a clean close is (0, 0); any failure of an
// established connection is a broken connection; before that, TLS and
// protocol failures (1, 4, 5) are protocol errors and the others a failed
// connect.
struct PoolCloseCodes {
  int32_t code;
  int32_t detail;
};
PoolCloseCodes MapQuicCloseCode(int error_code,
                                QuicConnectState previous_state);

// "Connected" or "Disconnect", as the quality reports name the state of the
// active network.
std::string ActiveNetworkStateText();

}  // namespace kevda::net
