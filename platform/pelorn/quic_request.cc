// The set-up of a QUIC connection (UDP socket, TLS, QUIC), its handshake,
// its end and its timers, and the public API of DrelkQuicRequest. The
// Session members here run on the connection's event thread; the API calls
// on the callers' threads.
#include "quic_session.h"

namespace pelorn {

namespace quic_request_internal {
namespace {

// SetupTls uses this to leave out the server name for literals, since that TLS extension carries
// DNS names only. "::1" fails the first parse and passes the second.
bool IsIpLiteral(const std::string& host) {
  in6_addr addr6{};
  in_addr addr4{};
  return inet_pton(AF_INET, host.c_str(), &addr4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &addr6) == 1;
}

// Shares one set of credentials between connections as long as the CA files keep their paths,
// sizes and modification times. After a change new ones are built, while older connections keep
// theirs through their shared pointers.
std::shared_ptr<Credentials> GetCredentials() {
  static std::mutex mutex;
  static std::string cached_key;
  static std::shared_ptr<Credentials>* cached =
      new std::shared_ptr<Credentials>();
  std::vector<std::string> files = base::net::GetTrustedCaFiles();
  const char* env_file = std::getenv("SSL_CERT_FILE");
  // The file named by the environment is added to the others and does not replace them. An empty
  // variable counts as unset.
  if (env_file && *env_file)
    files.insert(files.begin(), env_file);
  // A file that changed on disk makes new credentials.
  std::string key;
  for (const auto& file : files) {
    // The structure starts zeroed, so a file that stat cannot find enters the key as "path|0|0.0".
    // When the file appears later, the key changes and the credentials are rebuilt.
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
  // The lock is held while the files are loaded, so connections that start together wait for one
  // load and share its result.
  std::lock_guard<std::mutex> lock(mutex);
  if (*cached && key == cached_key)
    return *cached;
  auto credentials = std::make_shared<Credentials>();
  // The cache is left untouched on this failure, so the next call tries again.
  if (gnutls_certificate_allocate_credentials(&credentials->cred) != 0)
    return nullptr;
  const int system =
      gnutls_certificate_set_x509_system_trust(credentials->cred);
  // A missing system store is not fatal, because the files below can still supply CAs. With none
  // from either source, it is the certificate check in the handshake that fails.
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
}  // namespace quic_request_internal

Session::Session(Impl* owner,
                 std::string host,
                 std::string ip,
                 int port,
                 int tos)
    : owner_(owner),
      config_(owner->config_),
      host_(std::move(host)),
      ip_(std::move(ip)),
      port_(port),
      tos_(tos),
      http3_(config_.mode == DrelkMode::kHttp3),
      reader_(kReceiveBatch, kPacketBufferSize),
      packet_(kPacketBufferSize) {}

// Setup can fail at any step, so each handle may still be unset. The QUIC connection goes before
// the TLS session, which it holds as its native handle.
Session::~Session() {
  if (h3_)
    nghttp3_conn_del(h3_);
  if (conn_)
    ngtcp2_conn_del(conn_);
  if (tls_)
    gnutls_deinit(tls_);
  if (fd_ >= 0)
    close(fd_);
}

// A negative close_code_ means the connection is open. The steps of the loop report failure by
// setting it through Fail, which is why it is tested again after the steps that can fail.
void Session::Run() {
  start_ns_ = NowNs();
  if (!Setup()) {
    Finish();
    return;
  }
  while (close_code_ < 0) {
    // Stopping is not a failure: the server is told, but Finish is skipped, so the delegate gets
    // neither the remaining data nor OnConnectionClose from here.
    if (owner_->stopping()) {
      SendConnectionClose();
      owner_->connected_ = false;
      return;
    }
    FollowReceivePause();
    // Commands are handled before the packets are written, so a request just queued leaves in this
    // turn. Written the other way round, it would sit through the Wait below.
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
    DeliverIfDue(NowNs());
  }
  Finish();
}

// The order matters: SetupQuic needs the addresses taken from the connected socket and the TLS
// session that SetupTls makes. Each failure is recorded by Fail, and Run then goes straight to
// Finish.
bool Session::Setup() {
  if (config_.mode == DrelkMode::kRawStream && config_.alpn.empty())
    return Fail(kCloseNetworkError, "no ALPN configured");
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  // Only numeric addresses are taken; no name is resolved here. The family is set after a parse
  // succeeds, and it later selects the socket type and the option for the traffic class.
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
  // The cast above has already wrapped a port out of range, for example 65979 to 443. This test on
  // the original number has to come before the connect.
  if (port_ <= 0 || port_ > 65535)
    return Fail(kCloseNetworkError, "bad port " + std::to_string(port_));
  fd_ = socket(remote.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    return Fail(kCloseNetworkError,
                std::string("no UDP socket: ") + std::strerror(errno));
  // Zero or a value above one byte leaves the system's default marking. The result of setsockopt
  // is not looked at, so a refused marking does not stop the connection.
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
  // The kernel chooses the local address and port during connect, so they can be read only after
  // it. SetupQuic gives them to ngtcp2 as the local end of the path.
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

bool Session::SetupTls() {
  auto credentials = quic_request_internal::GetCredentials();
  if (!credentials)
    return Fail(kCloseTlsFailed, "no TLS credentials");
  // GnuTLS stores only a pointer to the credentials. This reference keeps them alive for the
  // session even after the cache has moved on to newer ones.
  credentials_ = credentials;
  if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return Fail(kCloseTlsFailed, "TLS session not created");
  // QUIC works with TLS 1.3 only and has no use for its middlebox compatibility mode, so the older
  // versions and that mode are switched off.
  const char* priority =
      "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
      "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
      "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
      "+GROUP-SECP384R1:+GROUP-SECP521R1";
  if (gnutls_priority_set_direct(tls_, priority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials->cred) !=
          0)
    return Fail(kCloseTlsFailed, "TLS session not configured");
  // The ngtcp2 helpers find the connection from the TLS session through this reference. It reads
  // conn_ at the time of the call, so it can be installed now, before SetupQuic creates the
  // connection.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Session*>(ref->user_data)->conn_;
  };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  // The name the certificate must carry; an IP literal is checked against
  // the certificate's IP addresses.
  gnutls_session_set_verify_cert(tls_, host_.c_str(), 0);
  if (!quic_request_internal::IsIpLiteral(host_))
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, host_.data(), host_.size());
  // The name is kept in a member because it is logged again in SetupQuic. As the offer is
  // mandatory, the handshake fails if the server does not accept this one protocol.
  alpn_ = http3_ ? std::string("h3") : config_.alpn;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(alpn_.data()),
                      static_cast<unsigned>(alpn_.size())};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  return true;
}

bool Session::SetupQuic() {
  // The cryptographic callbacks come from ngtcp2's helper library. The others get this session
  // back from the user pointer given to ngtcp2_conn_client_new, and a non-zero result from them
  // ends the connection.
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
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = [](uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
    quic_request_internal::Random(dest, length);
  };
  callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid,
                                       uint8_t* token, size_t cidlen, void*) {
    quic_request_internal::Random(cid->data, cidlen);
    cid->datalen = cidlen;
    quic_request_internal::Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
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
                                          uint64_t, uint64_t length, void* user,
                                          void*) {
    return static_cast<Session*>(user)->OnAcked(stream_id, length);
  };
  // Without the flag the error code carries no meaning, so kNoAppError() is passed on in its
  // place.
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
  // The server has allowed more data on this stream. nghttp3 does not learn that by itself, and a
  // body stopped by flow control would stay stopped without this call. In raw mode h3_ is null.
  callbacks.extend_max_stream_data = [](ngtcp2_conn*, int64_t stream_id,
                                        uint64_t, void* user, void*) {
    auto* self = static_cast<Session*>(user);
    if (self->h3_)
      nghttp3_conn_unblock_stream(self->h3_, stream_id);
    return 0;
  };

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  // The destination ID is a random placeholder until the server chooses its own; QUIC wants at
  // least 8 bytes for it and at most 20. The source ID is the one the server puts on its packets
  // to us.
  dcid.datalen = 18;
  quic_request_internal::Random(dcid.data, dcid.datalen);
  scid.datalen = 17;
  quic_request_internal::Random(scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowNs();
  // Stands in for the round trip until one is measured. A setting of 0 becomes 1 ms and 5000
  // becomes 1000 ms.
  const int32_t rtt_ms = std::clamp(config_.initial_rtt_ms, 1, 1000);
  settings.initial_rtt = static_cast<uint64_t>(rtt_ms) * NGTCP2_MILLISECONDS;
  // HandleTimers works out the same limit with the same floor of 100 ms, so a change here has to
  // be made there too.
  settings.handshake_timeout =
      static_cast<uint64_t>(std::max(config_.handshake_timeout_ms, 100)) *
      NGTCP2_MILLISECONDS;
  // 1 selects Reno and 2 selects BBR; other values, 0 included, give CUBIC.
  settings.cc_algo = config_.congestion_control == 1   ? NGTCP2_CC_ALGO_RENO
                     : config_.congestion_control == 2 ? NGTCP2_CC_ALGO_BBR
                                                       : NGTCP2_CC_ALGO_CUBIC;
  settings.no_pmtud = config_.path_mtu_discovery ? 0 : 1;
  // ngtcp2 can widen the receive windows when the transfer needs it. These limits let each grow to
  // twice the size it starts with below.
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
  // HTTP/3 servers do not open bidirectional streams, so none are allowed there. The
  // unidirectional ones are needed in that mode for the server's control and QPACK streams.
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
  // This has to be set before the first packet is written, because that write starts the TLS
  // handshake through this handle.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  PLOG(kInfo) << "connecting to " << host_ << " " << ip_ << ":" << port_
              << " alpn " << alpn_;
  return true;
}

int Session::OnHandshakeCompleted() {
  handshake_done_ = true;
  // HTTP/3 is set up before OnConnect is delivered, so a request that follows it finds h3_ ready.
  // It cannot be done earlier in Setup, as opening streams needs the limits the server sends in
  // the handshake.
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

void Session::HandleReadError(int rv) {
  // Draining means the server has closed the connection, so nothing may be sent any more and only
  // its reason is read.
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
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509,
                                                       &text, 0) == 0) {
        detail +=
            std::string(" (") + reinterpret_cast<const char*>(text.data) + ")";
        // GnuTLS allocates this text, so it is copied into the detail and then freed with the
        // library's own function.
        gnutls_free(text.data);
      }
    }
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &close_error_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    // The close packet carries close_error_, which therefore has to be filled in first. Otherwise
    // an HTTP/3 connection would be closed as if without error.
    SendConnectionClose();
    Fail(kCloseTlsFailed, detail);
    return;
  }
  std::string detail =
      detail_.empty() ? std::string("QUIC: ") + ngtcp2_strerror(rv) : detail_;
  // A failure found by nghttp3 goes to the server as an HTTP/3 application error; one found by
  // ngtcp2 goes as a transport error.
  if (h3_error_ != 0) {
    ngtcp2_connection_close_error_set_application_error(
        &close_error_, nghttp3_err_infer_quic_app_error_code(h3_error_),
        nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&close_error_, rv,
                                                             nullptr, 0);
  }
  SendConnectionClose();
  Fail(kCloseProtocolError, detail);
}

