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
#include "live_stats.h"
#include "pelorn.h"
#include "pelorn_log.h"
#include "send_buffer.h"

namespace pelorn {
namespace {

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

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<uint64_t>(ts.tv_nsec);
}

std::string ToLower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsConnectionSpecific(const std::string& lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

bool HasForbiddenByte(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Text from the peer made fit for a log line: printable ASCII only, and not
// too long.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200))
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr addr6{};
  in_addr addr4{};
  return inet_pton(AF_INET, host.c_str(), &addr4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &addr6) == 1;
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

std::shared_ptr<Credentials> GetCredentials() {
  static std::mutex mutex;
  static std::string cached_key;
  static std::shared_ptr<Credentials>* cached =
      new std::shared_ptr<Credentials>();
  std::vector<std::string> files = base::net::GetTrustedCaFiles();
  const char* env_file = std::getenv("SSL_CERT_FILE");
  if (env_file && *env_file)
    files.insert(files.begin(), env_file);
  // A file that changed on disk makes new credentials.
  std::string key;
  for (const auto& file : files) {
    struct stat info {};
    stat(file.c_str(), &info);
    key.append(file)
        .append("|")
        .append(std::to_string(info.st_size))
        .append("|")
        .append(std::to_string(info.st_mtim.tv_sec))
        .append(".")
        .append(std::to_string(info.st_mtim.tv_nsec))
        .push_back('\n');
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (*cached && key == cached_key)
    return *cached;
  auto credentials = std::make_shared<Credentials>();
  if (gnutls_certificate_allocate_credentials(&credentials->cred) != 0)
    return nullptr;
  const int system =
      gnutls_certificate_set_x509_system_trust(credentials->cred);
  if (system < 0) {
    PLOG(kWarning) << "no system trust store: " << gnutls_strerror(system);
  }
  for (const auto& file : files) {
    const int added = gnutls_certificate_set_x509_trust_file(
        credentials->cred, file.c_str(), GNUTLS_X509_FMT_PEM);
    if (added <= 0) {
      PLOG(kWarning) << "no CA certificate taken from " << file;
    }
  }
  *cached = credentials;
  cached_key = key;
  return credentials;
}

void Random(uint8_t* dest, size_t length) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

}  // namespace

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

  Session(Impl* owner, std::string host, std::string ip, int port, int tos)
      : owner_(owner),
        config_(owner->config_),
        host_(std::move(host)),
        ip_(std::move(ip)),
        port_(port),
        tos_(tos),
        http3_(config_.mode == DrelkMode::kHttp3),
        reader_(kReceiveBatch, kPacketBufferSize),
        packet_(kPacketBufferSize) {}

  ~Session() {
    if (h3_)
      nghttp3_conn_del(h3_);
    if (conn_)
      ngtcp2_conn_del(conn_);
    if (tls_)
      gnutls_deinit(tls_);
    if (fd_ >= 0)
      close(fd_);
  }

  void Run() {
    start_ns_ = NowNs();
    if (!Setup()) {
      Finish();
      return;
    }
    while (close_code_ < 0) {
      if (owner_->stopping()) {
        SendConnectionClose();
        owner_->connected_ = false;
        return;
      }
      FollowReceivePause();
      owner_->TakeCommands(commands_);
      for (auto& command : commands_)
        HandleCommand(std::move(command));
      commands_.clear();
      if (close_code_ >= 0)
        break;
      WritePackets();
      if (close_code_ >= 0)
        break;
      Wait();
      if (close_code_ >= 0)
        break;
      HandleTimers();
    }
    Finish();
  }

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
    int status = 0;
    std::string fields;
  };

  // ---- set-up ------------------------------------------------------------

  bool Setup() {
    if (config_.mode == DrelkMode::kRawStream && config_.alpn.empty())
      return Fail(kCloseNetworkError, "no ALPN configured");
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
        inet_pton(AF_INET, ip_.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port_));
      remote_len = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote);
               inet_pton(AF_INET6, ip_.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port_));
      remote_len = sizeof(sockaddr_in6);
    } else {
      return Fail(kCloseNetworkError, "not an IP address: " + ip_);
    }
    if (port_ <= 0 || port_ > 65535)
      return Fail(kCloseNetworkError, "bad port " + std::to_string(port_));
    fd_ =
        socket(remote.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return Fail(kCloseNetworkError,
                  std::string("no UDP socket: ") + std::strerror(errno));
    if (tos_ > 0 && tos_ < 256) {
      const int value = tos_;
      if (remote.ss_family == AF_INET)
        setsockopt(fd_, IPPROTO_IP, IP_TOS, &value, sizeof(value));
      else
        setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof(value));
    }
    // Connected, so that an ICMP port-unreachable comes back as an error.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0)
      return Fail(kCloseNetworkError,
                  std::string("UDP connect failed: ") + std::strerror(errno));
    sockaddr_storage local{};
    socklen_t local_len = sizeof(local);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
    DatagramReader::RaiseReceiveBuffer(fd_, kReceiveBufferBytes);
    // Coalesced receiving where the kernel offers it; plain batches where
    // not.
    if (!reader_.EnableGro(fd_)) {
      PLOG(kDebug) << "no UDP GRO: " << std::strerror(errno);
    }
    remote_ = remote;
    remote_len_ = remote_len;
    local_ = local;
    local_len_ = local_len;

    if (!SetupTls())
      return false;
    return SetupQuic();
  }

  bool SetupTls() {
    auto credentials = GetCredentials();
    if (!credentials)
      return Fail(kCloseTlsFailed, "no TLS credentials");
    credentials_ = credentials;
    if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return Fail(kCloseTlsFailed, "TLS session not created");
    const char* priority =
        "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
        "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
        "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
        "+GROUP-SECP384R1:+GROUP-SECP521R1";
    if (gnutls_priority_set_direct(tls_, priority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE,
                               credentials->cred) != 0)
      return Fail(kCloseTlsFailed, "TLS session not configured");
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Session*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &conn_ref_);
    // The name the certificate must carry; an IP literal is checked against
    // the certificate's IP addresses.
    gnutls_session_set_verify_cert(tls_, host_.c_str(), 0);
    if (!IsIpLiteral(host_))
      gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, host_.data(), host_.size());
    alpn_ = http3_ ? std::string("h3") : config_.alpn;
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(alpn_.data()),
                        static_cast<unsigned>(alpn_.size())};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    return true;
  }

  bool SetupQuic() {
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx =
        ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data =
        ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = [](uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
      Random(dest, length);
    };
    callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid,
                                         uint8_t* token, size_t cidlen, void*) {
      Random(cid->data, cidlen);
      cid->datalen = cidlen;
      Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    callbacks.handshake_completed = [](ngtcp2_conn*, void* user) {
      return static_cast<Session*>(user)->OnHandshakeCompleted();
    };
    callbacks.recv_stream_data =
        [](ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t,
           const uint8_t* data, size_t length, void* user, void*) {
          return static_cast<Session*>(user)->OnStreamData(
              stream_id, data, length, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
        };
    callbacks.acked_stream_data_offset = [](ngtcp2_conn*, int64_t stream_id,
                                            uint64_t, uint64_t length,
                                            void* user, void*) {
      return static_cast<Session*>(user)->OnAcked(stream_id, length);
    };
    callbacks.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t stream_id,
                                uint64_t app_error_code, void* user, void*) {
      return static_cast<Session*>(user)->OnStreamClose(
          stream_id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                         ? app_error_code
                         : kNoAppError());
    };
    callbacks.stream_reset = [](ngtcp2_conn*, int64_t stream_id, uint64_t,
                                uint64_t app_error_code, void* user, void*) {
      return static_cast<Session*>(user)->OnStreamReset(stream_id,
                                                        app_error_code);
    };
    callbacks.stream_stop_sending = [](ngtcp2_conn*, int64_t stream_id,
                                       uint64_t app_error_code, void* user,
                                       void*) {
      return static_cast<Session*>(user)->OnStopSending(stream_id,
                                                        app_error_code);
    };
    callbacks.extend_max_stream_data = [](ngtcp2_conn*, int64_t stream_id,
                                          uint64_t, void* user, void*) {
      auto* self = static_cast<Session*>(user);
      if (self->h3_)
        nghttp3_conn_unblock_stream(self->h3_, stream_id);
      return 0;
    };

    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    dcid.datalen = 18;
    Random(dcid.data, dcid.datalen);
    scid.datalen = 17;
    Random(scid.data, scid.datalen);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = NowNs();
    const int32_t rtt_ms = std::clamp(config_.initial_rtt_ms, 1, 1000);
    settings.initial_rtt = static_cast<uint64_t>(rtt_ms) * NGTCP2_MILLISECONDS;
    settings.handshake_timeout =
        static_cast<uint64_t>(std::max(config_.handshake_timeout_ms, 100)) *
        NGTCP2_MILLISECONDS;
    settings.cc_algo = config_.congestion_control == 1   ? NGTCP2_CC_ALGO_RENO
                       : config_.congestion_control == 2 ? NGTCP2_CC_ALGO_BBR
                                                         : NGTCP2_CC_ALGO_CUBIC;
    settings.no_pmtud = config_.path_mtu_discovery ? 0 : 1;
    settings.max_window = kConnectionWindow * 2;
    settings.max_stream_window = kStreamWindow * 2;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    // No datagram larger than a receive slot: it would arrive cut short.
    params.max_udp_payload_size = kMaxUdpPayload;
    params.initial_max_streams_bidi = http3_ ? 0 : 16;
    params.initial_max_streams_uni = 16;
    params.max_idle_timeout =
        static_cast<uint64_t>(std::max(config_.idle_timeout_ms, 1000)) *
        NGTCP2_MILLISECONDS;

    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
    path.local.addrlen = local_len_;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
    path.remote.addrlen = remote_len_;
    const int rv =
        ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                               &callbacks, &settings, &params, nullptr, this);
    if (rv != 0)
      return Fail(
          kCloseProtocolError,
          std::string("QUIC connection not created: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    PLOG(kInfo) << "connecting to " << host_ << " " << ip_ << ":" << port_
                << " alpn " << alpn_;
    return true;
  }

  bool SetupHttp3() {
    nghttp3_callbacks callbacks{};
    callbacks.acked_stream_data = [](nghttp3_conn*, int64_t stream_id,
                                     uint64_t length, void* user, void*) {
      static_cast<Session*>(user)->ReleaseAcked(stream_id, length);
      return 0;
    };
    callbacks.stream_close = [](nghttp3_conn*, int64_t stream_id,
                                uint64_t app_error_code, void* user, void*) {
      static_cast<Session*>(user)->OnHttp3StreamClose(stream_id,
                                                      app_error_code);
      return 0;
    };
    callbacks.recv_data = [](nghttp3_conn*, int64_t stream_id,
                             const uint8_t* data, size_t length, void* user,
                             void*) {
      return static_cast<Session*>(user)->OnHttp3Data(stream_id, data, length);
    };
    callbacks.deferred_consume = [](nghttp3_conn*, int64_t stream_id,
                                    size_t consumed, void* user, void*) {
      static_cast<Session*>(user)->Consume(stream_id, consumed);
      return 0;
    };
    callbacks.begin_headers = [](nghttp3_conn*, int64_t stream_id, void* user,
                                 void*) {
      if (Stream* stream = static_cast<Session*>(user)->FindStream(stream_id)) {
        stream->status = 0;
        stream->fields.clear();
      }
      return 0;
    };
    callbacks.recv_header = [](nghttp3_conn*, int64_t stream_id, int32_t,
                               nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                               uint8_t, void* user, void*) {
      return static_cast<Session*>(user)->OnHttp3Header(stream_id, name, value);
    };
    callbacks.end_headers = [](nghttp3_conn*, int64_t stream_id, int,
                               void* user, void*) {
      return static_cast<Session*>(user)->OnHttp3HeadersEnd(stream_id);
    };
    callbacks.end_stream = [](nghttp3_conn*, int64_t stream_id, void* user,
                              void*) {
      static_cast<Session*>(user)->FinishStream(stream_id, kStreamOk);
      return 0;
    };
    callbacks.stop_sending = [](nghttp3_conn*, int64_t stream_id,
                                uint64_t app_error_code, void* user, void*) {
      auto* self = static_cast<Session*>(user);
      ngtcp2_conn_shutdown_stream_read(self->conn_, stream_id, app_error_code);
      return 0;
    };
    callbacks.reset_stream = [](nghttp3_conn*, int64_t stream_id,
                                uint64_t app_error_code, void* user, void*) {
      auto* self = static_cast<Session*>(user);
      ngtcp2_conn_shutdown_stream_write(self->conn_, stream_id, app_error_code);
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.qpack_max_dtable_capacity = 4096;
    settings.qpack_blocked_streams = 100;
    if (nghttp3_conn_client_new(&h3_, &callbacks, &settings, nullptr, this) !=
        0)
      return false;
    int64_t control = -1, encoder = -1, decoder = -1;
    if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0)
      return false;
    return nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
           nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) == 0;
  }

  // ---- QUIC callbacks ----------------------------------------------------

  static uint64_t kNoAppError() { return ~0ull; }

  int OnHandshakeCompleted() {
    handshake_done_ = true;
    if (http3_ && !SetupHttp3()) {
      detail_ = "HTTP/3 set-up failed";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    PLOG(kInfo) << "connected to " << host_ << " " << ip_ << ":" << port_
                << " in " << (NowNs() - start_ns_) / 1000000 << " ms";
    owner_->connected_ = true;
    owner_->Deliver([](DrelkRequestDelegate* d) { d->OnConnect(0); });
    return 0;
  }

  int OnStreamData(int64_t stream_id,
                   const uint8_t* data,
                   size_t length,
                   bool fin) {
    CountStreamBytes(length);
    if (h3_) {
      const nghttp3_ssize consumed =
          nghttp3_conn_read_stream(h3_, stream_id, data, length, fin ? 1 : 0);
      if (consumed < 0) {
        if (detail_.empty())
          detail_ = std::string("HTTP/3 stream refused: ") +
                    nghttp3_strerror(static_cast<int>(consumed));
        h3_error_ = static_cast<int>(consumed);
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      Consume(stream_id, static_cast<size_t>(consumed));
      return 0;
    }
    if (http3_) {
      // Stream data before HTTP/3 is up cannot happen; refuse it.
      detail_ = "stream data before the handshake ended";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    QueueData(reinterpret_cast<const char*>(data), length);
    HoldCredit(stream_id, length);
    if (fin)
      FinishStream(stream_id, kStreamOk);
    return 0;
  }

  int OnAcked(int64_t stream_id, uint64_t length) {
    if (h3_) {
      return nghttp3_conn_add_ack_offset(h3_, stream_id, length) == 0
                 ? 0
                 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ReleaseAcked(stream_id, length);
    return 0;
  }

  int OnStreamClose(int64_t stream_id, uint64_t app_error_code) {
    if (Stream* stream = FindStream(stream_id)) {
      lost_packets_ += ngtcp2_conn_get_stream_loss_count(conn_, stream_id);
      (void)stream;
    }
    if (h3_) {
      const uint64_t code =
          app_error_code == kNoAppError() ? kH3NoError : app_error_code;
      const int rv = nghttp3_conn_close_stream(h3_, stream_id, code);
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
        detail_ = std::string("HTTP/3 stream close: ") + nghttp3_strerror(rv);
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    }
    if (app_error_code != kNoAppError() && app_error_code != 0)
      FinishStream(stream_id, kStreamReset);
    streams_.erase(stream_id);
    return 0;
  }

  int OnStreamReset(int64_t stream_id, uint64_t app_error_code) {
    PLOG(kWarning) << "stream " << stream_id << " reset by the server, code "
                   << app_error_code;
    FinishStream(stream_id, kStreamReset);
    if (h3_)
      nghttp3_conn_shutdown_stream_read(h3_, stream_id);
    return 0;
  }

  int OnStopSending(int64_t stream_id, uint64_t app_error_code) {
    Stream* stream = FindStream(stream_id);
    // A server may stop reading a request body it does not need and still
    // answer; only a stop before the request ended is an error.
    if (stream && !stream->finished && stream->send.unsent() > 0) {
      PLOG(kWarning) << "stream " << stream_id
                     << " stopped by the server, code " << app_error_code;
      FinishStream(stream_id, kStreamReset);
    }
    if (h3_)
      nghttp3_conn_shutdown_stream_read(h3_, stream_id);
    return 0;
  }

  // ---- HTTP/3 callbacks --------------------------------------------------

  int OnHttp3Header(int64_t stream_id,
                    nghttp3_rcbuf* name_buf,
                    nghttp3_rcbuf* value_buf) {
    Stream* stream = FindStream(stream_id);
    if (!stream)
      return 0;
    const nghttp3_vec name = nghttp3_rcbuf_get_buf(name_buf);
    const nghttp3_vec value = nghttp3_rcbuf_get_buf(value_buf);
    std::string field_name(reinterpret_cast<const char*>(name.base), name.len);
    std::string field_value(reinterpret_cast<const char*>(value.base),
                            value.len);
    if (field_name == ":status") {
      if (field_value.size() != 3 ||
          field_value.find_first_not_of("0123456789") != std::string::npos)
        return ProtocolFailure("bad :status " + field_value);
      stream->status = std::atoi(field_value.c_str());
      return 0;
    }
    if (field_name.empty() || field_name[0] == ':')
      return 0;
    // A field that would end the head early or that frames the body the
    // HTTP/1.1 way has no place in the translated head.
    if (HasForbiddenByte(field_name) || HasForbiddenByte(field_value) ||
        IsConnectionSpecific(field_name))
      return 0;
    stream->fields.append(field_name).append(": ").append(field_value);
    stream->fields.append("\r\n");
    return 0;
  }

  int OnHttp3HeadersEnd(int64_t stream_id) {
    Stream* stream = FindStream(stream_id);
    if (!stream)
      return 0;
    if (stream->status == 0)
      return ProtocolFailure("response without :status");
    if (stream->status < 200) {
      // Interim response: the final one follows.
      stream->status = 0;
      stream->fields.clear();
      return 0;
    }
    std::string head = "HTTP/1.1 " + std::to_string(stream->status) + " \r\n";
    head.append(stream->fields).append("\r\n");
    stream->fields.clear();
    QueueData(head.data(), head.size());
    return 0;
  }

  int OnHttp3Data(int64_t stream_id, const uint8_t* data, size_t length) {
    QueueData(reinterpret_cast<const char*>(data), length);
    HoldCredit(stream_id, length);
    return 0;
  }

  void OnHttp3StreamClose(int64_t stream_id, uint64_t app_error_code) {
    if (app_error_code != kH3NoError)
      FinishStream(stream_id, kStreamReset);
    streams_.erase(stream_id);
  }

  int ProtocolFailure(const std::string& detail) {
    if (detail_.empty())
      detail_ = detail;
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }

  static nghttp3_ssize ReadBody(nghttp3_conn*,
                                int64_t stream_id,
                                nghttp3_vec* vec,
                                size_t veccnt,
                                uint32_t* pflags,
                                void* user,
                                void*) {
    auto* self = static_cast<Session*>(user);
    Stream* stream = self->FindStream(stream_id);
    if (!stream) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    std::vector<ngtcp2_vec> parts(veccnt);
    const size_t count = stream->send.Peek(parts.data(), veccnt);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      vec[i].base = parts[i].base;
      vec[i].len = parts[i].len;
      total += parts[i].len;
    }
    stream->send.Advance(total);
    if (stream->send.unsent() == 0 && stream->fin_queued)
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
    else if (count == 0)
      return NGHTTP3_ERR_WOULDBLOCK;
    return static_cast<nghttp3_ssize>(count);
  }

  // ---- requests ----------------------------------------------------------

  Stream* FindStream(int64_t stream_id) {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  void HandleCommand(Impl::Command command) {
    Stream* stream = current_ >= 0 ? FindStream(current_) : nullptr;
    if (stream && stream->fin_queued)
      stream = nullptr;
    if (!stream) {
      int64_t stream_id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_id, nullptr);
      if (rv != 0) {
        PLOG(kError) << "no request stream: " << ngtcp2_strerror(rv);
        owner_->Deliver([](DrelkRequestDelegate* d) {
          d->OnRequestFinish(kStreamLocalError);
        });
        return;
      }
      stream = &streams_[stream_id];
      stream->id = stream_id;
      current_ = stream_id;
    } else if (!command.headers.empty()) {
      PLOG(kWarning) << "fields for a request already started are ignored";
    }
    if (!command.data.empty())
      stream->send.Append(std::move(command.data));
    if (command.fin)
      stream->fin_queued = true;
    if (!h3_)
      return;
    if (!stream->submitted) {
      stream->submitted = true;
      if (!SubmitRequest(stream, command.headers)) {
        FinishStream(stream->id, kStreamLocalError);
        ngtcp2_conn_shutdown_stream(conn_, stream->id, 0x102);
      }
      return;
    }
    nghttp3_conn_resume_stream(h3_, stream->id);
  }

  bool SubmitRequest(
      Stream* stream,
      const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string method = "GET";
    std::string path = "/";
    std::string authority;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [raw_name, value] : headers) {
      const std::string name = ToLower(raw_name);
      if (name.empty() || HasForbiddenByte(name) || HasForbiddenByte(value)) {
        PLOG(kWarning) << "field with a line break dropped";
        continue;
      }
      if (name == ":method") {
        method = value;
      } else if (name == ":path") {
        path = value;
      } else if (name == ":authority" || name == "host") {
        authority = value;
      } else if (name[0] == ':' || IsConnectionSpecific(name) || name == "te") {
        continue;
      } else {
        fields.emplace_back(name, value);
      }
    }
    if (authority.empty())
      authority = port_ == 443 ? host_ : host_ + ":" + std::to_string(port_);
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method},
        {":scheme", "https"},
        {":authority", authority},
        {":path", path.empty() ? "/" : path}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp3_nv> nva;
    nva.reserve(all.size());
    for (auto& [name, value] : all) {
      nghttp3_nv nv{};
      nv.name = reinterpret_cast<uint8_t*>(name.data());
      nv.namelen = name.size();
      nv.value = reinterpret_cast<uint8_t*>(value.data());
      nv.valuelen = value.size();
      nv.flags = NGHTTP3_NV_FLAG_NONE;
      nva.push_back(nv);
    }
    nghttp3_data_reader reader{&Session::ReadBody};
    const bool has_body = stream->send.unsent() > 0 || !stream->fin_queued;
    const int rv =
        nghttp3_conn_submit_request(h3_, stream->id, nva.data(), nva.size(),
                                    has_body ? &reader : nullptr, nullptr);
    if (rv != 0) {
      PLOG(kError) << "request not submitted: " << nghttp3_strerror(rv);
      return false;
    }
    // The query may carry credentials: it stays out of the log.
    PLOG(kDebug) << "request " << method << " "
                 << Printable(path.substr(0, path.find('?'))) << " on stream "
                 << stream->id;
    return true;
  }

  void FinishStream(int64_t stream_id, int code) {
    Stream* stream = FindStream(stream_id);
    if (!stream || stream->finished)
      return;
    stream->finished = true;
    if (code == kStreamOk && owner_->collect_stats())
      LiveStats::SetOnce(owner_->stats().complete_ms, ElapsedMs());
    FlushData();
    if (!held_.empty()) {
      // Paused: the end goes out behind the bytes held before it.
      held_.push_back({std::string(), code});
      return;
    }
    owner_->Deliver(
        [code](DrelkRequestDelegate* d) { d->OnRequestFinish(code); });
  }

  // Received bytes are handed over once per batch of packets rather than
  // once per packet: fewer callbacks, and fewer tasks for the caller.
  void QueueData(const char* data, size_t length) {
    rx_pending_.append(data, length);
    if (rx_pending_.size() >= kMaxPendingData)
      FlushData();
  }

  // Hands what was received to the delegate, unless it asked for a pause:
  // then the bytes wait in held_, uncredited, so that the server's windows
  // bound them. `force` delivers everything all the same (the connection
  // ends: nothing more can arrive).
  void FlushData(bool force = false) {
    if (!held_.empty() || (!force && Paused())) {
      if (!rx_pending_.empty())
        held_.push_back({std::exchange(rx_pending_, {}), -1});
      while (!held_.empty() && (force || !Paused())) {
        HeldItem item = std::move(held_.front());
        held_.pop_front();
        if (item.finish >= 0) {
          owner_->Deliver([code = item.finish](DrelkRequestDelegate* d) {
            d->OnRequestFinish(code);
          });
        } else {
          owner_->Deliver([&](DrelkRequestDelegate* d) {
            d->OnDataRecv(item.data.data(), static_cast<int>(item.data.size()));
          });
        }
      }
      if (held_.empty())
        CreditDelivered();
      return;
    }
    if (!rx_pending_.empty()) {
      owner_->Deliver([&](DrelkRequestDelegate* d) {
        d->OnDataRecv(rx_pending_.data(), static_cast<int>(rx_pending_.size()));
      });
      rx_pending_.clear();
    }
    CreditDelivered();
  }

  bool Paused() const { return owner_->receive_paused_.load(); }

  // A resume delivers what waited (the loop's first step each round).
  void FollowReceivePause() {
    if (!held_.empty() && !Paused())
      FlushData();
  }

  // Stream data counts towards the windows again only once the delegate has
  // had it.
  void HoldCredit(int64_t stream_id, size_t length) {
    if (!length)
      return;
    uncredited_[stream_id] += length;
    uncredited_total_ += length;
  }

  void CreditDelivered() {
    if (uncredited_total_ == 0)
      return;
    if (conn_ && close_code_ < 0) {
      for (const auto& [stream_id, length] : uncredited_)
        ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, length);
      ngtcp2_conn_extend_max_offset(conn_, uncredited_total_);
    }
    uncredited_.clear();
    uncredited_total_ = 0;
  }

  void ReleaseAcked(int64_t stream_id, uint64_t length) {
    if (Stream* stream = FindStream(stream_id))
      stream->send.Ack(length);
  }

  void Consume(int64_t stream_id, size_t length) {
    if (!length)
      return;
    ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn_, length);
  }

  void CountStreamBytes(size_t length) {
    if (!length || !owner_->collect_stats())
      return;
    LiveStats& stats = owner_->stats();
    // The clock is read for the first byte only, not for every frame.
    if (stats.ttfb_ms.load(std::memory_order_relaxed) == 0)
      LiveStats::Set(stats.ttfb_ms, ElapsedMs());
    LiveStats::Add(stats.stream_bytes_received, length);
  }

  // Milliseconds since Connect, at least 1 (0 stands for "not reached").
  uint64_t ElapsedMs() const {
    return std::max<uint64_t>((NowNs() - start_ns_) / 1000000, 1);
  }

  // ---- the UDP loop ------------------------------------------------------

  ngtcp2_path Path() {
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
    path.local.addrlen = local_len_;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
    path.remote.addrlen = remote_len_;
    return path;
  }

  // Sends a datagram; false when the socket is full (kept for later).
  bool SendDatagram(const uint8_t* data, size_t length) {
    for (;;) {
      const ssize_t n = send(fd_, data, length, 0);
      if (n >= 0)
        break;
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked_.assign(data, data + length);
        return false;
      }
      if (errno == ECONNREFUSED) {
        Fail(kCloseNetworkError, "UDP port unreachable");
        return false;
      }
      // Other send errors are passing conditions; loss recovery resends.
      PLOG(kWarning) << "send failed: " << std::strerror(errno);
      return true;
    }
    if (owner_->collect_stats()) {
      LiveStats::Add(owner_->stats().packets_sent, 1);
      LiveStats::Add(owner_->stats().bytes_sent, length);
    }
    return true;
  }

  void WritePackets() {
    if (!blocked_.empty()) {
      std::vector<uint8_t> pending = std::move(blocked_);
      blocked_.clear();
      if (!SendDatagram(pending.data(), pending.size()))
        return;
    }
    ngtcp2_path path = Path();
    ngtcp2_pkt_info pi{};
    const uint64_t now = NowNs();
    const size_t max_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    size_t sent = 0;
    for (;;) {
      int64_t stream_id = -1;
      int fin = 0;
      nghttp3_vec h3vec[16];
      ngtcp2_vec vec[16];
      size_t veccnt = 0;
      Stream* raw_stream = nullptr;
      if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
        const nghttp3_ssize n =
            nghttp3_conn_writev_stream(h3_, &stream_id, &fin, h3vec, 16);
        if (n < 0) {
          Fail(kCloseProtocolError, std::string("HTTP/3 write: ") +
                                        nghttp3_strerror(static_cast<int>(n)));
          return;
        }
        veccnt = static_cast<size_t>(n);
        for (size_t i = 0; i < veccnt; ++i) {
          vec[i].base = h3vec[i].base;
          vec[i].len = h3vec[i].len;
        }
      } else if (!h3_) {
        raw_stream = NextRawStream();
        if (raw_stream) {
          stream_id = raw_stream->id;
          veccnt = raw_stream->send.Peek(vec, 16);
          fin = raw_stream->fin_queued &&
                raw_stream->send.unsent() == TotalLength(vec, veccnt);
        }
      }
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize accepted = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          conn_, &path, &pi, packet_.data(), max_size, &accepted, flags,
          stream_id, vec, veccnt, now);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (h3_)
            nghttp3_conn_block_stream(h3_, stream_id);
          else if (raw_stream)
            raw_stream->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          if (h3_)
            nghttp3_conn_shutdown_stream_write(h3_, stream_id);
          else if (raw_stream)
            raw_stream->fin_sent = true;
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          AcceptWritten(raw_stream, stream_id, accepted, fin);
          continue;
        }
        Fail(kCloseProtocolError, std::string("QUIC write: ") +
                                      ngtcp2_strerror(static_cast<int>(n)));
        return;
      }
      AcceptWritten(raw_stream, stream_id, accepted, fin);
      if (n == 0)
        break;
      if (!SendDatagram(packet_.data(), static_cast<size_t>(n)))
        break;
      sent += static_cast<size_t>(n);
      if (sent >= quantum)
        break;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
    for (auto& [id, stream] : streams_)
      stream.blocked = false;
  }

  static size_t TotalLength(const ngtcp2_vec* vec, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
      total += vec[i].len;
    return total;
  }

  void AcceptWritten(Stream* raw_stream,
                     int64_t stream_id,
                     ngtcp2_ssize accepted,
                     int fin) {
    if (accepted < 0)
      return;
    if (h3_) {
      nghttp3_conn_add_write_offset(h3_, stream_id,
                                    static_cast<size_t>(accepted));
      return;
    }
    if (!raw_stream)
      return;
    raw_stream->send.Advance(static_cast<size_t>(accepted));
    if (fin && raw_stream->send.unsent() == 0)
      raw_stream->fin_sent = true;
  }

  Stream* NextRawStream() {
    for (auto& [id, stream] : streams_) {
      if (stream.blocked || stream.fin_sent)
        continue;
      if (stream.send.unsent() > 0 || stream.fin_queued)
        return &stream;
    }
    return nullptr;
  }

  void Wait() {
    uint64_t deadline = ngtcp2_conn_get_expiry(conn_);
    if (unacked_since_ns_ != 0)
      deadline = std::min(deadline, unacked_since_ns_ + kPathLostMinNs);
    if (!handshake_done_) {
      deadline = std::min<uint64_t>(
          deadline, start_ns_ + static_cast<uint64_t>(std::max(
                                    config_.handshake_timeout_ms, 100)) *
                                    NGTCP2_MILLISECONDS);
    }
    const uint64_t now = NowNs();
    // Timers of the stack (pacing, acknowledgements) are finer than a
    // millisecond: wait to the nanosecond.
    const uint64_t wait_ns =
        deadline > now ? std::min<uint64_t>(deadline - now, 60 * NGTCP2_SECONDS)
                       : 0;
    const timespec timeout{static_cast<time_t>(wait_ns / NGTCP2_SECONDS),
                           static_cast<long>(wait_ns % NGTCP2_SECONDS)};
    pollfd fds[2] = {
        {fd_, static_cast<short>(POLLIN | (blocked_.empty() ? 0 : POLLOUT)), 0},
        {owner_->wake_fd_.load(), POLLIN, 0}};
    const int ready = ppoll(fds, 2, &timeout, nullptr);
    if (ready <= 0)
      return;
    if (fds[1].revents & POLLIN) {
      uint64_t value = 0;
      ssize_t ignored = read(fds[1].fd, &value, sizeof(value));
      (void)ignored;
    }
    if (fds[0].revents & (POLLIN | POLLERR))
      ReadPackets();
  }

  // Takes what waits on the socket, a batch per call, and feeds each
  // datagram to the stack with the time of its batch.
  void ReadPackets() {
    for (int round = 0; round < kReceiveBatchesPerRound && close_code_ < 0;
         ++round) {
      const uint64_t now = NowNs();
      ngtcp2_path path = Path();
      const DatagramReader::Result result =
          reader_.Read(fd_, [&](const Datagram& datagram) {
            ngtcp2_pkt_info pi{};
            const int rv = ngtcp2_conn_read_pkt(
                conn_, &path, &pi, datagram.data, datagram.size, now);
            if (rv != 0) {
              HandleReadError(rv);
              return false;
            }
            return close_code_ < 0;
          });
      if (owner_->collect_stats() && result.datagrams > 0) {
        LiveStats::Add(owner_->stats().packets_received, result.datagrams);
        LiveStats::Add(owner_->stats().bytes_received, result.bytes);
      }
      if (result.truncated > 0) {
        PLOG(kWarning) << result.truncated << " datagram(s) larger than "
                       << reader_.slot_size() << " bytes dropped";
      }
      if (result.error == ECONNREFUSED) {
        Fail(kCloseNetworkError, "UDP port unreachable");
        break;
      }
      if (result.error != 0) {
        PLOG(kWarning) << "receive failed: " << std::strerror(result.error);
        break;
      }
      if (result.stopped || result.slots < reader_.batch())
        break;
    }
    FlushData();
    if (conn_) {
      ngtcp2_conn_stat stat;
      ngtcp2_conn_get_conn_stat(conn_, &stat);
      LiveStats::Set(owner_->stats().srtt_us, stat.smoothed_rtt / 1000);
    }
  }

  void HandleReadError(int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      HandlePeerClose();
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      std::string detail =
          std::string("TLS handshake failed: ") + ngtcp2_strerror(rv);
      unsigned status = 0;
      if (tls_ && gnutls_session_get_verify_cert_status(tls_) != 0) {
        status = gnutls_session_get_verify_cert_status(tls_);
        gnutls_datum_t text{};
        if (gnutls_certificate_verification_status_print(
                status, GNUTLS_CRT_X509, &text, 0) == 0) {
          detail += std::string(" (") +
                    reinterpret_cast<const char*>(text.data) + ")";
          gnutls_free(text.data);
        }
      }
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &close_error_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      SendConnectionClose();
      Fail(kCloseTlsFailed, detail);
      return;
    }
    std::string detail =
        detail_.empty() ? std::string("QUIC: ") + ngtcp2_strerror(rv) : detail_;
    if (h3_error_ != 0) {
      ngtcp2_connection_close_error_set_application_error(
          &close_error_, nghttp3_err_infer_quic_app_error_code(h3_error_),
          nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&close_error_,
                                                               rv, nullptr, 0);
    }
    SendConnectionClose();
    Fail(kCloseProtocolError, detail);
  }

  void HandlePeerClose() {
    ngtcp2_connection_close_error error{};
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    const std::string reason = Printable(std::string_view(
        reinterpret_cast<const char*>(error.reason), error.reasonlen));
    char code[32];
    std::snprintf(code, sizeof(code), "0x%llx",
                  static_cast<unsigned long long>(error.error_code));
    const bool application =
        error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    std::string detail = std::string("closed by the server: ") +
                         (application ? "application" : "transport") +
                         " error " + code;
    if (!reason.empty())
      detail += " " + reason;
    if (error.type ==
        NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
      Fail(kCloseIdleTimeout, "idle time-out");
      return;
    }
    const bool clean = application
                           ? error.error_code == (http3_ ? kH3NoError : 0)
                           : error.error_code == NGTCP2_NO_ERROR;
    if (clean) {
      Fail(kCloseOk, detail);
      return;
    }
    if (!application && error.error_code >= NGTCP2_CRYPTO_ERROR &&
        error.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
      Fail(kCloseTlsFailed, detail);
      return;
    }
    Fail(kClosePeerError, detail);
  }

  void HandleTimers() {
    const uint64_t now = NowNs();
    if (!handshake_done_ &&
        now >= start_ns_ + static_cast<uint64_t>(
                               std::max(config_.handshake_timeout_ms, 100)) *
                               NGTCP2_MILLISECONDS) {
      Fail(kCloseHandshakeTimeout, "no handshake within the time-out");
      return;
    }
    if (PathLost(now))
      return;
    if (ngtcp2_conn_get_expiry(conn_) > now)
      return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == 0) {
      PathLost(now);
      return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      Fail(handshake_done_ ? kCloseIdleTimeout : kCloseHandshakeTimeout,
           "idle time-out");
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      Fail(kCloseHandshakeTimeout, "no handshake within the time-out");
      return;
    }
    Fail(kCloseProtocolError,
         std::string("QUIC timer: ") + ngtcp2_strerror(rv));
  }

  // Without this, a connection whose path died waits for its idle time-out
  // (minutes) while its request waits for an answer that cannot come. The
  // stack counts the probe time-outs since the last acknowledgement.
  bool PathLost(uint64_t now) {
    if (!handshake_done_ || !conn_)
      return false;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    if (stat.pto_count == 0) {
      unacked_since_ns_ = 0;
      return false;
    }
    if (unacked_since_ns_ == 0)
      unacked_since_ns_ = now;
    if (stat.pto_count < kPathLostProbeTimeouts ||
        now - unacked_since_ns_ < kPathLostMinNs)
      return false;
    Fail(kClosePathLost,
         "path lost: no acknowledgement for " + std::to_string(stat.pto_count) +
             " probe time-outs in " +
             std::to_string((now - unacked_since_ns_) / 1000000) + " ms");
    return true;
  }

  // Tells the server that the connection ends, once; nothing is waited for.
  void SendConnectionClose() {
    if (!conn_ || close_sent_ || ngtcp2_conn_is_in_closing_period(conn_) ||
        ngtcp2_conn_is_in_draining_period(conn_))
      return;
    close_sent_ = true;
    if (close_error_.error_code == 0 &&
        close_error_.type ==
            NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
        h3_) {
      ngtcp2_connection_close_error_set_application_error(
          &close_error_, kH3NoError, nullptr, 0);
    }
    ngtcp2_path path = Path();
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &path, &pi, packet_.data(), packet_.size(), &close_error_,
        NowNs());
    if (n > 0)
      send(fd_, packet_.data(), static_cast<size_t>(n), 0);
  }

  bool Fail(int code, const std::string& detail) {
    if (close_code_ < 0) {
      close_code_ = code;
      close_detail_ = detail;
    }
    return false;
  }

  void Finish() {
    owner_->connected_ = false;
    if (conn_) {
      ngtcp2_conn_stat stat;
      ngtcp2_conn_get_conn_stat(conn_, &stat);
      LiveStats::Set(owner_->stats().srtt_us, stat.smoothed_rtt / 1000);
      for (auto& [id, stream] : streams_)
        lost_packets_ += ngtcp2_conn_get_stream_loss_count(conn_, id);
      if (owner_->collect_stats())
        LiveStats::Set(owner_->stats().packets_lost, lost_packets_);
    }
    if (close_code_ < 0)
      return;
    FlushData(/*force=*/true);
    if (close_code_ != kCloseOk) {
      PLOG(kError) << "connection to " << host_ << " " << ip_ << ":" << port_
                   << " closed, code " << close_code_ << ": " << close_detail_;
    } else {
      PLOG(kInfo) << "connection to " << host_ << " closed: " << close_detail_;
    }
    for (auto& [id, stream] : streams_) {
      if (!stream.finished && stream.id == current_) {
        stream.finished = true;
        owner_->Deliver([](DrelkRequestDelegate* d) {
          d->OnRequestFinish(kStreamConnectionClosing);
        });
      }
    }
    const int code = close_code_;
    const std::string detail = close_detail_;
    owner_->Deliver([&](DrelkRequestDelegate* d) {
      d->OnConnectionClose(code, detail.c_str());
    });
  }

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

