// What the files of a QUIC connection share: the state that the API threads
// and a connection's event thread share (RequestCore), the connection's own
// state on its event thread (Session), and the constants and helpers of
// both. Session's members live by leg:
//   quic_request.cc  set-up (UDP, TLS, QUIC), the handshake, the end of the
//                    connection and its timers, and the public API
//   quic_streams.cc  the streams, their flow-control credit and the delivery
//                    of received bytes
//   quic_http3.cc    HTTP/3: the request's fields, the response head and body
//   quic_udp_loop.cc the UDP loop: writing packets, waiting, reading
// Everything of a Session runs on the connection's event thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/net/tls_config.h"
#include "datagram_reader.h"
#include "http3_head.h"
#include "live_stats.h"
#include "pelorn.h"
#include "pelorn_log.h"
#include "send_buffer.h"

namespace pelorn {

using internal::Datagram;
using internal::DatagramReader;
using internal::kDebug;
using internal::kError;
using internal::kInfo;
using internal::kWarning;
using internal::LiveStats;
using internal::SendBuffer;

constexpr uint64_t kH3NoError = 0x100;
// Flow-control windows: large enough that a 10 MB body on loopback is not
// held back by window updates.
constexpr uint64_t kStreamWindow = 8 * 1024 * 1024;
constexpr uint64_t kConnectionWindow = 16 * 1024 * 1024;
constexpr size_t kPacketBufferSize = 65536;
// Datagrams taken per receive call, and calls per round of the event loop
// before its timers and writes (acknowledgements among them) get their turn.
constexpr size_t kReceiveBatch = 32;
constexpr int kReceiveBatchesPerRound = 2;
// Room for datagrams that wait while the event thread is busy: the flow
// control windows allow the server bursts of megabytes.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
// The largest UDP payload this client takes; the receive slots hold it.
constexpr uint64_t kMaxUdpPayload = 65527;
// An established connection is given up once its packets have gone
// unacknowledged for this many probe time-outs in a row, and for at least
// kPathLostMinNs since the first of them.
constexpr size_t kPathLostProbeTimeouts = 3;
constexpr uint64_t kPathLostMinNs = 1000000000u;
constexpr size_t kMaxPendingData = 256 * 1024;
// The shortest time between two hand-offs of received bytes while they keep
// arriving (see Session::DeliverIfDue): far below what a reader of a
// stream notices, and long enough that a transfer on a fast path wakes the
// delegate's thread a thousand times a second rather than tens of
// thousands.
constexpr uint64_t kDeliveryGapNs = 1000000u;
// How long a connection that has just received stream data leaves its
// socket before reading again. A fast sender's datagrams then come in
// a batch per wake-up instead of two or three, and one acknowledgement
// answers them all. It is what a datagram that follows closely may wait:
// far below the round trip of any real path, and well inside what the
// receive buffer holds at a gigabit or more.
constexpr uint64_t kReadHoldNs = 100000u;

inline uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<uint64_t>(ts.tv_nsec);
}

inline std::string ToLower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Text from the peer made fit for a log line: printable ASCII only, and not
// too long.
inline std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200))
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

// Credentials with the trusted roots, shared by the connections while the
// set of roots stays the same.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred)
      gnutls_certificate_free_credentials(cred);
  }
};

class Session;

// What the API threads and the event thread share for one request.
class RequestCore {
 public:
  RequestCore(DrelkRequestDelegate* delegate, DrelkConfig config)
      : delegate_(delegate), config_(std::move(config)) {}

  ~RequestCore() { Close(); }

  void SetDelegate(DrelkRequestDelegate* delegate) {
    std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
    delegate_ = delegate;
  }

  void Connect(const std::string& host,
               const std::string& ip,
               int port,
               int tos) {
    std::lock_guard<std::mutex> api_lock(api_mutex_);
    if (thread_.joinable()) {
      if (!finished_.load()) {
        PLOG(kWarning) << "connect to " << host
                       << " ignored: a connection runs";
        return;
      }
      JoinThread();
    }
    {
      std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
      stopping_ = false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.clear();
      has_commands_.store(false, std::memory_order_relaxed);
      pending_headers_.clear();
    }
    stats_.Reset();
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    connected_ = false;
    finished_ = false;
    thread_ = std::thread(&RequestCore::Run, this, host, ip, port, tos);
  }

