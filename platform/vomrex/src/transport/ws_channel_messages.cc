// One channel's conversation with the server once connected: the messages
// it sends (join, streams, data frames) a write at a time, the keep-alive,
// and the messages it reads and what it makes of them. On the network
// thread.
#include "transport/ws_channel.h"

#include <algorithm>
#include <utility>

#include "base/json/json_value.h"
#include "filters.h"
#include "layer_log_line.h"
#include "media/media_player.h"
#include "media/media_session.h"
#include "property_store.h"
#include "transport/transport_events.h"
#include "video/vp8_rtp.h"

namespace vomrex::internal {
namespace transport {

void Channel::SendJoin(const char* op) {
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

void Channel::SendStreamAdd(const LocalStream& s) {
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

void Channel::SendEnable(const std::string& id, bool enabled) {
  JsonValue m(base::json::kJsonObject);
  m.SetJsonObject("op", "stream.enable");
  m.SetJsonObject("id", id);
  m.SetJsonObject("enabled", enabled);
  Send(false, m.ToCompactString());
}

uint32_t Channel::AudioSsrc(const std::string& id) {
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

uint32_t Channel::VideoSsrc(const std::string& id) {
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

void Channel::AnnounceAll() {
  for (const std::string& id : LocalStreamIds()) {
    LocalStream s = ReadLocalStream(id);
    SendStreamAdd(s);
    if (s.enabled) {
      SendEnable(id, *s.enabled);
    }
  }
}

void Channel::Send(bool binary, std::string data) {
  if (ws_ == nullptr || !open_) {
    return;
  }
  out_.push_back(Outgoing{binary, std::move(data)});
  WriteNext();
}

void Channel::WriteNext() {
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

void Channel::Heard() {
  const uint64_t gen = generation_;
  silence_timer_.expires_after(timings_.silence);
  silence_timer_.async_wait([self = shared_from_this(),
                             gen](const boost::system::error_code& ec) {
    if (ec || gen != self->generation_ || !self->open_) {
      return;
    }
    // A wait that ran out while a message was already being read
    // cannot be cancelled any more: the message moved the deadline
    // on, and the wait for that one is pending.
    if (self->silence_timer_.expiry() > asio::steady_timer::clock_type::now()) {
      return;
    }
    // A thread kept off the processor finds the deadline passed and the
    // server's next message come, both at once: that message is taken
    // first, queued behind it, and only a server that sent nothing is
    // silent.
    asio::post(self->io_, [self, gen] {
      if (gen != self->generation_ || !self->open_ ||
          self->silence_timer_.expiry() >
              asio::steady_timer::clock_type::now()) {
        return;
      }
      VOMREX_LOG(4) << "[vomrex transport] " << self->name_
                    << ": nothing heard for " << self->timings_.silence.count()
                    << " ms";
      self->Broken();
    });
  });
}

void Channel::Ping(uint64_t gen) {
  ping_timer_.expires_after(timings_.ping);
  ping_timer_.async_wait([self = shared_from_this(),
                          gen](const boost::system::error_code& ec) {
    if (ec || gen != self->generation_ || !self->open_) {
      return;
    }
    if (!self->pinging_) {
      self->pinging_ = true;
      self->ws_->async_ping(
          {}, [self, gen, ws = self->ws_](const boost::system::error_code& ec) {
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

void Channel::Read(uint64_t gen) {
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
        // The server's silence is counted from when the client listens
        // again: the time taken over a message (long on a busy machine,
        // with a flood of them waiting) is not the server's.
        self->Heard();
        self->Read(gen);
      });
}

void Channel::ReadFailed(const boost::system::error_code& ec) {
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

uint16_t Channel::OnText(const std::string& text) {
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
      VOMREX_LOG(3) << "[vomrex transport] " << name_ << ": refused, " << m.code
                    << " " << m.reason;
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

void Channel::OnStreamState(const std::string& id, int32_t state) {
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

void Channel::TransportLost() {
  for (const std::string& id : std::exchange(trans_up_, {})) {
    RaiseTransState(id, false, kTransStateControlLost);
  }
}

void Channel::OnJoined(const ServerMessage& m) {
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

uint16_t Channel::OnBinary(const std::string& bytes) {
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

}  // namespace transport
}  // namespace vomrex::internal
