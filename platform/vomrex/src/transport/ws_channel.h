// The control leg's parts that its files share (see ws_transport.h): the
// join request, the events the leg raises, what it reads of the caller's
// streams, and one channel's connection (Channel), whose conversation with
// the server is defined in ws_channel_*.cc. Everything here lives on the
// transport's network thread unless it says otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json/json_value.h"
#include "transport/messages.h"
#include "transport/ws_transport.h"
#include "variant.h"

namespace vomrex::internal {
namespace transport {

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

// The media leg starts with `joined` and ends where the leg is forgotten
// (left, bye, fatal, the transport gone); both outside the lock.
void PublishMediaLeg(const std::string& channel, MediaLeg leg);
void ForgetMediaLeg(const std::string& channel);

// ---- Events (ws_events.cc) --------------------------------------------------

void RaiseChannel(int32_t type, int32_t state);
void RaiseChannelCustom(std::string_view name);
void RaiseNetworkState(bool broken);
void RaiseFatal(uint32_t code);

// An update also names the stream's side: 1 one of the caller's own
// streams, 2 one the server sends on (a receiver waits for that side's
// stream to run).
void RaiseStream(int32_t type, const std::string& id, int32_t state);

// A received data frame of `stream`, handed to an external device as its
// output; what waits for the caller's handler is bounded per stream.
void RaiseDeviceFrame(const std::string& stream,
                      const std::string& device,
                      std::string_view payload);

// ---- Reading the registry (ws_local_streams.cc) -----------------------------

std::optional<int32_t> DictInt32(const vomrex_variant* d, std::string_view k);
std::optional<bool> DictBool(const vomrex_variant* d, std::string_view k);
std::string StreamPath(const std::string& id, std::string_view last);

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

LocalStream ReadLocalStream(const std::string& id);

// The caller's reliable raw data streams that take `device` as input.
std::vector<std::string> StreamsFedBy(const std::string& device);

// ---- The join (ws_join_request.cc) ------------------------------------------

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

Auth ReadAuth(const vomrex_variant* info, int32_t type);
JoinRequest ReadJoin(const vomrex_variant* p);
std::string RandomBytes(size_t n);
uint32_t RandomSsrc();

// The trust of the base layer's HTTP client: the system's roots and the CA
// files given to base::net::AddTrustedCaFile.
std::shared_ptr<ssl::context> MakeTlsContext(
    const std::vector<std::string>& ca_files);

// ---- One channel
// --------------------------------------------------------------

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

  void Start();

  // A new join of a channel that is here already: the new parameters, and
  // a fresh connection.
  void Rejoin(JoinRequest join_request);

  void Leave();

  // Fresh authentication ("channel.%s.session.reconnect").
  void Reconnect(std::optional<Auth> auth);

  void Stop();

  bool joined() const { return open_ && joined_; }

  void AnnounceStream(const std::string& id);

  void AnnounceEnabled(const std::string& id, bool enabled);

  void AnnounceRemoved(const std::string& id);

  void SendData(const std::string& id, const std::string& payload);

 private:
  struct Outgoing {
    bool binary;
    std::string data;
  };

  // ---- Connecting ----------------------------------------------------------

  // The anycast addresses first, in order; the host's own DNS answer only
  // once they are spent, so that a slow resolver holds nothing up.
  void Connect();

  void Resolve(uint64_t gen, size_t index);

  void TryEndpoint(uint64_t gen, size_t index);

  void Handshake(uint64_t gen, size_t index);

  void Upgrade(uint64_t gen, size_t index);

  void Opened(uint64_t gen);

  // ---- Messages out
  // ----------------------------------------------------------

  void SendJoin(const char* op);

  void SendStreamAdd(const LocalStream& s);

  void SendEnable(const std::string& id, bool enabled);

  // The join's SSRC for the first audio stream announced, the next for the
  // next one, in the order the caller added them.
  uint32_t AudioSsrc(const std::string& id);

  // Past the audio streams' SSRCs: the join's plus 16 for the first video
  // stream announced, and so on.
  uint32_t VideoSsrc(const std::string& id);

  void AnnounceAll();

  void Send(bool binary, std::string data);

  void WriteNext();

  // ---- Keep-alive
  // --------------------------------------------------------------

  void Heard();

  void Ping(uint64_t gen);

  // ---- Messages in
  // -------------------------------------------------------------

  // A message is read a piece at a time: every fragment that arrives is a
  // sign of life, so a long message in small fragments is not taken for a
  // silent server, and a text past its limit is closed on when it gets
  // there rather than at the end.
  void Read(uint64_t gen);

  void ReadFailed(const boost::system::error_code& ec);

  uint16_t OnText(const std::string& text);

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
  void OnStreamState(const std::string& id, int32_t state);

  // Every stream whose transport was up has lost it.
  void TransportLost();

  void OnJoined(const ServerMessage& m);

  uint16_t OnBinary(const std::string& bytes);

  // ---- Ends
  // --------------------------------------------------------------------

  // Starts a close with `code`; the socket goes when the close is done or
  // after the grace.
  void Close(uint16_t code);

  // Ends the connection at once, without a close.
  void Drop();

  void CancelTimers();

  // A joined session that holds for Timings::healthy resets the back-off;
  // one that goes before leaves it where it is.
  void WatchHealth();

  // The next wait: first_retry doubled per attempt up to last_retry, plus
  // a random part of up to a quarter of it, so that clients dropped
  // together do not come back together.
  std::chrono::milliseconds RetryDelay();

  // The connection is gone (or never came): say so once, and try again
  // after the back-off.
  void Broken();

  void Fatal(uint32_t code);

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
}  // namespace transport
}  // namespace vomrex::internal