void Session::HandlePeerClose() {
  ngtcp2_connection_close_error error{};
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  // The reason is text chosen by the server, so it passes through Printable before it reaches the
  // log and the delegate.
  const std::string reason = Printable(std::string_view(
      reinterpret_cast<const char*>(error.reason), error.reasonlen));
  char code[32];
  std::snprintf(code, sizeof(code), "0x%llx",
                static_cast<unsigned long long>(error.error_code));
  const bool application =
      error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  std::string detail = std::string("closed by the server: ") +
                       (application ? "application" : "transport") + " error " +
                       code;
  if (!reason.empty())
    detail += " " + reason;
  if (error.type ==
      NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    Fail(kCloseIdleTimeout, "idle time-out");
    return;
  }
  // The code for a normal end depends on the layer: kH3NoError from HTTP/3, 0 from a raw
  // application and NGTCP2_NO_ERROR from the transport.
  const bool clean = application ? error.error_code == (http3_ ? kH3NoError : 0)
                                 : error.error_code == NGTCP2_NO_ERROR;
  if (clean) {
    Fail(kCloseOk, detail);
    return;
  }
  // These transport codes are a base of 0x100 plus a TLS alert: 0x178 is alert 0x78, no common
  // application protocol. Application errors are kept out because HTTP/3 uses the same numbers for
  // its own codes.
  if (!application && error.error_code >= NGTCP2_CRYPTO_ERROR &&
      error.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    Fail(kCloseTlsFailed, detail);
    return;
  }
  Fail(kClosePeerError, detail);
}

