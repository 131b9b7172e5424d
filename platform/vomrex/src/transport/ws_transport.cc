#include "transport/ws_transport.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json/json_value.h"
#include "base/net/tls_config.h"
#include "filters.h"
#include "layer_log_line.h"
#include "media/media_player.h"
#include "media/media_session.h"
#include "property_store.h"
#include "transport/messages.h"
#include "transport/transport_events.h"
#include "variant.h"
#include "video/vp8_rtp.h"

namespace vomrex::internal {
namespace transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using base::json::JsonValue;
using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Fatal errors of the document that the client finds itself.
constexpr uint32_t kFatalScheme = 1001;
constexpr uint32_t kFatalCertificate = 1002;
// The service could not be reached, or dropped every session before it was
// healthy, for the whole back-off (Timings::attempts).
constexpr uint32_t kFatalUnreachable = 1003;

// What one read of a message asks for at most.
constexpr size_t kReadPiece = 64 * 1024;

// Channel states of the channel events.
constexpr int32_t kChannelIdle = 0;
constexpr int32_t kChannelConnecting = 1;
constexpr int32_t kChannelConnected = 2;

std::mutex g_timings_mu;
Timings g_timings;

std::mutex g_media_mu;
std::map<std::string, MediaLeg>* g_media = new std::map<std::string, MediaLeg>;

// The media leg starts with `joined` and ends where the leg is forgotten
// (left, bye, fatal, the transport gone); both outside the lock.
void PublishMediaLeg(const std::string& channel, MediaLeg leg) {
  {
    std::lock_guard<std::mutex> lock(g_media_mu);
    (*g_media)[channel] = leg;
  }
  ::vomrex::media::OnChannelJoined(channel, leg);
}

void ForgetMediaLeg(const std::string& channel) {
  {
    std::lock_guard<std::mutex> lock(g_media_mu);
    g_media->erase(channel);
  }
  ::vomrex::media::OnChannelLeft(channel);
}

// ---- Events ---------------------------------------------------------------

vomrex_variant* TextValue(std::string_view text) {
  vomrex_variant* v = NewVariant(VOMREX_TYPE_STRING);
  v->bytes.assign(text);
  return v;
}

void RaiseChannel(int32_t type, int32_t state) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", vomrex_variant_int32_alloc(type));
  PutEntry(e, "state", vomrex_variant_int32_alloc(state));
  RaiseEvent("event.channel", e);
}

void RaiseChannelCustom(std::string_view name) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", vomrex_variant_int32_alloc(4));
  PutEntry(e, "name", TextValue(name));
  RaiseEvent("event.channel", e);
}

void RaiseNetworkState(bool broken) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", TextValue("network.state"));
  PutEntry(e, "broken", vomrex_variant_bool_alloc(broken));
  PutEntry(e, "state", vomrex_variant_uint32_alloc(broken ? 1 : 0));
  RaiseEvent("event.exception", e);
}

void RaiseFatal(uint32_t code) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", TextValue("network.fatal-error"));
  PutEntry(e, "err", vomrex_variant_uint32_alloc(code));
  RaiseEvent("event.exception", e);
}

// An update also names the stream's side: 1 one of the caller's own
// streams, 2 one the server sends on (a receiver waits for that side's
// stream to run).
void RaiseStream(int32_t type, const std::string& id, int32_t state) {
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", vomrex_variant_int32_alloc(type));
  PutEntry(e, "source", TextValue(id));
  if (type == 2) {
    PutEntry(e, "state", vomrex_variant_int32_alloc(state));
    const std::vector<std::string> own = LocalStreamIds();
    const bool local = std::find(own.begin(), own.end(), id) != own.end();
    PutEntry(e, "direction", vomrex_variant_int32_alloc(local ? 1 : 2));
  }
  RaiseEvent("event.stream", e);
}

// A received data frame of `stream`, handed to an external device as its
// output; what waits for the caller's handler is bounded per stream.
void RaiseDeviceFrame(const std::string& stream,
                      const std::string& device,
                      std::string_view payload) {
  vomrex_variant* buffer = NewVariant(VOMREX_TYPE_BUFFER);
  buffer->bytes.assign(payload);
  vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer);
  vomrex_variant_unref(buffer);
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  PutEntry(e, "type", vomrex_variant_int32_alloc(4));
  PutEntry(e, "source", TextValue(device));
  PutEntry(e, "class", vomrex_variant_int32_alloc(VOMREX_DEVICE_EXTERNAL));
  PutEntry(e, "media-frame", vomrex_variant_media_frame_alloc(frame));
  RaiseDataFrameEvent("event.device", e, stream, payload.size());
}

// ---- Reading the registry ---------------------------------------------------

std::optional<int32_t> DictInt32(const vomrex_variant* d, std::string_view k) {
  const vomrex_variant* v = FindEntry(d, k);
  if (v == nullptr || v->type != VOMREX_TYPE_INT32) {
    return std::nullopt;
  }
  return v->number.i32;
}

std::optional<bool> DictBool(const vomrex_variant* d, std::string_view k) {
  const vomrex_variant* v = FindEntry(d, k);
  if (v == nullptr || v->type != VOMREX_TYPE_BOOL) {
    return std::nullopt;
  }
  return v->number.b;
}

std::string StreamPath(const std::string& id, std::string_view last) {
  return "stream." + id + "." + std::string(last);
}

