// pelorn: a QUIC v1 client that carries requests for kevda's connections.
//
// One DrelkQuicRequest is one QUIC connection to one server. It runs on an
// event thread of its own (one per connected request): UDP, TLS 1.3 and the
// timers all live there, and every DrelkRequestDelegate callback is made from
// that thread. The server's certificate is always verified against the host
// name given to Connect, with the roots the base layer's TCP connections
// trust (the system store, the file named by SSL_CERT_FILE when set, and the
// files given to base::net::AddTrustedCaFile).
//
// Two modes (DrelkConfig::mode):
//   - kHttp3 (ALPN "h3"): AddHeaders collects the fields of a request;
//     SendRequest with end_of_stream opens a request stream with the fields
//     added since the previous request, so one connection serves requests one
//     after another. The response reaches OnDataRecv as HTTP/1.1 bytes: the
//     status line, the fields and then the body as it arrives (interim 1xx
//     responses are dropped); the end of the response stream is
//     OnRequestFinish(0).
//   - kRawStream (the ALPN of DrelkConfig::alpn): the bytes of SendRequest go
//     out unchanged on one bidirectional stream and the bytes of the server's
//     streams come back through OnDataRecv; end_of_stream ends the stream, and
//     the next SendRequest opens a new one.
//
// Close codes of OnConnectionClose (DrelkCloseCode) and stream codes of
// OnRequestFinish (DrelkStreamCode) are listed below with the failures that
// give them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pelorn {

// How a connection ended (OnConnectionClose). OnConnect(0) comes only for an
// established connection; a connection that fails before that ends with
// OnConnectionClose alone.
enum DrelkCloseCode : int {
  // Closed without error: by the server (QUIC or HTTP/3 "no error"), or by
  // CloseConnection.
  kCloseOk = 0,
  // The TLS handshake failed: the certificate did not verify (unknown issuer,
  // other host name, expired), no common ALPN, or the server ended the
  // handshake with a TLS alert.
  kCloseTlsFailed = 1,
  // No answer: the handshake did not finish within the handshake time-out.
  kCloseHandshakeTimeout = 2,
  // The network refused: no UDP socket, an address that is not an IP
  // literal, or an ICMP error (a closed UDP port reports "connection
  // refused").
  kCloseNetworkError = 3,
  // The server closed the connection with an error code of its own (QUIC
  // transport or application error, other than the TLS alerts of code 1).
  kClosePeerError = 4,
  // The server broke QUIC or HTTP/3: a packet or frame the stacks refused,
  // bytes on an HTTP/3 stream that are not HTTP/3 frames, a response without
  // a status.
  kCloseProtocolError = 5,
  // The established connection was idle for the idle time-out.
  kCloseIdleTimeout = 6,
  // The path died under an established connection: its packets went
  // unacknowledged for three probe time-outs in a row and at least a second
  // (no answer at all, or none coming back). Whatever was sent meanwhile
  // may have reached the server.
  kClosePathLost = 7,
};

// How a request stream ended (OnRequestFinish).
enum DrelkStreamCode : int {
  // The server ended its side of the stream: the response is complete.
  kStreamOk = 0,
  // The server reset the stream or asked to stop sending on it.
  kStreamReset = 2,
  // The stream could not be opened or written here (stream limit reached,
  // the HTTP/3 layer refused the request).
  kStreamLocalError = 3,
  // The stream ends unfinished because the connection is closing. Always
  // followed by OnConnectionClose with the reason.
  kStreamConnectionClosing = 4,
};

enum class DrelkMode : int {
  kHttp3 = 0,
  kRawStream = 1,
};

// Settings of one connection. The first six fields are the ones callers set
// one by one, in this order.
struct DrelkConfig {
  // Congestion control: 0 CUBIC, 1 NewReno, 2 BBR; other values use CUBIC.
  int32_t congestion_control = 0;
  // Keep the transport counters that GetDrelkStates reports (packets and
  // bytes of the UDP loop, timings). Off: GetDrelkStates gives zeros, save
  // the smoothed RTT.
  bool collect_stats = false;
  // Milliseconds the handshake may take before the connection gives up
  // (kCloseHandshakeTimeout). At least 100.
  int32_t handshake_timeout_ms = 5000;
  // Milliseconds without any packet after which an established connection
  // ends (kCloseIdleTimeout); the smaller of this and the server's value
  // applies. At least 1000.
  int32_t idle_timeout_ms = 180000;
  // Round-trip time in milliseconds assumed until the first measurement;
  // it sets the first retransmission time of the handshake. 1 to 1000.
  int32_t initial_rtt_ms = 43;
  // Probe for a path MTU larger than the 1200-byte minimum once established.
  bool path_mtu_discovery = false;

  // Further settings, with defaults that callers normally keep.
  DrelkMode mode = DrelkMode::kHttp3;
  // ALPN of kRawStream; kHttp3 always offers "h3". Must not be empty.
  std::string alpn = "h3";
};

