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

// The pool's code and detail code for a close of the QUIC library, given
// the state before the close. The closes and what the pool hears of them
// (library codes as pelorn.h lists them; "-": cannot happen then):
//
//   what happened                            code  not yet connected  connected
//   clean close                                 0  (0, 0)             (0, 0)
//   TLS failed (certificate, ALPN, alert)       1  (-298, 1)          (-403, 1)
//   no handshake within its time-out            2  (-204, 2)          -
//   network refused (closed UDP port)           3  (-204, 3)          (-403, 3)
//   server closed with an error                 4  (-298, 4)          (-403, 4)
//   server broke QUIC or HTTP/3                 5  (-298, 5)          (-403, 5)
//   idle time-out                               6  -                  (-403, 6)
//   stream reset by the server (stream code)    2  -                  (-403, 2)
//   stream not opened here (stream code)        3  -                  (-403, 3)
//
// Stream code 4 is ignored: the library sends it only just before its own
// close of the connection, which then gives the codes above.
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