bool ArrayHolds(const vomrex_variant* array, std::string_view text) {
  if (array == nullptr || array->type != VOMREX_TYPE_ARRAY) {
    return false;
  }
  for (const vomrex_variant* item : array->items) {
    if (item->type == VOMREX_TYPE_STRING && item->bytes == text) {
      return true;
    }
  }
  return false;
}

// What `stream.add` says of one of the caller's streams.
struct LocalStream {
  std::string id;
  int32_t type = 3;
  int32_t source_type = 0;
  int32_t direct = 0;
  bool up_only = false;
  bool reliable = false;
  int32_t fourcc = 0;
  int32_t channels = 1;
  std::optional<bool> enabled;  // as last set
};

LocalStream ReadLocalStream(const std::string& id) {
  LocalStream s;
  s.id = id;
  Scoped settings(StreamSettings(id));
  s.type = DictInt32(settings.v, "type").value_or(3);
  s.source_type = DictInt32(settings.v, "source-type").value_or(0);
  s.direct = DictInt32(settings.v, "direct").value_or(0);
  s.up_only = DictBool(settings.v, "up-only").value_or(false);
  s.channels = DictInt32(settings.v, "channels").value_or(1);
  Scoped delivery(ReadStoredProperty(StreamPath(id, "setting").c_str()));
  // The delivery settings as last set, else as the stream was added with
  // them (a receive-only stream names them only there).
  s.reliable = DictBool(delivery.v, "reliable")
                   .value_or(DictBool(settings.v, "reliable").value_or(false));
  s.fourcc = DictInt32(delivery.v, "four-char-code")
                 .value_or(DictInt32(settings.v, "four-char-code").value_or(0));
  Scoped enabled(ReadStoredProperty(StreamPath(id, "enabled").c_str()));
  s.enabled = DictBool(enabled.v, "enabled");
  return s;
}

// The caller's reliable raw data streams that take `device` as input.
std::vector<std::string> StreamsFedBy(const std::string& device) {
  std::vector<std::string> ids;
  for (const std::string& id : LocalStreamIds()) {
    Scoped inputs(ReadStoredProperty(StreamPath(id, "input").c_str()));
    if (!ArrayHolds(inputs.v, device)) {
      continue;
    }
    LocalStream s = ReadLocalStream(id);
    if (s.type == 3 && s.reliable && s.fourcc == kRawFourcc) {
      ids.push_back(id);
    }
  }
  return ids;
}

// ---- The join ---------------------------------------------------------------

struct Auth {
  int32_t type = 0;
  int32_t bits = 0;
  std::string buffer;
};

struct JoinRequest {
  std::string role;
  uint32_t appid = 0;
  uint64_t identifier = 0;
  uint32_t relation_id = 0;
  Auth auth;
  std::string url;
  bool https = false;
  std::string host;  // no brackets around an IPv6 literal
  std::string port = "443";
  std::string target = "/";
  std::vector<std::string> anycast;
};

// "https://host[:port][/path]"; false leaves the scheme refused.
bool ReadUrl(const std::string& url, JoinRequest& join_request) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) {
    return false;
  }
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) {
      return false;
    }
  }
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  const size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string target(rest.substr(slash));
    target = target.substr(0, target.find('#'));
    join_request.target =
        target.empty() || target[0] != '/' ? "/" + target : target;
  }
  if (authority.find('@') != std::string_view::npos) {
    return false;
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return false;
      }
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':');
             colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    return false;
  }
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) == 0 ||
        std::stoul(std::string(port)) > 65535) {
      return false;
    }
    join_request.port = std::string(port);
  }
  join_request.host = std::string(host);
  return true;
}

Auth ReadAuth(const vomrex_variant* info, int32_t type) {
  Auth auth;
  auth.type = type;
  auth.bits = DictInt32(info, "auth_bits").value_or(0);
  if (const vomrex_variant* b = FindEntry(info, "auth_buffer");
      b != nullptr && b->type == VOMREX_TYPE_BUFFER) {
    auth.buffer = b->bytes;
  }
  return auth;
}

JoinRequest ReadJoin(const vomrex_variant* p) {
  JoinRequest join_request;
  if (const vomrex_variant* v = FindEntry(p, "role")) {
    join_request.role = v->bytes;
  }
  if (const vomrex_variant* v = FindEntry(p, "appid")) {
    join_request.appid = v->number.u32;
  }
  if (const vomrex_variant* v = FindEntry(p, "identifier")) {
    join_request.identifier = v->number.u64;
  }
  if (const vomrex_variant* v = FindEntry(p, "relation_id")) {
    join_request.relation_id = v->number.u32;
  }
  join_request.auth = ReadAuth(FindEntry(p, "auth_info"),
                               DictInt32(p, "auth_type").value_or(0));
  const vomrex_variant* sso = FindEntry(p, "sso");
  if (const vomrex_variant* url = FindEntry(sso, "vosket-url")) {
    join_request.url = url->bytes;
  }
  join_request.https = ReadUrl(join_request.url, join_request);
  if (const vomrex_variant* any = FindEntry(sso, "vosket-anycast")) {
    std::string_view list = any->bytes;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string item(list.substr(0, comma));
      item.erase(0, item.find_first_not_of(' '));
      item.erase(item.find_last_not_of(' ') + 1);
      if (!item.empty()) {
        join_request.anycast.push_back(item);
      }
      list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    }
  }
  return join_request;
}

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(n)) != 1) {
    VOMREX_LOG(1) << "[vomrex transport] no random bytes";
  }
  return bytes;
}

