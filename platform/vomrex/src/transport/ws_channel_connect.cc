// One channel's calls from the transport (join, leave, reconnect, streams
// and data to announce) and its way to a connection: the addresses in turn,
// TCP, TLS with the certificate check, the WebSocket upgrade and the join
// that follows it. On the network thread.
#include "transport/ws_channel.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/net/tls_config.h"
#include "layer_log_line.h"
#include "media/media_session.h"
#include "property_store.h"

namespace vomrex::internal {
namespace transport {

// The scheme is checked here, before an address is tried, so a refusal ends in Fatal() with no
// back-off. Retries call Connect() directly.
void Channel::Start() {
  if (!join_request_.https) {
    VOMREX_LOG(3) << "[vomrex transport] " << name_
                  << ": refused, the voice service URL is not https";
    Fatal(kFatalScheme);
    return;
  }
  Connect();
}

void Channel::Rejoin(JoinRequest join_request) {
  join_request_ = std::move(join_request);
  // Reset before Start(): the connection handlers return at once while stopped_ is set, and a
  // fatal_ left over would keep Fatal() from raising its events.
  stopped_ = false;
  fatal_ = false;
  attempt_ = 0;
  Drop();
  Start();
}

void Channel::Leave() {
  // The caller's leaving ends the streams' transport: no loss to tell.
  trans_up_.clear();
  if (stopped_ && ws_ == nullptr) {
    RaiseChannel(3, kChannelIdle);
    return;
  }
  // The leave message has to go out before the close. Send() queues it, and closing_code_ makes
  // WriteNext() call Close() once the queue is empty and the write in progress has ended.
  if (ws_ != nullptr && open_) {
    JsonValue m(base::json::kJsonObject);
    m.SetJsonObject("op", "leave");
    m.SetJsonObject("channel", name_);
    Send(false, m.ToCompactString());
    closing_code_ = kCloseNormal;
    WriteNext();
  } else {
    // Drop() moves the generation on, so a connection attempt or retry wait still pending finds
    // itself outdated and does nothing.
    Drop();
  }
  stopped_ = true;
  RaiseChannel(3, kChannelIdle);
}

void Channel::Reconnect(std::optional<Auth> auth) {
  if (auth) {
    join_request_.auth = std::move(*auth);
  }
  if (open_ && joined_) {
    SendJoin("rejoin");
    return;
  }
  // Not connected: the next connection uses it, and a channel that had
  // given up tries again now.
  if (stopped_ || ws_ == nullptr) {
    // The caller asks again: a channel that gave up starts its back-off
    // from the beginning.
    if (stopped_) {
      attempt_ = 0;
    }
    stopped_ = false;
    fatal_ = false;
    retry_timer_.cancel();
    Drop();
    Connect();
  }
}

void Channel::Stop() {
  stopped_ = true;
  retry_timer_.cancel();
  Drop();
}

void Channel::AnnounceStream(const std::string& id) {
  if (joined()) {
    SendStreamAdd(ReadLocalStream(id));
  }
}

void Channel::AnnounceEnabled(const std::string& id, bool enabled) {
  if (joined()) {
    SendEnable(id, enabled);
  }
}

void Channel::AnnounceRemoved(const std::string& id) {
  // Erased even when not joined, so that TransportLost() does not later report a stream the caller
  // has removed.
  trans_up_.erase(id);
  if (!joined()) {
    return;
  }
  JsonValue m(base::json::kJsonObject);
  m.SetJsonObject("op", "stream.remove");
  m.SetJsonObject("id", id);
  Send(false, m.ToCompactString());
  // A stream added later under the same id counts its frames from 0 again. The entry below lets
  // OnStreamState() accept one state 3 for this id even if the stream is no longer known.
  data_seq_.erase(id);
  removal_answers_due_.insert(id);
}

void Channel::SendData(const std::string& id, const std::string& payload) {
  if (!joined()) {
    VOMREX_LOG(4) << "[vomrex transport] " << name_ << ": data frame of " << id
                  << " dropped, not joined";
    return;
  }
  // The number goes up only for frames handed to Send(): 0, 1, 2 and so on for each stream,
  // starting over when Opened() clears the counters.
  Send(true, EncodeDataFrame(id, data_seq_[id]++, payload));
}

void Channel::Connect() {
  // The asynchronous steps that follow carry this number and return if generation_ has moved on.
  // That silences handlers already queued, which a cancel can no longer reach.
  const uint64_t gen = ++generation_;
  timings_ = CurrentTimings();
  endpoints_.clear();
  resolved_ = false;
  const uint16_t port = static_cast<uint16_t>(std::stoul(join_request_.port));
  for (const std::string& address : join_request_.anycast) {
    boost::system::error_code ec;
    asio::ip::address_v4 a = asio::ip::make_address_v4(address, ec);
    if (!ec) {
      endpoints_.emplace_back(a, port);
    }
  }
  TryEndpoint(gen, 0);
}

// Runs at most once per Connect(), when the fixed addresses are used up. Results are appended and
// index stays: after two fixed addresses it is called with index 2, and the first resolved one
// becomes entry 2. If the lookup fails nothing is added, so TryEndpoint() finds index 2 past the
// end and calls Broken().
void Channel::Resolve(uint64_t gen, size_t index) {
  resolved_ = true;
  resolver_ = std::make_shared<tcp::resolver>(io_);
  resolver_->async_resolve(
      join_request_.host, join_request_.port,
      [self = shared_from_this(), gen, index, resolver = resolver_](
          const boost::system::error_code& ec,
          tcp::resolver::results_type results) {
        if (gen != self->generation_ || self->stopped_) {
          return;
        }
        if (!ec) {
          for (const auto& entry : results) {
            self->endpoints_.push_back(entry.endpoint());
          }
        }
        self->TryEndpoint(gen, index);
      });
}

void Channel::TryEndpoint(uint64_t gen, size_t index) {
  if (index >= endpoints_.size() && !resolved_) {
    Resolve(gen, index);
    return;
  }
  if (index >= endpoints_.size()) {
    VOMREX_LOG(4) << "[vomrex transport] " << name_ << ": no address answered";
    Broken();
    return;
  }
  const std::vector<std::string> ca_files = base::net::GetTrustedCaFiles();
  if (tls_ == nullptr || ca_files != tls_files_) {
    tls_ = MakeTlsContext(ca_files);
    tls_files_ = ca_files;
  }
  ws_ = std::make_shared<WsStream>(io_, *tls_);
  // A read of the connection before may still complete (its handler then
  // sees the generation gone): the bytes it brings must not reach this
  // connection's messages.
  read_buffer_ = std::make_shared<beast::flat_buffer>();
  open_ = false;
  joined_ = false;
  verify_failed_ = std::make_shared<bool>(false);
  // One deadline for the whole way: it is not renewed for the TLS handshake or the upgrade, so all
  // three share timings_.connect until Opened() lifts it.
  beast::get_lowest_layer(*ws_).expires_after(timings_.connect);
  beast::get_lowest_layer(*ws_).async_connect(
      endpoints_[index], [self = shared_from_this(), gen, index,
                          ws = ws_](const boost::system::error_code& ec) {
        if (gen != self->generation_ || self->stopped_) {
          return;
        }
        if (ec) {
          self->TryEndpoint(gen, index + 1);
          return;
        }
        self->Handshake(gen, index);
      });
}

void Channel::Handshake(uint64_t gen, size_t index) {
  SSL* handle = ws_->next_layer().native_handle();
  boost::system::error_code ec;
  // A host that parses as an address is checked against the certificate's IP entries and sends no
  // SNI, which carries names only. A host name gets both SNI and a name check.
  asio::ip::make_address(join_request_.host, ec);
  if (ec) {
    SSL_set_tlsext_host_name(handle, join_request_.host.c_str());
    SSL_set1_host(handle, join_request_.host.c_str());
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle),
                                  join_request_.host.c_str());
  }
  // Only notes that verification failed and leaves the verdict unchanged. The handshake's handler
  // reads the flag to tell a bad certificate, which is fatal, from other errors, after which the
  // next address is tried.
  ws_->next_layer().set_verify_callback(
      [failed = verify_failed_](bool preverified, ssl::verify_context&) {
        if (!preverified) {
          *failed = true;
        }
        return preverified;
      });
  ws_->next_layer().async_handshake(
      ssl::stream_base::client,
      [self = shared_from_this(), gen, index,
       ws = ws_](const boost::system::error_code& ec) {
        if (gen != self->generation_ || self->stopped_) {
          return;
        }
        if (ec) {
          if (*self->verify_failed_) {
            VOMREX_LOG(3) << "[vomrex transport] " << self->name_
                          << ": the voice service's certificate is not trusted "
                             "for "
                          << self->join_request_.host;
            self->Fatal(kFatalCertificate);
            return;
          }
          self->TryEndpoint(gen, index + 1);
          return;
        }
        self->Upgrade(gen, index);
      });
}