  void AddHeaders(const std::string& name,
                  const std::string& value,
                  bool replace) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (replace) {
      const std::string lower = ToLower(name);
      auto it = std::find_if(
          pending_headers_.begin(), pending_headers_.end(),
          [&](const auto& field) { return ToLower(field.first) == lower; });
      if (it != pending_headers_.end()) {
        it->second = value;
        return;
      }
    }
    pending_headers_.emplace_back(name, value);
  }

  bool SendRequest(const char* data, size_t length, bool fin) {
    if (!connected_.load()) {
      PLOG(kWarning) << "send refused: not connected";
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Command command;
      command.headers = std::move(pending_headers_);
      pending_headers_.clear();
      if (data && length)
        command.data.assign(data, length);
      command.fin = fin;
      commands_.push_back(std::move(command));
      has_commands_.store(true, std::memory_order_release);
      Wake();
    }
    return true;
  }

  void Close() {
    std::lock_guard<std::mutex> api_lock(api_mutex_);
    {
      // Waits for a callback that runs on another thread: none starts after.
      std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
      stopping_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Wake();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
      JoinThread();
  }

  DrelkStats GetStats() const { return stats_.Read(); }

  void SetReceivePaused(bool paused) {
    if (receive_paused_.exchange(paused) == paused)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    Wake();
  }

 private:
  friend class Session;
  struct Command {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;
    bool fin = false;
  };

  void JoinThread() {
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = wake_fd_.exchange(-1);
    if (fd >= 0)
      close(fd);
  }

  // Called with mutex_ held, so that the descriptor stays open meanwhile.
  void Wake() {
    if (const int fd = wake_fd_.load(); fd >= 0) {
      const uint64_t one = 1;
      ssize_t ignored = write(fd, &one, sizeof(one));
      (void)ignored;
    }
  }

  // Runs `call` with the delegate unless the request is being closed.
  void Deliver(const std::function<void(DrelkRequestDelegate*)>& call) {
    std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
    if (stopping_ || !delegate_)
      return;
    call(delegate_);
  }

  bool stopping() {
    std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
    return stopping_;
  }

  // Moves the waiting commands into `out` (emptied first). Most rounds of
  // the event loop find none: they neither lock nor allocate.
  void TakeCommands(std::deque<Command>& out) {
    out.clear();
    if (!has_commands_.load(std::memory_order_acquire))
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(commands_);
    has_commands_.store(false, std::memory_order_relaxed);
  }

  // The counters that GetDrelkStates reports, kept only when asked for (the
  // smoothed RTT always); written by the event thread alone.
  bool collect_stats() const { return config_.collect_stats; }
  LiveStats& stats() { return stats_; }

  void Run(std::string host, std::string ip, int port, int tos);

  std::recursive_mutex delegate_mutex_;
  DrelkRequestDelegate* delegate_;
  bool stopping_ = false;

  const DrelkConfig config_;
  // Serialises Connect and Close.
  std::mutex api_mutex_;
  std::mutex mutex_;
  std::deque<Command> commands_;
  std::vector<std::pair<std::string, std::string>> pending_headers_;

  std::atomic<bool> has_commands_{false};
  LiveStats stats_;

  std::thread thread_;
  std::atomic<int> wake_fd_{-1};
  std::atomic<bool> connected_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> receive_paused_{false};
};

// The state of one connection, owned by its event thread.
class Session {
 public:
  using Impl = RequestCore;

  Session(Impl* owner, std::string host, std::string ip, int port, int tos);

  ~Session();

  void Run();

 private:
  struct Stream {
    int64_t id = -1;
    SendBuffer send;
    bool fin_queued = false;  // the request's end was asked for
    bool submitted = false;   // HTTP/3: the request was handed to nghttp3
    bool finished = false;    // OnRequestFinish was told
    bool fin_sent = false;    // raw mode: the end went out
    bool blocked = false;     // raw mode: flow control holds it this round
    // HTTP/3 response head being assembled.
    Http3Head head;
  };

  // ---- set-up ------------------------------------------------------------

  bool Setup();

  bool SetupTls();

  bool SetupQuic();

  bool SetupHttp3();

  // ---- QUIC callbacks ----------------------------------------------------

  static uint64_t kNoAppError() { return ~0ull; }

  int OnHandshakeCompleted();

  int OnStreamData(int64_t stream_id,
                   const uint8_t* data,
                   size_t length,
                   bool fin);

  int OnAcked(int64_t stream_id, uint64_t length);

  int OnStreamClose(int64_t stream_id, uint64_t app_error_code);