uint32_t RandomSsrc() {
  const std::string bytes = RandomBytes(4);
  uint32_t n = 0;
  for (char c : bytes) {
    n = (n << 8) | static_cast<uint8_t>(c);
  }
  // Clear of the top bit and of 0, so that the SSRCs that follow do not wrap.
  n &= 0x7FFFFFF0;
  return n == 0 ? 0x10 : n;
}

// The trust of the base layer's HTTP client: the system's roots and the CA
// files given to base::net::AddTrustedCaFile.
std::shared_ptr<ssl::context> MakeTlsContext(
    const std::vector<std::string>& ca_files) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds |
                   ssl::context::no_compression);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) {
    VOMREX_LOG(3) << "[vomrex transport] no system trust store: "
                  << ec.message();
  }
  for (const std::string& file : ca_files) {
    ctx->load_verify_file(file, ec);
    if (ec) {
      VOMREX_LOG(3) << "[vomrex transport] cannot trust " << file << ": "
                    << ec.message();
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// One channel's control leg. Lives on the transport's network thread: every
// member is touched only there.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(asio::io_context& io, std::string name, JoinRequest join_request)
      : io_(io),
        name_(std::move(name)),
        join_request_(std::move(join_request)),
        ping_timer_(io),
        silence_timer_(io),
        retry_timer_(io),
        healthy_timer_(io),
        jitter_(std::random_device{}()) {}

  void Start() {
    if (!join_request_.https) {
      VOMREX_LOG(3) << "[vomrex transport] " << name_
                    << ": refused, the voice service URL is not https";
      Fatal(kFatalScheme);
      return;
    }
    Connect();
  }

  // A new join of a channel that is here already: the new parameters, and
  // a fresh connection.
  void Rejoin(JoinRequest join_request) {
    join_request_ = std::move(join_request);
    stopped_ = false;
    fatal_ = false;
    attempt_ = 0;
    Drop();
    Start();
  }

  void Leave() {
    // The caller's leaving ends the streams' transport: no loss to tell.
    trans_up_.clear();
    if (stopped_ && ws_ == nullptr) {
      RaiseChannel(3, kChannelIdle);
      return;
    }
    if (ws_ != nullptr && open_) {
      JsonValue m(base::json::kJsonObject);
      m.SetJsonObject("op", "leave");
      m.SetJsonObject("channel", name_);
      Send(false, m.ToCompactString());
      closing_code_ = kCloseNormal;
      WriteNext();
    } else {
      Drop();
    }
    stopped_ = true;
    RaiseChannel(3, kChannelIdle);
  }

  // Fresh authentication ("channel.%s.session.reconnect").
  void Reconnect(std::optional<Auth> auth) {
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

  void Stop() {
    stopped_ = true;
    retry_timer_.cancel();
    Drop();
  }

  bool joined() const { return open_ && joined_; }

  void AnnounceStream(const std::string& id) {
    if (joined()) {
      SendStreamAdd(ReadLocalStream(id));
    }
  }

  void AnnounceEnabled(const std::string& id, bool enabled) {
    if (joined()) {
      SendEnable(id, enabled);
    }
  }

  void AnnounceRemoved(const std::string& id) {
    trans_up_.erase(id);
    if (!joined()) {
      return;
    }
    JsonValue m(base::json::kJsonObject);
    m.SetJsonObject("op", "stream.remove");
    m.SetJsonObject("id", id);
    Send(false, m.ToCompactString());
    data_seq_.erase(id);
    removal_answers_due_.insert(id);
  }

  void SendData(const std::string& id, const std::string& payload) {
    if (!joined()) {
      VOMREX_LOG(4) << "[vomrex transport] " << name_ << ": data frame of "
                    << id << " dropped, not joined";
      return;
    }
    Send(true, EncodeDataFrame(id, data_seq_[id]++, payload));
  }

 private:
  struct Outgoing {
    bool binary;
    std::string data;
  };

  // ---- Connecting ----------------------------------------------------------

  // The anycast addresses first, in order; the host's own DNS answer only
  // once they are spent, so that a slow resolver holds nothing up.
  void Connect() {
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

  void Resolve(uint64_t gen, size_t index) {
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

  void TryEndpoint(uint64_t gen, size_t index) {
    if (index >= endpoints_.size() && !resolved_) {
      Resolve(gen, index);
      return;
    }
    if (index >= endpoints_.size()) {
      VOMREX_LOG(4) << "[vomrex transport] " << name_
                    << ": no address answered";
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

  void Handshake(uint64_t gen, size_t index) {
    SSL* handle = ws_->next_layer().native_handle();
    boost::system::error_code ec;
    asio::ip::make_address(join_request_.host, ec);
    if (ec) {
      SSL_set_tlsext_host_name(handle, join_request_.host.c_str());
      SSL_set1_host(handle, join_request_.host.c_str());
      SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle),
                                    join_request_.host.c_str());
    }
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
              VOMREX_LOG(3)
                  << "[vomrex transport] " << self->name_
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

  void Upgrade(uint64_t gen, size_t index) {
    ws_->set_option(
        websocket::stream_base::decorator([](websocket::request_type& request) {
          request.set(beast::http::field::sec_websocket_protocol,
                      std::string(kSubprotocol));
        }));
    auto response = std::make_shared<websocket::response_type>();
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

  void Opened(uint64_t gen) {
    beast::get_lowest_layer(*ws_).expires_never();
    websocket::stream_base::timeout none{};
    none.handshake_timeout = timings_.connect;
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws_->set_option(none);
    ws_->read_message_max(kBinaryLimit);
    ws_->auto_fragment(false);
    ws_->control_callback([self = weak_from_this(), gen](websocket::frame_type,
                                                         beast::string_view) {
      if (auto channel = self.lock(); channel && gen == channel->generation_) {
        channel->Heard();
      }
    });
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

  // ---- Messages out
  // ----------------------------------------------------------

  void SendJoin(const char* op) {
    client_key_ = RandomBytes(kSrtpKeyBytes);
    if (client_ssrc_ == 0) {
      client_ssrc_ = RandomSsrc();
    }
    JsonValue m(base::json::kJsonObject);
    m.SetJsonObject("op", op);
    m.SetJsonObject("version", kProtocolVersion);
    m.SetJsonObject("channel", name_);
    m.SetJsonObject("role", join_request_.role);
    m.SetJsonObject("appid", join_request_.appid);
    m.SetJsonObject("identifier", std::to_string(join_request_.identifier));
    m.SetJsonObject("relation_id", join_request_.relation_id);
    JsonValue auth(base::json::kJsonObject);
    auth.SetJsonObject("type", join_request_.auth.type);
    auth.SetJsonObject("bits", join_request_.auth.bits);
    auth.SetJsonObject("buffer", Base64Encode(join_request_.auth.buffer));
    m.SetJsonObject("auth", std::move(auth));
    m.SetJsonObject("product_id", StartSettingText("product-id"));
    JsonValue srtp(base::json::kJsonObject);
    srtp.SetJsonObject("suite", std::string(kSrtpSuite));
    srtp.SetJsonObject("key", Base64Encode(client_key_));
    m.SetJsonObject("srtp", std::move(srtp));
    m.SetJsonObject("ssrc", client_ssrc_);
    Send(false, m.ToCompactString());
  }

  void SendStreamAdd(const LocalStream& s) {
    JsonValue m(base::json::kJsonObject);
    m.SetJsonObject("op", "stream.add");
    m.SetJsonObject("id", s.id);
    m.SetJsonObject("type", s.type);
    m.SetJsonObject("source_type", s.source_type);
    m.SetJsonObject("direct", s.direct);
    m.SetJsonObject("up_only", s.up_only);
    m.SetJsonObject("reliable", s.reliable);
    m.SetJsonObject("fourcc", s.fourcc);
    if (s.type == 1) {
      m.SetJsonObject("ssrc", AudioSsrc(s.id));
      m.SetJsonObject("channels", s.channels == 2 ? 2 : 1);
    } else if (s.type == 2) {
      m.SetJsonObject("ssrc", VideoSsrc(s.id));
      m.SetJsonObject("codec", "VP8");
      m.SetJsonObject("payload_type", static_cast<int>(video::kVp8PayloadType));
    }
    Send(false, m.ToCompactString());
  }

  void SendEnable(const std::string& id, bool enabled) {
    JsonValue m(base::json::kJsonObject);
    m.SetJsonObject("op", "stream.enable");
    m.SetJsonObject("id", id);
    m.SetJsonObject("enabled", enabled);
    Send(false, m.ToCompactString());
  }

  // The join's SSRC for the first audio stream announced, the next for the
  // next one, in the order the caller added them.
  uint32_t AudioSsrc(const std::string& id) {
    uint32_t n = 0;
    for (const std::string& other : LocalStreamIds()) {
      if (other == id) {
        break;
      }
      if (ReadLocalStream(other).type == 1) {
        ++n;
      }
    }
    return client_ssrc_ + n;
  }

  // Past the audio streams' SSRCs: the join's plus 16 for the first video
  // stream announced, and so on.
  uint32_t VideoSsrc(const std::string& id) {
    uint32_t n = 0;
    for (const std::string& other : LocalStreamIds()) {
      if (other == id) {
        break;
      }
      if (ReadLocalStream(other).type == 2) {
        ++n;
      }
    }
    return client_ssrc_ + video::kVideoSsrcOffset + n;
  }

  void AnnounceAll() {
    for (const std::string& id : LocalStreamIds()) {
      LocalStream s = ReadLocalStream(id);
      SendStreamAdd(s);
      if (s.enabled) {
        SendEnable(id, *s.enabled);
      }
    }
  }

  void Send(bool binary, std::string data) {
    if (ws_ == nullptr || !open_) {
      return;
    }
    out_.push_back(Outgoing{binary, std::move(data)});
    WriteNext();
  }

  void WriteNext() {
    if (ws_ == nullptr || writing_) {
      return;
    }
    if (out_.empty()) {
      if (closing_code_ != 0) {
        Close(static_cast<uint16_t>(std::exchange(closing_code_, 0)));
      }
      return;
    }
    writing_ = true;
    // The write owns its message: a close or a drop empties the queue while
    // the stream may still be copying a long frame out of it, a piece at a
    // time, to mask and send.
    auto message = std::make_shared<Outgoing>(std::move(out_.front()));
    out_.pop_front();
    ws_->binary(message->binary);
    ws_->async_write(asio::buffer(message->data),
                     [self = shared_from_this(), ws = ws_, message](
                         const boost::system::error_code& ec, size_t) {
                       if (ws != self->ws_) {
                         return;
                       }
                       self->writing_ = false;
                       if (ec) {
                         self->Broken();
                         return;
                       }
                       self->WriteNext();
                     });
  }

  // ---- Keep-alive
  // --------------------------------------------------------------

  void Heard() {
    const uint64_t gen = generation_;
    silence_timer_.expires_after(timings_.silence);
    silence_timer_.async_wait(
        [self = shared_from_this(), gen](const boost::system::error_code& ec) {
          if (ec || gen != self->generation_ || !self->open_) {
            return;
          }
          // A wait that ran out while a message was already being read
          // cannot be cancelled any more: the message moved the deadline
          // on, and the wait for that one is pending.
          if (self->silence_timer_.expiry() >
              asio::steady_timer::clock_type::now()) {
            return;
          }
          VOMREX_LOG(4) << "[vomrex transport] " << self->name_
                        << ": nothing heard for "
                        << self->timings_.silence.count() << " ms";
          self->Broken();
        });
  }

  void Ping(uint64_t gen) {
    ping_timer_.expires_after(timings_.ping);
    ping_timer_.async_wait(
        [self = shared_from_this(), gen](const boost::system::error_code& ec) {
          if (ec || gen != self->generation_ || !self->open_) {
            return;
          }
          if (!self->pinging_) {
            self->pinging_ = true;
            self->ws_->async_ping({}, [self, gen, ws = self->ws_](
                                          const boost::system::error_code& ec) {
              if (ws != self->ws_) {
                return;
              }
              self->pinging_ = false;
              if (ec && gen == self->generation_) {
                self->Broken();
              }
            });
          }
          self->Ping(gen);
        });
  }

  // ---- Messages in
  // -------------------------------------------------------------

  // A message is read a piece at a time: every fragment that arrives is a
  // sign of life, so a long message in small fragments is not taken for a
  // silent server, and a text past its limit is closed on when it gets
  // there rather than at the end.
  void Read(uint64_t gen) {
    ws_->async_read_some(
        *read_buffer_, kReadPiece,
        [self = shared_from_this(), gen, ws = ws_, buffer = read_buffer_](
            const boost::system::error_code& ec, size_t) {
          if (gen != self->generation_ || self->ws_ == nullptr) {
            return;
          }
          if (ec) {
            self->ReadFailed(ec);
            return;
          }
          self->Heard();
          const bool text = self->ws_->got_text();
          uint16_t fault = 0;
          if (!self->ws_->is_message_done()) {
            if (text && buffer->size() > kTextLimit) {
              fault = kCloseTooBig;
            } else {
              self->Read(gen);
              return;
            }
          } else {
            const std::string bytes = beast::buffers_to_string(buffer->data());
            buffer->consume(buffer->size());
            fault = text ? self->OnText(bytes) : self->OnBinary(bytes);
          }
          if (gen != self->generation_ || self->ws_ == nullptr) {
            return;
          }
          if (fault != 0) {
            VOMREX_LOG(3) << "[vomrex transport] " << self->name_
                          << ": closing on a bad message, code " << fault;
            self->Close(fault);
            self->Broken();
            return;
          }
          self->Read(gen);
        });
  }

  void ReadFailed(const boost::system::error_code& ec) {
    // The server's close frame, whether or not the TLS close after it went
    // cleanly (a server that just drops the socket then is common).
    if (ec == websocket::error::closed || ws_->reason().code != 0) {
      const uint16_t code = ws_->reason().code;
      VOMREX_LOG(5) << "[vomrex transport] " << name_
                    << ": closed by the server, " << code;
      if (code == kCloseVersion || code == kCloseAuthFailed ||
          code == kCloseTooManySessions) {
        Fatal(code);
        return;
      }
    } else {
      // A message over its limit is closed with 1009 by the stream itself.
      VOMREX_LOG(4) << "[vomrex transport] " << name_
                    << ": connection lost: " << ec.message();
    }
    Broken();
  }

  uint16_t OnText(const std::string& text) {
    if (text.size() > kTextLimit) {
      return kCloseTooBig;
    }
    ServerMessage m;
    if (uint16_t fault = ParseServerText(text, m); fault != 0) {
      return fault;
    }
    switch (m.op) {
      case ServerMessage::Op::kUnknown:
        VOMREX_LOG(5) << "[vomrex transport] " << name_ << ": ignored op "
                      << m.op_name;
        break;
      case ServerMessage::Op::kJoined:
        OnJoined(m);
        break;
      case ServerMessage::Op::kRefused:
        VOMREX_LOG(3) << "[vomrex transport] " << name_ << ": refused, "
                      << m.code << " " << m.reason;
        joined_ = false;
        fatal_ = true;
        stopped_ = true;
        RaiseChannel(2, kChannelIdle);
        RaiseFatal(static_cast<uint32_t>(m.code));
        // The server closes; what it sends until then is not acted on.
        break;
      case ServerMessage::Op::kReconnect:
        VOMREX_LOG(5) << "[vomrex transport] " << name_
                      << ": the server asks for fresh authentication";
        RaiseChannelCustom("reconnect");
        break;
      case ServerMessage::Op::kStreamAdded: {
        vomrex_variant* settings = NewVariant(VOMREX_TYPE_DICT);
        PutEntry(settings, "type", vomrex_variant_int32_alloc(m.type));
        const int32_t added = AddServerStream("session", m.id, settings);
        if (added != VOMREX_OK && added != VOMREX_ERR_EXISTS) {
          // Past the limit (or a name that cannot be entered): no receive
          // stream, no event, and its frames are those of an unknown stream.
          VOMREX_LOG(3) << "[vomrex transport] " << name_ << ": server stream "
                        << m.id << " refused: " << added;
          break;
        }
        ::vomrex::media::OnServerStreamAdded(name_, m.id, m.ssrc, m.channels);
        RaiseStream(1, m.id, 0);
        break;
      }
      case ServerMessage::Op::kStreamState:
        OnStreamState(m.id, m.state);
        break;
      case ServerMessage::Op::kStreamRemoved:
        RemoveServerStream(m.id);
        ::vomrex::media::OnServerStreamRemoved(name_, m.id);
        RaiseStream(3, m.id, 0);
        break;
      case ServerMessage::Op::kBye:
        VOMREX_LOG(5) << "[vomrex transport] " << name_ << ": bye " << m.code
                      << " " << m.reason;
        stopped_ = true;
        joined_ = false;
        ForgetMediaLeg(name_);
        RaiseNetworkState(true);
        TransportLost();
        RaiseChannel(3, kChannelIdle);
        closing_code_ = kCloseNormal;
        WriteNext();
        break;
    }
    return 0;
  }

  // The server says how one of its or the caller's streams runs. A
  // caller's stream that runs has a working transport: said once, before
  // the update, so that a caller that waits for the stream to run finds
  // its transport up by then. A stream that starts again or stops (the
  // caller's own doing) is no loss of the transport. A state of a stream
  // the client does not hold (never announced, refused past the limit,
  // removed already) is dropped as a frame of one is: it would tell the
  // caller of a stream that is not there. The one exception is the
  // server's answer to the caller's removal, its state 3, once: the caller
  // learns from it that the stream has stopped at the server.
  void OnStreamState(const std::string& id, int32_t state) {
    if (!StreamKnown(id) &&
        !(state == 3 && removal_answers_due_.erase(id) != 0)) {
      VOMREX_LOG(4) << "[vomrex transport] " << name_ << ": state " << state
                    << " of " << id << " dropped: no such stream";
      return;
    }
    const std::vector<std::string> own = LocalStreamIds();
    if (std::find(own.begin(), own.end(), id) != own.end()) {
      if (state == 2 && trans_up_.insert(id).second) {
        RaiseTransState(id, true, kTransStateOk);
      } else if (state != 2) {
        trans_up_.erase(id);
      }
    }
    RaiseStream(2, id, state);
  }

  // Every stream whose transport was up has lost it.
  void TransportLost() {
    for (const std::string& id : std::exchange(trans_up_, {})) {
      RaiseTransState(id, false, kTransStateControlLost);
    }
  }

  void OnJoined(const ServerMessage& m) {
    if (stopped_) {
      return;
    }
    joined_ = true;
    WatchHealth();
    MediaLeg leg;
    leg.session = m.session;
    leg.host = m.media_host;
    leg.port = m.media_port;
    leg.server_key = m.server_key;
    leg.client_key = client_key_;
    leg.server_ssrc_base = m.ssrc_base;
    leg.client_ssrc = client_ssrc_;
    PublishMediaLeg(name_, std::move(leg));
    VOMREX_LOG(6) << "[vomrex transport] " << name_ << ": joined session "
                  << m.session;
    RaiseChannel(2, kChannelConnected);
    AnnounceAll();
    if (broken_reported_) {
      broken_reported_ = false;
      RaiseNetworkState(false);
    }
  }

  uint16_t OnBinary(const std::string& bytes) {
    DataFrame frame;
    if (uint16_t fault = ParseDataFrame(bytes, frame); fault != 0) {
      return fault;
    }
    // A stream a media player plays ("vs://" + its id) carries audio
    // chunks: they go to the player, after the stream's filters, and to no
    // output device.
    if (::vomrex::media::StreamHasPlayer(frame.stream_id)) {
      const AfterFilters to_player =
          [id = frame.stream_id](std::string_view payload) {
            ::vomrex::media::DeliverStreamChunk(id, payload);
          };
      if (!QueueForFilters(name_, frame.stream_id, frame.payload, to_player)) {
        to_player(frame.payload);
      }
      return 0;
    }
    std::vector<std::string> devices;
    {
      Scoped outputs(
          ReadStoredProperty(StreamPath(frame.stream_id, "output").c_str()));
      if (outputs.v != nullptr && outputs.v->type == VOMREX_TYPE_ARRAY) {
        for (const vomrex_variant* device : outputs.v->items) {
          if (device->type == VOMREX_TYPE_STRING) {
            devices.push_back(device->bytes);
          }
        }
      }
    }
    // The stream's filters see the frame first, on their own thread, and
    // its devices get it there after them; a stream without filters hands
    // it to its devices here. Either way the frames keep their order.
    const bool no_device = devices.empty();
    const AfterFilters to_devices =
        [stream = frame.stream_id,
         devices = std::move(devices)](std::string_view payload) {
          for (const std::string& device : devices) {
            RaiseDeviceFrame(stream, device, payload);
          }
        };
    if (QueueForFilters(name_, frame.stream_id, frame.payload, to_devices)) {
      return 0;
    }
    if (no_device) {
      VOMREX_LOG(4) << "[vomrex transport] " << name_ << ": data frame of "
                    << frame.stream_id << " dropped: no device takes it";
      return 0;
    }
    to_devices(frame.payload);
    return 0;
  }

  // ---- Ends
  // --------------------------------------------------------------------

  // Starts a close with `code`; the socket goes when the close is done or
  // after the grace.
  void Close(uint16_t code) {
    std::shared_ptr<WsStream> ws = std::exchange(ws_, nullptr);
    open_ = false;
    ++generation_;
    CancelTimers();
    out_.clear();
    writing_ = false;
    pinging_ = false;
    if (ws == nullptr) {
      return;
    }
    beast::get_lowest_layer(*ws).expires_after(timings_.close_grace);
    ws->async_close(websocket::close_reason(code),
                    [ws](const boost::system::error_code&) {
                      boost::system::error_code ignored;
                      beast::get_lowest_layer(*ws).socket().close(ignored);
                    });
  }

  // Ends the connection at once, without a close.
  void Drop() {
    std::shared_ptr<WsStream> ws = std::exchange(ws_, nullptr);
    open_ = false;
    joined_ = false;
    ++generation_;
    CancelTimers();
    out_.clear();
    writing_ = false;
    pinging_ = false;
    closing_code_ = 0;
    if (ws != nullptr) {
      // The handlers still pending hold the stream until they have run.
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    }
  }

  void CancelTimers() {
    if (resolver_ != nullptr) {
      resolver_->cancel();
    }
    ping_timer_.cancel();
    silence_timer_.cancel();
    healthy_timer_.cancel();
  }

  // A joined session that holds for Timings::healthy resets the back-off;
  // one that goes before leaves it where it is.
  void WatchHealth() {
    const uint64_t gen = generation_;
    healthy_timer_.expires_after(timings_.healthy);
    healthy_timer_.async_wait(
        [self = shared_from_this(), gen](const boost::system::error_code& ec) {
          if (ec || gen != self->generation_ || !self->joined()) {
            return;
          }
          VOMREX_LOG(6) << "[vomrex transport] " << self->name_
                        << ": session healthy, back-off reset";
          self->attempt_ = 0;
        });
  }

  // The next wait: first_retry doubled per attempt up to last_retry, plus
  // a random part of up to a quarter of it, so that clients dropped
  // together do not come back together.
  std::chrono::milliseconds RetryDelay() {
    const int shift = std::min(attempt_, 16);
    const std::chrono::milliseconds base = std::min(
        timings_.last_retry, timings_.first_retry * (int64_t{1} << shift));
    std::uniform_int_distribution<int64_t> part(0, base.count() / 4);
    return base + std::chrono::milliseconds(part(jitter_));
  }

  // The connection is gone (or never came): say so once, and try again
  // after the back-off.
  void Broken() {
    const bool was_joined = joined_;
    if (ws_ != nullptr) {
      Drop();
    }
    joined_ = false;
    if (stopped_) {
      TransportLost();
      return;
    }
    if (!broken_reported_) {
      broken_reported_ = true;
      RaiseNetworkState(true);
      if (was_joined) {
        RaiseChannel(2, kChannelConnecting);
      }
    }
    TransportLost();
    if (attempt_ >= timings_.attempts) {
      VOMREX_LOG(3) << "[vomrex transport] " << name_ << ": gave up after "
                    << attempt_ << " reconnections without a healthy session";
      Fatal(kFatalUnreachable);
      return;
    }
    const std::chrono::milliseconds delay = RetryDelay();
    ++attempt_;
    VOMREX_LOG(5) << "[vomrex transport] " << name_ << ": reconnecting in "
                  << delay.count() << " ms, attempt " << attempt_;
    const uint64_t gen = ++generation_;
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait(
        [self = shared_from_this(), gen](const boost::system::error_code& ec) {
          if (ec || gen != self->generation_ || self->stopped_) {
            return;
          }
          self->Connect();
        });
  }

  void Fatal(uint32_t code) {
    const bool reported = fatal_;
    fatal_ = true;
    stopped_ = true;
    joined_ = false;
    Drop();
    retry_timer_.cancel();
    ForgetMediaLeg(name_);
    if (!reported) {
      RaiseChannel(2, kChannelIdle);
      RaiseFatal(code);
    }
    TransportLost();
  }

  asio::io_context& io_;
  const std::string name_;
  JoinRequest join_request_;
  Timings timings_ = CurrentTimings();

  std::shared_ptr<ssl::context> tls_;
  std::vector<std::string> tls_files_;
  std::shared_ptr<tcp::resolver> resolver_;
  std::vector<tcp::endpoint> endpoints_;
  bool resolved_ = false;  // the host's DNS answer is in endpoints_
  std::shared_ptr<WsStream> ws_;
  std::shared_ptr<bool> verify_failed_;
  // The current connection's: made with ws_.
  std::shared_ptr<beast::flat_buffer> read_buffer_;
  std::deque<Outgoing> out_;
  bool writing_ = false;
  bool pinging_ = false;
  int closing_code_ = 0;  // a close to start once the queue is written
  asio::steady_timer ping_timer_;
  asio::steady_timer silence_timer_;
  asio::steady_timer retry_timer_;
  asio::steady_timer healthy_timer_;
  std::mt19937 jitter_;

  uint64_t generation_ = 0;  // of the connection; stale handlers compare it
  bool open_ = false;        // upgraded, not closing
  bool joined_ = false;      // `joined` came on this connection
  bool stopped_ = false;     // left, refused or fatal: no reconnection
  bool fatal_ = false;       // a fatal error was reported
  bool broken_reported_ = false;
  int attempt_ = 0;  // reconnections since the last healthy session

  std::string client_key_;
  uint32_t client_ssrc_ = 0;
  std::map<std::string, uint32_t> data_seq_;
  // The caller's streams whose transport was last said to be up.
  std::set<std::string> trans_up_;
  // The caller's streams whose removal was sent on this connection and not
  // yet answered by the server's state 3.
  std::set<std::string> removal_answers_due_;
};

class NetworkTransport : public Transport,
                         public StoreListener,
                         public std::enable_shared_from_this<NetworkTransport> {
 public:
  NetworkTransport()
      : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

  ~NetworkTransport() override {
    // Everything ends on the network thread; then the thread runs out of
    // work and returns.
    asio::post(io_, [this] {
      for (auto& [name, channel] : channels_) {
        channel->Stop();
        ForgetMediaLeg(name);
      }
      channels_.clear();
    });
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    thread_.join();
  }

  int32_t Join(const std::string& channel,
               const vomrex_variant* parameters) override {
    JoinRequest join_request = ReadJoin(parameters);
    asio::post(io_, [this, channel,
                     join_request = std::move(join_request)]() mutable {
      auto it = channels_.find(channel);
      if (it != channels_.end()) {
        it->second->Rejoin(std::move(join_request));
        return;
      }
      auto c = std::make_shared<Channel>(io_, channel, std::move(join_request));
      channels_[channel] = c;
      c->Start();
    });
    return VOMREX_OK;
  }

  int32_t Leave(const std::string& channel) override {
    asio::post(io_, [this, channel] {
      auto it = channels_.find(channel);
      if (it == channels_.end()) {
        return;
      }
      it->second->Leave();
      ForgetMediaLeg(channel);
      channels_.erase(it);
    });
    return VOMREX_OK;
  }

  void OnStreamAdded(const std::string& id) override {
    Each([id](Channel& c) { c.AnnounceStream(id); });
  }
  void OnStreamSettings(const std::string& id) override {
    // Announced again: reliability and the four-char code come after the
    // stream itself.
    Each([id](Channel& c) { c.AnnounceStream(id); });
  }
  void OnStreamEnabled(const std::string& id) override {
    // The switch as the caller left it, read here on the caller's thread:
    // read later on the network thread, an on followed at once by an off
    // would go out as two offs, and the service would never hear the
    // stream switched on.
    Scoped stored(ReadStoredProperty(StreamPath(id, "enabled").c_str()));
    const std::optional<bool> enabled = DictBool(stored.v, "enabled");
    if (!enabled) {
      return;
    }
    Each([id, on = *enabled](Channel& c) { c.AnnounceEnabled(id, on); });
  }
  void OnStreamRemoved(const std::string& id) override {
    Each([id](Channel& c) { c.AnnounceRemoved(id); });
  }

  void OnExternalInput(const std::string& device,
                       const vomrex_variant* value) override {
    const vomrex_variant* frame = FindEntry(value, "media-frame");
    if (frame == nullptr || frame->type != VOMREX_TYPE_MEDIA_FRAME ||
        frame->frame == nullptr || frame->frame->buffer == nullptr) {
      return;
    }
    std::string payload = frame->frame->buffer->bytes;
    if (payload.size() > kPayloadLimit) {
      VOMREX_LOG(3) << "[vomrex transport] frame of " << device
                    << " over the payload limit, dropped";
      return;
    }
    std::vector<std::string> streams = StreamsFedBy(device);
    if (streams.empty()) {
      return;
    }
    Each([streams = std::move(streams),
          payload = std::move(payload)](Channel& c) {
      for (const std::string& id : streams) {
        c.SendData(id, payload);
      }
    });
  }

  void OnChannelReconnect(const std::string& channel) override {
    std::optional<Auth> auth;
    Scoped info(ReadStoredProperty("preference.net.auth-info"));
    if (info.v != nullptr) {
      auth = ReadAuth(info.v, DictInt32(info.v, "auth_type").value_or(0));
    }
    asio::post(io_, [this, channel, auth = std::move(auth)] {
      auto it = channels_.find(channel);
      if (it != channels_.end()) {
        it->second->Reconnect(auth);
      }
    });
  }

 private:
  template <typename Fn>
  void Each(Fn fn) {
    asio::post(io_, [this, fn = std::move(fn)] {
      for (auto& [name, channel] : channels_) {
        fn(*channel);
      }
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Touched on the network thread only.
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  std::thread thread_;
};

}  // namespace

void SetTimings(const Timings& timings) {
  std::lock_guard<std::mutex> lock(g_timings_mu);
  g_timings = timings;
}

Timings CurrentTimings() {
  std::lock_guard<std::mutex> lock(g_timings_mu);
  return g_timings;
}

std::optional<MediaLeg> MediaLegOf(const std::string& channel) {
  std::lock_guard<std::mutex> lock(g_media_mu);
  auto it = g_media->find(channel);
  if (it == g_media->end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace transport

std::shared_ptr<Transport> CreateNetworkTransport() {
  auto t = std::make_shared<transport::NetworkTransport>();
  AddStoreListener(t);
  return t;
}

}  // namespace vomrex::internal