void Session::HandleTimers() {
  const uint64_t now = NowNs();
  // The deadline runs from the start of Run, so it also covers the time spent in Setup.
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
    // Handling the expiry can itself count a further probe time-out, so the path is judged again
    // now and not one turn later.
    PathLost(now);
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // An idle time-out before the handshake is done means that it never completed, so it is
    // reported as a handshake time-out.
    Fail(handshake_done_ ? kCloseIdleTimeout : kCloseHandshakeTimeout,
         "idle time-out");
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Fail(kCloseHandshakeTimeout, "no handshake within the time-out");
    return;
  }
  Fail(kCloseProtocolError, std::string("QUIC timer: ") + ngtcp2_strerror(rv));
}

// Without this, a connection whose path died waits for its idle time-out
// (minutes) while its request waits for an answer that cannot come. The
// stack counts the probe time-outs since the last acknowledgement.
bool Session::PathLost(uint64_t now) {
  if (!handshake_done_ || !conn_)
    return false;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  // An acknowledgement sets the count back to zero, and the measured time then starts afresh with
  // the next probe time-out.
  if (stat.pto_count == 0) {
    unacked_since_ns_ = 0;
    return false;
  }
  if (unacked_since_ns_ == 0)
    unacked_since_ns_ = now;
  // Both limits must be reached. On a fast path probe time-outs add up quickly, so the count alone
  // could end a connection after a short gap; the clock starts when the first one is seen here.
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
void Session::SendConnectionClose() {
  if (!conn_ || close_sent_ || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_))
    return;
  close_sent_ = true;
  // A transport error with code 0 means that no failure was recorded. An HTTP/3 connection then
  // ends with that protocol's own no-error code, while a raw one keeps the transport's.
  if (close_error_.error_code == 0 &&
      close_error_.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
      h3_) {
    ngtcp2_connection_close_error_set_application_error(&close_error_,
                                                        kH3NoError, nullptr, 0);
  }
  ngtcp2_path path = Path();
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &path, &pi, packet_.data(), packet_.size(), &close_error_,
      NowNs());
  // Nothing is sent if no packet could be built. The attempt is not repeated, as close_sent_ is
  // already set.
  if (n > 0)
    send(fd_, packet_.data(), static_cast<size_t>(n), 0);
}