  int OnStreamReset(int64_t stream_id, uint64_t app_error_code);

  int OnStopSending(int64_t stream_id, uint64_t app_error_code);

  // ---- HTTP/3 callbacks --------------------------------------------------

  int OnHttp3Header(int64_t stream_id,
                    nghttp3_rcbuf* name_buf,
                    nghttp3_rcbuf* value_buf);

  int OnHttp3HeadersEnd(int64_t stream_id);

  int OnHttp3Data(int64_t stream_id, const uint8_t* data, size_t length);

  void OnHttp3StreamClose(int64_t stream_id, uint64_t app_error_code);

  int ProtocolFailure(const std::string& detail);

  static nghttp3_ssize ReadBody(nghttp3_conn*,
                                int64_t stream_id,
                                nghttp3_vec* vec,
                                size_t veccnt,
                                uint32_t* pflags,
                                void* user,
                                void*);

  // ---- requests ----------------------------------------------------------

  Stream* FindStream(int64_t stream_id);

  void HandleCommand(Impl::Command command);

  bool SubmitRequest(
      Stream* stream,
      const std::vector<std::pair<std::string, std::string>>& headers);

  void FinishStream(int64_t stream_id, int code);

  void QueueData(const char* data, size_t length);

  void FlushData(bool force = false);

  void DeliverIfDue(uint64_t now);

  uint64_t DeliveryDue() const;

  bool Paused() const { return owner_->receive_paused_.load(); }

  void FollowReceivePause();

  void HoldCredit(int64_t stream_id, size_t length);

  void CreditDelivered();

  void ReleaseAcked(int64_t stream_id, uint64_t length);

  void Consume(int64_t stream_id, size_t length);

  void CountStreamBytes(size_t length);

  uint64_t ElapsedMs() const;

  // ---- the UDP loop ------------------------------------------------------

  ngtcp2_path Path();

  bool SendDatagram(const uint8_t* data, size_t length);

  void WritePackets();

  static size_t TotalLength(const ngtcp2_vec* vec, size_t count);

  void AcceptWritten(Stream* raw_stream,
                     int64_t stream_id,
                     ngtcp2_ssize accepted,
                     int fin);

  Stream* NextRawStream();

  void Wait();

  void ReadPackets();

  void HandleReadError(int rv);

  void HandlePeerClose();

  void HandleTimers();

  bool PathLost(uint64_t now);

  void SendConnectionClose();

  bool Fail(int code, const std::string& detail);

  void Finish();

  Impl* owner_;
  const DrelkConfig& config_;
  const std::string host_;
  const std::string ip_;
  const int port_;
  const int tos_;
  const bool http3_;

  int fd_ = -1;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  std::shared_ptr<Credentials> credentials_;
  gnutls_session_t tls_ = nullptr;
  std::string alpn_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  ngtcp2_connection_close_error close_error_ = [] {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    return error;
  }();

  std::map<int64_t, Stream> streams_;
  int64_t current_ = -1;
  bool handshake_done_ = false;
  bool close_sent_ = false;
  uint64_t start_ns_ = 0;
  // When the stack's first probe time-out without an acknowledgement came
  // (0: the last one was acknowledged).
  uint64_t unacked_since_ns_ = 0;
  uint64_t lost_packets_ = 0;
  DatagramReader reader_;
  std::deque<Impl::Command> commands_;
  std::vector<uint8_t> packet_;
  std::vector<uint8_t> blocked_;
  std::string rx_pending_;
  // When bytes last went to the delegate (0: never).
  uint64_t last_delivery_ns_ = 0;
  // Until when the socket is left alone (see kReadHoldNs; 0: not held).
  uint64_t read_hold_until_ns_ = 0;
  // Bytes of every stream taken from the stack so far.
  uint64_t stream_bytes_read_ = 0;
  // What waits while the delegate has paused receiving, in order: bytes
  // (finish < 0) and stream ends (finish = the stream code).
  struct HeldItem {
    std::string data;
    int finish = -1;
  };
  std::deque<HeldItem> held_;
  // Stream bytes received and not yet handed over, by stream, and in all.
  std::map<int64_t, uint64_t> uncredited_;
  uint64_t uncredited_total_ = 0;

  // Why a callback failed, for the close detail.
  std::string detail_;
  int h3_error_ = 0;
  int close_code_ = -1;
  std::string close_detail_;
};

}  // namespace pelorn