// Counters of one connection (GetDrelkStates).
struct DrelkStats {
  bool is_0rtt = false;  // this client never sends 0-RTT: always false
  // Milliseconds from Connect to the first stream byte received, and to the
  // end of the first stream (0 while not reached).
  uint64_t ttfb_ms = 0;
  uint64_t complete_ms = 0;
  uint64_t srtt_us = 0;  // smoothed round-trip time, microseconds
  // UDP datagrams and their bytes, as counted by the event loop.
  uint64_t packets_sent = 0;
  // The stack resends lost data inside new packets and does not tell the
  // event loop which ones: always 0 here.
  uint64_t packets_retransmitted = 0;
  // Packets with request-stream data that the stack declared lost.
  uint64_t packets_lost = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_retransmitted = 0;    // always 0, as packets_retransmitted
  uint64_t stream_bytes_received = 0;  // payload of the request streams
  int32_t migration_counts = 0;        // this client never migrates: 0
};

// Callbacks of one request, made on the request's event thread. The bytes of
// OnDataRecv and the text of OnConnectionClose are valid during the call
// only. A callback must not destroy its DrelkQuicRequest; it may call
// SetDelegate, SetReceivePaused and CloseConnection. Bytes that arrive after
// a quiet spell come at once; while they keep arriving, OnDataRecv comes at
// most about once a millisecond (or per 256 KB) with what gathered, and a
// stream's end or the connection's close hands over what waits first.
class DrelkRequestDelegate {
 public:
  virtual ~DrelkRequestDelegate() = default;
  // The handshake succeeded (always 0: failures end with OnConnectionClose).
  virtual void OnConnect(int error_code) { (void)error_code; }
  // Not used by this library.
  virtual void OnNetworkLinked() {}
  virtual void OnDataRecv(const char* data, int len) { (void)data, (void)len; }
  // The connection ended (DrelkCloseCode) with a text for logs. Nothing
  // follows it.
  virtual void OnConnectionClose(int error_code, const char* detail) {
    (void)error_code, (void)detail;
  }
  // A request stream ended (DrelkStreamCode).
  virtual void OnRequestFinish(int stream_error) { (void)stream_error; }
};

class DrelkQuicRequest {
 public:
  DrelkQuicRequest(DrelkRequestDelegate* delegate, DrelkConfig config);
  DrelkQuicRequest(const DrelkQuicRequest&) = delete;
  DrelkQuicRequest& operator=(const DrelkQuicRequest&) = delete;
  // Closes the connection (as CloseConnection) without a callback.
  ~DrelkQuicRequest();

  // Replaces the delegate. Once SetDelegate returns, the old delegate gets no
  // further callback (a callback that is running finishes first, unless the
  // call comes from that callback itself).
  void SetDelegate(DrelkRequestDelegate* delegate);

  // Starts the connection to `ip` (an IPv4 or IPv6 literal) and `port`,
  // verifying the certificate for `host` (sent as SNI unless it is an IP
  // literal itself). `tos` is the IP type-of-service byte of the UDP packets
  // (0 leaves the system's). Ignored while a connection runs.
  void Connect(const std::string& host,
               const std::string& ip,
               int port,
               int tos);

  // One header field of the next HTTP/3 request (ignored in kRawStream).
  // With `replace`, a field of the same name added before for this request
  // is replaced; otherwise the field is added once more. Names are sent in
  // lower case; connection-specific fields (Connection, Keep-Alive,
  // Proxy-Connection, Transfer-Encoding, Upgrade) are dropped; "Host" becomes
  // ":authority"; ":scheme" is always "https".
  void AddHeaders(const std::string& name,
                  const std::string& value,
                  bool replace);

  // Bytes of the current request (copied); `end_of_stream` ends it. Only
  // after OnConnect; refused (false) otherwise.
  bool SendRequest(const char* data, size_t length, bool end_of_stream);

  // Stops (true) or resumes handing received bytes to OnDataRecv, so that a
  // consumer that falls behind bounds what waits for it. While paused, the
  // stream data that arrives is held here and not credited to flow control:
  // the server stops sending once the windows it was given are used up.
  // Resuming delivers what was held and credits it. A stream's end
  // (OnRequestFinish) waits behind the bytes held before it; a close
  // (OnConnectionClose) delivers everything held first. Any thread, a
  // callback included; it does not wait for the event thread. The state
  // outlasts CloseConnection and Connect.
  void SetReceivePaused(bool paused);

  // Closes the connection and waits for its event thread; no callback
  // follows. The request may be connected again afterwards.
  void CloseConnection();

  DrelkStats GetDrelkStates() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends the library's log to the file at `utf8_path` (created when missing).
// `min_level`: lines of at least this level are written (0 debug, 1 info,
// 2 warning, 3 error). `append`: 1 appends to an existing file, 0 truncates
// it. An empty path stops the file log.
void SetPelornLog(const std::string& utf8_path, int min_level, int append);

}  // namespace pelorn