// The first failure is kept, and later ones that follow from it change nothing. The result is
// false in both cases, so that a set-up step can fail with "return Fail(...)".
bool Session::Fail(int code, const std::string& detail) {
  if (close_code_ < 0) {
    close_code_ = code;
    close_detail_ = detail;
  }
  return false;
}

void Session::Finish() {
  owner_->connected_ = false;
  // The connection is missing when Setup failed before creating it. The round trip is held in
  // nanoseconds, so 25000000 is stored as 25000 microseconds.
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
  // Data still held back is delivered first, then the end of the running request and last the end
  // of the connection, so the delegate gets no body bytes after either.
  FlushData(/*force=*/true);
  if (close_code_ != kCloseOk) {
    PLOG(kError) << "connection to " << host_ << " " << ip_ << ":" << port_
                 << " closed, code " << close_code_ << ": " << close_detail_;
  } else {
    PLOG(kInfo) << "connection to " << host_ << " closed: " << close_detail_;
  }
  for (auto& [id, stream] : streams_) {
    // Only the current request gets this notice, and only if it has not been reported as finished
    // before.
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

class DrelkQuicRequest::Impl : public RequestCore {
 public:
  using RequestCore::RequestCore;
};

void RequestCore::Run(std::string host, std::string ip, int port, int tos) {
  {
    // The inner block destroys the session, and with it the socket and the QUIC state, before
    // finished_ is set. Whoever sees that flag can rely on the session being gone.
    Session session(this, std::move(host), std::move(ip), port, tos);
    session.Run();
  }
  finished_ = true;
}

DrelkQuicRequest::DrelkQuicRequest(DrelkRequestDelegate* delegate,
                                   DrelkConfig config)
    : impl_(std::make_unique<Impl>(delegate, std::move(config))) {}

// Defaulted here because the unique_ptr needs the complete type of Impl to delete it, and Impl is
// defined just above.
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