void Channel::Upgrade(uint64_t gen, size_t index) {
  ws_->set_option(
      websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol,
                    std::string(kSubprotocol));
      }));
  auto response = std::make_shared<websocket::response_type>();
  // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port 8443
  // gives [::1]:8443. The https default port is left out.
  std::string host = join_request_.host.find(':') != std::string::npos
                         ? "[" + join_request_.host + "]"
                         : join_request_.host;
  if (join_request_.port != "443") {
    host += ":" + join_request_.port;
  }
  ws_->async_handshake(
      *response, host, join_request_.target,
      [self = shared_from_this(), gen, index, response,
       ws = ws_](const boost::system::error_code& ec) {
        if (gen != self->generation_ || self->stopped_) {
          return;
        }
        if (ec || (*response)[beast::http::field::sec_websocket_protocol] !=
                      kSubprotocol) {
          VOMREX_LOG(4) << "[vomrex transport] " << self->name_
                        << ": upgrade failed: " << ec.message();
          self->TryEndpoint(gen, index + 1);
          return;
        }
        self->Opened(gen);
      });
}

void Channel::Opened(uint64_t gen) {
  // From here the channel's own timers watch the connection. The TCP deadline would cut off a
  // working one, and the stream's idle timeout and pings are off because Heard() and Ping() do
  // that work.
  beast::get_lowest_layer(*ws_).expires_never();
  websocket::stream_base::timeout none{};
  none.handshake_timeout = timings_.connect;
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws_->set_option(none);
  ws_->read_message_max(kBinaryLimit);
  ws_->auto_fragment(false);
  // Control frames count as signs of life too. The pointer is weak because the channel owns the
  // stream that keeps this callback.
  ws_->control_callback([self = weak_from_this(), gen](websocket::frame_type,
                                                       beast::string_view) {
    if (auto channel = self.lock(); channel && gen == channel->generation_) {
      channel->Heard();
    }
  });
  // Must be set before SendJoin(), since Send() discards messages while open_ is false. joined_
  // stays false until the server's answer reaches OnJoined().
  open_ = true;
  data_seq_.clear();
  // Removals sent on an earlier connection get no answer on this one.
  removal_answers_due_.clear();
  VOMREX_LOG(6) << "[vomrex transport] " << name_ << ": connected to "
                << join_request_.host;
  SendJoin("join");
  Heard();
  Ping(gen);
  Read(gen);
}

}  // namespace transport
}  // namespace vomrex::internal
