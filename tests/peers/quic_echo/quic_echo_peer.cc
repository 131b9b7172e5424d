#include "quic_echo_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "send_buffer.h"

namespace test {
namespace {

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<uint64_t>(ts.tv_nsec);
}

void Random(uint8_t* dest, size_t length) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

std::string AddressKey(const sockaddr_storage& address) {
  return std::string(reinterpret_cast<const char*>(&address),
                     sizeof(sockaddr_in));
}

}  // namespace

class QuicEchoPeer::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {
    if (gnutls_certificate_allocate_credentials(&credentials_) != 0 ||
        gnutls_certificate_set_x509_key_file(
            credentials_, options_.cert_file.c_str(), options_.key_file.c_str(),
            GNUTLS_X509_FMT_PEM) != 0)
      return;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      return;
    socklen_t length = sizeof(local_);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &length);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&local_)->sin_port);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread(&Impl::Run, this);
  }

  ~Impl() {
    stop_ = true;
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      ssize_t ignored = write(wake_fd_, &one, sizeof(one));
      (void)ignored;
    }
    if (thread_.joinable())
      thread_.join();
    connections_.clear();
    if (fd_ >= 0)
      close(fd_);
    if (wake_fd_ >= 0)
      close(wake_fd_);
    if (credentials_)
      gnutls_certificate_free_credentials(credentials_);
  }

  int port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }

 private:
  struct Stream {
    pelorn::internal::SendBuffer send;
    bool fin_queued = false;
    bool fin_sent = false;
    bool answered = false;
    std::string field_names;  // kHttp3: the request's names, one per line
    std::string path;         // kHttp3: the request's ":path"
    int relay_fd = -1;        // kRelay: the TCP connection of the stream
  };

  struct Connection {
    Impl* peer = nullptr;
    sockaddr_storage remote{};
    ngtcp2_conn* conn = nullptr;
    nghttp3_conn* h3 = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::map<int64_t, Stream> streams;
    bool close_now = false;
    // kRelay: close once every stream's bytes have gone out.
    bool close_after_send = false;
    bool dead = false;

    ~Connection() {
      for (auto& [id, stream] : streams) {
        if (stream.relay_fd >= 0)
          close(stream.relay_fd);
      }
      if (h3)
        nghttp3_conn_del(h3);
      if (conn)
        ngtcp2_conn_del(conn);
      if (tls)
        gnutls_deinit(tls);
    }
  };

  ngtcp2_path PathOf(Connection& c) {
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
    path.local.addrlen = sizeof(sockaddr_in);
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote);
    path.remote.addrlen = sizeof(sockaddr_in);
    return path;
  }

  void Run() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      uint64_t expiry = UINT64_MAX;
      for (auto& [key, c] : connections_)
        expiry = std::min(expiry, ngtcp2_conn_get_expiry(c->conn));
      // The stack's timers (pacing, delayed acknowledgements) are finer
      // than a millisecond: wait to the nanosecond, at most 100 ms.
      const uint64_t now = NowNs();
      uint64_t wait_ns = 100 * 1000000ull;
      if (expiry != UINT64_MAX)
        wait_ns = expiry <= now ? 0 : std::min(expiry - now, wait_ns);
      const timespec timeout{static_cast<time_t>(wait_ns / 1000000000u),
                             static_cast<long>(wait_ns % 1000000000u)};
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      for (auto& [key, c] : connections_) {
        for (auto& [id, stream] : c->streams) {
          if (stream.relay_fd >= 0)
            fds.push_back({stream.relay_fd, POLLIN, 0});
        }
      }
      ppoll(fds.data(), fds.size(), &timeout, nullptr);
      if (stop_)
        break;
      ReadRelays(buffer);
      for (int i = 0; i < 256; ++i) {
        sockaddr_storage remote{};
        socklen_t remote_len = sizeof(remote);
        const ssize_t n =
            recvfrom(fd_, buffer.data(), buffer.size(), 0,
                     reinterpret_cast<sockaddr*>(&remote), &remote_len);
        if (n <= 0)
          break;
        Receive(remote, buffer.data(), static_cast<size_t>(n));
      }
      const uint64_t later = NowNs();
      for (auto& [key, c] : connections_) {
        if (!c->dead && ngtcp2_conn_get_expiry(c->conn) <= later &&
            ngtcp2_conn_handle_expiry(c->conn, later) != 0)
          c->dead = true;
        if (!c->dead)
          Write(*c, buffer);
      }
      std::erase_if(connections_,
                    [](const auto& entry) { return entry.second->dead; });
    }
  }

  void Receive(const sockaddr_storage& remote,
               const uint8_t* data,
               size_t length) {
    const std::string key = AddressKey(remote);
    auto it = connections_.find(key);
    if (it == connections_.end()) {
      ngtcp2_pkt_hd header{};
      if (ngtcp2_accept(&header, data, length) != 0)
        return;
      auto c = Accept(remote, header);
      if (!c)
        return;
      it = connections_.emplace(key, std::move(c)).first;
    }
    Connection& c = *it->second;
    if (c.dead)
      return;
    ngtcp2_path path = PathOf(c);
    ngtcp2_pkt_info pi{};
    const int rv =
        ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, length, NowNs());
    if (rv == 0)
      return;
    c.dead = true;
    if (rv == NGTCP2_ERR_DRAINING)
      return;
    // Tells the client why, as a server does.
    ngtcp2_connection_close_error error;
    if (rv == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &error, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv,
                                                               nullptr, 0);
    uint8_t buffer[1500];
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        c.conn, &path, &pi, buffer, sizeof(buffer), &error, NowNs());
    if (n > 0)
      SendPacket(c, buffer, static_cast<size_t>(n));
  }

  std::unique_ptr<Connection> Accept(const sockaddr_storage& remote,
                                     const ngtcp2_pkt_hd& header) {
    auto c = std::make_unique<Connection>();
    c->peer = this;
    c->remote = remote;
    if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) !=
            0 ||
        gnutls_priority_set_direct(
            c->tls,
            "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
            "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
            "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519",
            nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
        gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, credentials_) !=
            0)
      return nullptr;
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.alpn.data()),
                        static_cast<unsigned>(options_.alpn.size())};
    gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Connection*>(ref->user_data)->conn;
    };
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);

    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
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
      auto* c = static_cast<Connection*>(user);
      c->peer->handshakes_.fetch_add(1);
      if (c->peer->options_.behaviour == Behaviour::kCloseAfterHandshake)
        c->close_now = true;
      if (c->peer->options_.behaviour == Behaviour::kHttp3 &&
          !c->peer->SetupHttp3(*c))
        return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    callbacks.recv_stream_data =
        [](ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
           const uint8_t* data, size_t length, void* user, void*) {
          auto* c = static_cast<Connection*>(user);
          if (c->h3) {
            const nghttp3_ssize n = nghttp3_conn_read_stream(
                c->h3, stream_id, data, length,
                (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
            if (n < 0)
              return NGTCP2_ERR_CALLBACK_FAILURE;
            ngtcp2_conn_extend_max_stream_offset(conn, stream_id,
                                                 static_cast<uint64_t>(n));
            ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
            return 0;
          }
          ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
          ngtcp2_conn_extend_max_offset(conn, length);
          // Only the client's bidirectional streams are answered.
          if (!ngtcp2_is_bidi_stream(stream_id))
            return 0;
          c->peer->OnStreamData(*c, stream_id, data, length,
                                flags & NGTCP2_STREAM_DATA_FLAG_FIN);
          return 0;
        };
    callbacks.acked_stream_data_offset = [](ngtcp2_conn*, int64_t stream_id,
                                            uint64_t, uint64_t length,
                                            void* user, void*) {
      auto* c = static_cast<Connection*>(user);
      if (c->h3)
        return nghttp3_conn_add_ack_offset(c->h3, stream_id, length) == 0
                   ? 0
                   : NGTCP2_ERR_CALLBACK_FAILURE;
      auto it = c->streams.find(stream_id);
      if (it != c->streams.end())
        it->second.send.Ack(length);
      return 0;
    };
    callbacks.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t stream_id,
                                uint64_t app_error_code, void* user, void*) {
      auto* c = static_cast<Connection*>(user);
      if (c->h3) {
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
          app_error_code = NGHTTP3_H3_NO_ERROR;
        nghttp3_conn_close_stream(c->h3, stream_id, app_error_code);
      }
      c->streams.erase(stream_id);
      return 0;
    };
    callbacks.stream_reset = [](ngtcp2_conn*, int64_t stream_id, uint64_t,
                                uint64_t, void* user, void*) {
      auto* c = static_cast<Connection*>(user);
      if (c->h3)
        nghttp3_conn_shutdown_stream_read(c->h3, stream_id);
      return 0;
    };
    callbacks.extend_max_stream_data = [](ngtcp2_conn*, int64_t stream_id,
                                          uint64_t, void* user, void*) {
      auto* c = static_cast<Connection*>(user);
      if (c->h3)
        nghttp3_conn_unblock_stream(c->h3, stream_id);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = NowNs();
    settings.max_window = 32 * 1024 * 1024;
    settings.max_stream_window = 16 * 1024 * 1024;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 8 * 1024 * 1024;
    params.initial_max_stream_data_bidi_remote = 8 * 1024 * 1024;
    params.initial_max_stream_data_uni = 1024 * 1024;
    params.initial_max_data = 16 * 1024 * 1024;
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    params.original_dcid = header.dcid;
    ngtcp2_cid scid{};
    scid.datalen = 16;
    Random(scid.data, scid.datalen);
    ngtcp2_path path = PathOf(*c);
    if (ngtcp2_conn_server_new(&c->conn, &header.scid, &scid, &path,
                               header.version, &callbacks, &settings, &params,
                               nullptr, c.get()) != 0)
      return nullptr;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    return c;
  }

  bool SetupHttp3(Connection& c) {
    nghttp3_callbacks callbacks{};
    callbacks.acked_stream_data = [](nghttp3_conn*, int64_t stream_id,
                                     uint64_t length, void* user, void*) {
      auto* c = static_cast<Connection*>(user);
      auto it = c->streams.find(stream_id);
      if (it != c->streams.end())
        it->second.send.Ack(length);
      return 0;
    };
    callbacks.recv_header = [](nghttp3_conn*, int64_t stream_id, int32_t,
                               nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                               uint8_t, void* user, void*) {
      auto* c = static_cast<Connection*>(user);
      const nghttp3_vec text = nghttp3_rcbuf_get_buf(name);
      const std::string field(reinterpret_cast<const char*>(text.base),
                              text.len);
      Stream& stream = c->streams[stream_id];
      stream.field_names.append(field).push_back('\n');
      if (field == ":path") {
        const nghttp3_vec path = nghttp3_rcbuf_get_buf(value);
        stream.path.assign(reinterpret_cast<const char*>(path.base), path.len);
      }
      return 0;
    };
    callbacks.deferred_consume = [](nghttp3_conn*, int64_t stream_id,
                                    size_t consumed, void* user, void*) {
      auto* c = static_cast<Connection*>(user);
      ngtcp2_conn_extend_max_stream_offset(c->conn, stream_id, consumed);
      ngtcp2_conn_extend_max_offset(c->conn, consumed);
      return 0;
    };
    callbacks.recv_data = [](nghttp3_conn*, int64_t stream_id, const uint8_t*,
                             size_t length, void* user, void*) {
      auto* c = static_cast<Connection*>(user);
      ngtcp2_conn_extend_max_stream_offset(c->conn, stream_id, length);
      ngtcp2_conn_extend_max_offset(c->conn, length);
      return 0;
    };
    callbacks.end_stream = [](nghttp3_conn*, int64_t stream_id, void* user,
                              void*) {
      auto* c = static_cast<Connection*>(user);
      return c->peer->Respond(*c, stream_id) ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    };
    callbacks.stop_sending = [](nghttp3_conn*, int64_t stream_id,
                                uint64_t app_error_code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_read(static_cast<Connection*>(user)->conn,
                                       stream_id, app_error_code);
      return 0;
    };
    callbacks.reset_stream = [](nghttp3_conn*, int64_t stream_id,
                                uint64_t app_error_code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_write(static_cast<Connection*>(user)->conn,
                                        stream_id, app_error_code);
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_server_new(&c.h3, &callbacks, &settings, nullptr, &c) != 0)
      return false;
    nghttp3_conn_set_max_client_streams_bidi(c.h3, 100);
    int64_t control = -1, encoder = -1, decoder = -1;
    return ngtcp2_conn_open_uni_stream(c.conn, &control, nullptr) == 0 &&
           ngtcp2_conn_open_uni_stream(c.conn, &encoder, nullptr) == 0 &&
           ngtcp2_conn_open_uni_stream(c.conn, &decoder, nullptr) == 0 &&
           nghttp3_conn_bind_control_stream(c.h3, control) == 0 &&
           nghttp3_conn_bind_qpack_streams(c.h3, encoder, decoder) == 0;
  }

  // Answers a complete, valid request (nghttp3 refuses invalid ones itself).
  bool Respond(Connection& c, int64_t stream_id) {
    Stream& stream = c.streams[stream_id];
    stream.send.Append(stream.field_names);
    stream.fin_queued = true;
    const std::string length = std::to_string(stream.field_names.size());
    if (stream.path.rfind("/interim", 0) == 0) {
      nghttp3_nv hint[2] = {
          {reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
           reinterpret_cast<uint8_t*>(const_cast<char*>("103")), 7, 3,
           NGHTTP3_NV_FLAG_NONE},
          {reinterpret_cast<uint8_t*>(const_cast<char*>("link")),
           reinterpret_cast<uint8_t*>(const_cast<char*>("</a.css>")), 4, 8,
           NGHTTP3_NV_FLAG_NONE}};
      if (nghttp3_conn_submit_info(c.h3, stream_id, hint, 2) != 0)
        return false;
    }
    nghttp3_nv nva[2] = {
        {reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
         reinterpret_cast<uint8_t*>(const_cast<char*>("200")), 7, 3,
         NGHTTP3_NV_FLAG_NONE},
        {reinterpret_cast<uint8_t*>(const_cast<char*>("content-length")),
         reinterpret_cast<uint8_t*>(const_cast<char*>(length.c_str())), 14,
         length.size(), NGHTTP3_NV_FLAG_NONE}};
    nghttp3_data_reader reader{
        [](nghttp3_conn*, int64_t stream_id, nghttp3_vec* vec, size_t veccnt,
           uint32_t* pflags, void* user, void*) -> nghttp3_ssize {
          auto* c = static_cast<Connection*>(user);
          Stream& stream = c->streams[stream_id];
          std::vector<ngtcp2_vec> parts(veccnt);
          const size_t count = stream.send.Peek(parts.data(), veccnt);
          size_t total = 0;
          for (size_t i = 0; i < count; ++i) {
            vec[i].base = parts[i].base;
            vec[i].len = parts[i].len;
            total += parts[i].len;
          }
          stream.send.Advance(total);
          if (stream.send.unsent() == 0)
            *pflags |= NGHTTP3_DATA_FLAG_EOF;
          return static_cast<nghttp3_ssize>(count);
        }};
    return nghttp3_conn_submit_response(c.h3, stream_id, nva, 2, &reader) == 0;
  }

  void OnStreamData(Connection& c,
                    int64_t stream_id,
                    const uint8_t* data,
                    size_t length,
                    bool fin) {
    Stream& stream = c.streams[stream_id];
    switch (options_.behaviour) {
      case Behaviour::kEcho:
        stream.send.Append(
            std::string(reinterpret_cast<const char*>(data), length));
        if (fin)
          stream.fin_queued = true;
        break;
      case Behaviour::kNotHttp3:
        if (!stream.answered) {
          stream.answered = true;
          stream.send.Append(std::string("\x00\x05hello", 7));
          stream.fin_queued = true;
        }
        break;
      case Behaviour::kResetStream:
        if (!stream.answered) {
          stream.answered = true;
          ngtcp2_conn_shutdown_stream(c.conn, stream_id, 0x10c);
        }
        break;
      case Behaviour::kRelay:
        Relay(c, stream, data, length, fin);
        break;
      case Behaviour::kCloseAfterHandshake:
      case Behaviour::kHttp3:
        break;
    }
  }

  // kRelay: the stream's bytes go to its TCP connection, opened on the
  // stream's first bytes.
  void Relay(Connection& c,
             Stream& stream,
             const uint8_t* data,
             size_t length,
             bool fin) {
    if (stream.relay_fd < 0 && !stream.answered) {
      stream.answered = true;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(options_.relay_port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address),
                            sizeof(address)) != 0) {
        if (fd >= 0)
          close(fd);
        c.close_now = true;
        return;
      }
      // The stream's bytes go on as they come: a frame split over packets
      // must not wait for the TCP side's delayed ACK.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      stream.relay_fd = fd;
    }
    if (stream.relay_fd < 0)
      return;
    size_t done = 0;
    while (done < length) {
      const ssize_t n =
          send(stream.relay_fd, data + done, length - done, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    if (fin)
      shutdown(stream.relay_fd, SHUT_WR);
  }

  // kRelay: what the TCP side sent goes back on the stream; its end ends
  // the QUIC connection.
  void ReadRelays(std::vector<uint8_t>& buffer) {
    for (auto& [key, c] : connections_) {
      for (auto& [id, stream] : c->streams) {
        if (stream.relay_fd < 0)
          continue;
        while (true) {
          const ssize_t n =
              recv(stream.relay_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n > 0) {
            stream.send.Append(
                std::string(reinterpret_cast<const char*>(buffer.data()),
                            static_cast<size_t>(n)));
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            close(stream.relay_fd);
            stream.relay_fd = -1;
            c->close_after_send = true;
          }
          break;
        }
      }
    }
  }

  void SendPacket(Connection& c, const uint8_t* data, size_t length) {
    sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&c.remote),
           sizeof(sockaddr_in));
  }

  // The stack paces at cwnd / smoothed RTT, and until the first RTT sample
  // that RTT is the assumed 333 ms: the first flight (the handshake, bounded
  // by the amplification limit) would hold the next packet back some 28 ms
  // on any path, long after the real RTT is known, and on a short path the
  // answer to the client's first request waits for that. The first flight
  // goes as one burst instead, as the initial window may; pacing starts
  // with the first sample.
  static void UpdatePacing(Connection& c, uint64_t now) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(c.conn, &stat);
    if (stat.first_rtt_sample_ts != UINT64_MAX)
      ngtcp2_conn_update_pkt_tx_time(c.conn, now);
  }

  void Write(Connection& c, std::vector<uint8_t>& buffer) {
    ngtcp2_path path = PathOf(c);
    ngtcp2_pkt_info pi{};
    const uint64_t now = NowNs();
    if (c.close_now) {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_application_error(
          &error, 0x10, reinterpret_cast<const uint8_t*>("test close"), 10);
      const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
          c.conn, &path, &pi, buffer.data(), buffer.size(), &error, now);
      if (n > 0)
        SendPacket(c, buffer.data(), static_cast<size_t>(n));
      c.dead = true;
      return;
    }
    if (c.h3) {
      WriteHttp3(c, buffer);
      return;
    }
    std::set<int64_t> held;  // held back by flow control this round
    for (int packets = 0; packets < 512; ++packets) {
      int64_t stream_id = -1;
      ngtcp2_vec vec[16];
      size_t count = 0;
      bool fin = false;
      Stream* stream = nullptr;
      for (auto& [id, s] : c.streams) {
        if (s.fin_sent || held.count(id) ||
            (s.send.unsent() == 0 && !s.fin_queued))
          continue;
        stream = &s;
        stream_id = id;
        count = s.send.Peek(vec, 16);
        size_t total = 0;
        for (size_t i = 0; i < count; ++i)
          total += vec[i].len;
        fin = s.fin_queued && total == s.send.unsent();
        break;
      }
      ngtcp2_ssize accepted = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          c.conn, &path, &pi, buffer.data(), 1452, &accepted,
          fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, stream_id, vec, count, now);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          held.insert(stream_id);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          if (stream)
            stream->fin_sent = true;  // nothing more goes out on it
          continue;
        }
        c.dead = true;
        return;
      }
      if (stream && accepted >= 0) {
        stream->send.Advance(static_cast<uint64_t>(accepted));
        if (fin && stream->send.unsent() == 0)
          stream->fin_sent = true;
      }
      if (n == 0)
        break;
      SendPacket(c, buffer.data(), static_cast<size_t>(n));
    }
    UpdatePacing(c, now);
    if (c.close_after_send) {
      bool pending = false;
      for (auto& [id, s] : c.streams)
        pending = pending || s.send.unsent() > 0;
      if (!pending)
        c.close_now = true;
    }
  }

  void WriteHttp3(Connection& c, std::vector<uint8_t>& buffer) {
    ngtcp2_path path = PathOf(c);
    ngtcp2_pkt_info pi{};
    const uint64_t now = NowNs();
    for (int packets = 0; packets < 512; ++packets) {
      int64_t stream_id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      const nghttp3_ssize count =
          nghttp3_conn_writev_stream(c.h3, &stream_id, &fin, vec, 16);
      if (count < 0) {
        c.dead = true;
        return;
      }
      ngtcp2_ssize accepted = -1;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          c.conn, &path, &pi, buffer.data(), 1452, &accepted, flags, stream_id,
          reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(count),
          now);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          nghttp3_conn_block_stream(c.h3, stream_id);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(c.h3, stream_id);
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          nghttp3_conn_add_write_offset(c.h3, stream_id,
                                        static_cast<size_t>(accepted));
          continue;
        }
        c.dead = true;
        return;
      }
      if (accepted >= 0)
        nghttp3_conn_add_write_offset(c.h3, stream_id,
                                      static_cast<size_t>(accepted));
      if (n == 0)
        break;
      SendPacket(c, buffer.data(), static_cast<size_t>(n));
    }
    UpdatePacing(c, now);
  }

  Options options_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  int fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  sockaddr_storage local_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::map<std::string, std::unique_ptr<Connection>> connections_;
  std::thread thread_;
};

QuicEchoPeer::QuicEchoPeer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

QuicEchoPeer::~QuicEchoPeer() = default;

int QuicEchoPeer::port() const {
  return impl_->port();
}

int QuicEchoPeer::handshakes() const {
  return impl_->handshakes();
}

}  // namespace test
