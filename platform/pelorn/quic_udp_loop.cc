// The UDP loop of a QUIC connection: writing the packets the stacks have,
// waiting for the socket, the wake-up or the next timer, and reading the
// datagrams in batches. On the connection's event thread.
#include "quic_session.h"

namespace pelorn {

ngtcp2_path Session::Path() {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
  path.local.addrlen = local_len_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
  path.remote.addrlen = remote_len_;
  return path;
}

// Sends a datagram; false when the socket is full (kept for later).
bool Session::SendDatagram(const uint8_t* data, size_t length) {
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

void Session::WritePackets() {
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
      Fail(kCloseProtocolError,
           std::string("QUIC write: ") + ngtcp2_strerror(static_cast<int>(n)));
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

size_t Session::TotalLength(const ngtcp2_vec* vec, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i)
    total += vec[i].len;
  return total;
}

void Session::AcceptWritten(Stream* raw_stream,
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

Session::Stream* Session::NextRawStream() {
  for (auto& [id, stream] : streams_) {
    if (stream.blocked || stream.fin_sent)
      continue;
    if (stream.send.unsent() > 0 || stream.fin_queued)
      return &stream;
  }
  return nullptr;
}

void Session::Wait() {
  const uint64_t now = NowNs();
  uint64_t deadline = ngtcp2_conn_get_expiry(conn_);
  // Woken when the shortest time a path counts as lost is up; once it has
  // passed, the next probe time-out decides (waking for a time already past
  // would spin until then).
  if (unacked_since_ns_ != 0 && unacked_since_ns_ + kPathLostMinNs > now)
    deadline = std::min(deadline, unacked_since_ns_ + kPathLostMinNs);
  // Gathered bytes go out when their time comes, whether or not more
  // arrive.
  if (!rx_pending_.empty() && held_.empty() && !Paused())
    deadline = std::min(deadline, DeliveryDue());
  if (!handshake_done_) {
    deadline = std::min<uint64_t>(
        deadline, start_ns_ + static_cast<uint64_t>(
                                  std::max(config_.handshake_timeout_ms, 100)) *
                                  NGTCP2_MILLISECONDS);
  }
  // While datagrams keep coming, the socket is left alone until the hold
  // is up (see kReadHoldNs); commands and the stack's timers still wake
  // the loop.
  const bool holding = read_hold_until_ns_ > now;
  if (holding)
    deadline = std::min(deadline, read_hold_until_ns_);
  // Timers of the stack (pacing, acknowledgements) are finer than a
  // millisecond: wait to the nanosecond.
  const uint64_t wait_ns =
      deadline > now ? std::min<uint64_t>(deadline - now, 60 * NGTCP2_SECONDS)
                     : 0;
  const timespec timeout{static_cast<time_t>(wait_ns / NGTCP2_SECONDS),
                         static_cast<long>(wait_ns % NGTCP2_SECONDS)};
  const short socket_events = static_cast<short>(
      (holding ? 0 : POLLIN) | (blocked_.empty() ? 0 : POLLOUT));
  pollfd fds[2] = {{socket_events ? fd_ : -1, socket_events, 0},
                   {owner_->wake_fd_.load(), POLLIN, 0}};
  const int ready = ppoll(fds, 2, &timeout, nullptr);
  if (ready > 0 && (fds[1].revents & POLLIN)) {
    uint64_t value = 0;
    ssize_t ignored = read(fds[1].fd, &value, sizeof(value));
    (void)ignored;
  }
  if (holding) {
    // The hold is up: what gathered meanwhile is read without asking the
    // socket first.
    if (NowNs() >= read_hold_until_ns_)
      ReadPackets();
    return;
  }
  if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR)))
    ReadPackets();
}

// Takes what waits on the socket, a batch per call, and feeds each
// datagram to the stack with the time of its batch.
void Session::ReadPackets() {
  const uint64_t stream_bytes_before = stream_bytes_read_;
  for (int round = 0; round < kReceiveBatchesPerRound && close_code_ < 0;
       ++round) {
    const uint64_t now = NowNs();
    ngtcp2_path path = Path();
    const DatagramReader::Result result =
        reader_.Read(fd_, [&](const Datagram& datagram) {
          ngtcp2_pkt_info pi{};
          const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data,
                                              datagram.size, now);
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
  const uint64_t now = NowNs();
  // A connection that just received stream data expects more: the next
  // read waits for the hold, so that one wake-up (and one acknowledgement)
  // serves what arrives meanwhile. A quiet socket, the handshake and the
  // acknowledgements of what this side sends are read as soon as they come.
  read_hold_until_ns_ =
      stream_bytes_read_ != stream_bytes_before ? now + kReadHoldNs : 0;
  DeliverIfDue(now);
  if (conn_) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    LiveStats::Set(owner_->stats().srtt_us, stat.smoothed_rtt / 1000);
  }
}

}  // namespace pelorn