class DrelkQuicRequest::Impl : public RequestCore {
 public:
  using RequestCore::RequestCore;
};

void RequestCore::Run(std::string host, std::string ip, int port, int tos) {
  {
    Session session(this, std::move(host), std::move(ip), port, tos);
    session.Run();
  }
  finished_ = true;
}

DrelkQuicRequest::DrelkQuicRequest(DrelkRequestDelegate* delegate,
                                   DrelkConfig config)
    : impl_(std::make_unique<Impl>(delegate, std::move(config))) {}

DrelkQuicRequest::~DrelkQuicRequest() = default;

void DrelkQuicRequest::SetDelegate(DrelkRequestDelegate* delegate) {
  impl_->SetDelegate(delegate);
}

void DrelkQuicRequest::Connect(const std::string& host,
                               const std::string& ip,
                               int port,
                               int tos) {
  impl_->Connect(host, ip, port, tos);
}

void DrelkQuicRequest::AddHeaders(const std::string& name,
                                  const std::string& value,
                                  bool replace) {
  impl_->AddHeaders(name, value, replace);
}

bool DrelkQuicRequest::SendRequest(const char* data,
                                   size_t length,
                                   bool end_of_stream) {
  return impl_->SendRequest(data, length, end_of_stream);
}

void DrelkQuicRequest::CloseConnection() {
  impl_->Close();
}

void DrelkQuicRequest::SetReceivePaused(bool paused) {
  impl_->SetReceivePaused(paused);
}

DrelkStats DrelkQuicRequest::GetDrelkStates() const {
  return impl_->GetStats();
}

}  // namespace pelorn
