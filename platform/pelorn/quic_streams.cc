// The streams of a QUIC connection: the QUIC stream callbacks, the requests'
// streams, the flow-control credit given back as the delegate takes the
// received bytes, and their delivery (held while the delegate pauses). On
// the connection's event thread.
#include "quic_session.h"

namespace pelorn {

int Session::OnStreamData(int64_t stream_id,
                          const uint8_t* data,
                          size_t length,
                          bool fin) {
  stream_bytes_read_ += length;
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

int Session::OnAcked(int64_t stream_id, uint64_t length) {
  if (h3_) {
    return nghttp3_conn_add_ack_offset(h3_, stream_id, length) == 0
               ? 0
               : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ReleaseAcked(stream_id, length);
  return 0;
}

int Session::OnStreamClose(int64_t stream_id, uint64_t app_error_code) {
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

int Session::OnStreamReset(int64_t stream_id, uint64_t app_error_code) {
  PLOG(kWarning) << "stream " << stream_id << " reset by the server, code "
                 << app_error_code;
  FinishStream(stream_id, kStreamReset);
  if (h3_)
    nghttp3_conn_shutdown_stream_read(h3_, stream_id);
  return 0;
}

int Session::OnStopSending(int64_t stream_id, uint64_t app_error_code) {
  Stream* stream = FindStream(stream_id);
  // A server may stop reading a request body it does not need and still
  // answer; only a stop before the request ended is an error.
  if (stream && !stream->finished && stream->send.unsent() > 0) {
    PLOG(kWarning) << "stream " << stream_id << " stopped by the server, code "
                   << app_error_code;
    FinishStream(stream_id, kStreamReset);
  }
  if (h3_)
    nghttp3_conn_shutdown_stream_read(h3_, stream_id);
  return 0;
}

Session::Stream* Session::FindStream(int64_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

void Session::HandleCommand(Impl::Command command) {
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

void Session::FinishStream(int64_t stream_id, int code) {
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
void Session::QueueData(const char* data, size_t length) {
  rx_pending_.append(data, length);
  if (rx_pending_.size() >= kMaxPendingData)
    FlushData();
}

// Bytes that come after a quiet spell go to the delegate at once; while
// they keep coming, they are gathered and handed over once per
// kDeliveryGapNs. Each hand-off wakes the delegate's thread, and a
// transfer that arrives in a burst every few tens of microseconds would
// otherwise wake it that often.
void Session::DeliverIfDue(uint64_t now) {
  if (rx_pending_.empty())
    return;
  // Paused or behind a pause, the bytes join what is held at once, as they
  // always did.
  if (!held_.empty() || Paused() || now >= DeliveryDue())
    FlushData();
}

uint64_t Session::DeliveryDue() const {
  return last_delivery_ns_ + kDeliveryGapNs;
}

// Hands what was received to the delegate, unless it asked for a pause:
// then the bytes wait in held_, uncredited, so that the server's windows
// bound them. `force` delivers everything all the same (the connection
// ends: nothing more can arrive).
void Session::FlushData(bool force) {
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
        last_delivery_ns_ = NowNs();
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
    last_delivery_ns_ = NowNs();
  }
  CreditDelivered();
}

// A resume delivers what waited (the loop's first step each round).
void Session::FollowReceivePause() {
  if (!held_.empty() && !Paused())
    FlushData();
}

// Stream data counts towards the windows again only once the delegate has
// had it.
void Session::HoldCredit(int64_t stream_id, size_t length) {
  if (!length)
    return;
  uncredited_[stream_id] += length;
  uncredited_total_ += length;
}

void Session::CreditDelivered() {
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

void Session::ReleaseAcked(int64_t stream_id, uint64_t length) {
  if (Stream* stream = FindStream(stream_id))
    stream->send.Ack(length);
}

void Session::Consume(int64_t stream_id, size_t length) {
  if (!length)
    return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, length);
  ngtcp2_conn_extend_max_offset(conn_, length);
}

void Session::CountStreamBytes(size_t length) {
  if (!length || !owner_->collect_stats())
    return;
  LiveStats& stats = owner_->stats();
  // The clock is read for the first byte only, not for every frame.
  if (stats.ttfb_ms.load(std::memory_order_relaxed) == 0)
    LiveStats::Set(stats.ttfb_ms, ElapsedMs());
  LiveStats::Add(stats.stream_bytes_received, length);
}

// Milliseconds since Connect, at least 1 (0 stands for "not reached").
uint64_t Session::ElapsedMs() const {
  return std::max<uint64_t>((NowNs() - start_ns_) / 1000000, 1);
}

}  // namespace pelorn
