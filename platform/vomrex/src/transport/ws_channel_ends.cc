// How one channel's connection ends: a close with a code, a drop, a broken
// connection and the back-off to the next one, and a fatal error. On the
// network thread.
#include "transport/ws_channel.h"

#include <algorithm>
#include <utility>

#include "layer_log_line.h"

namespace vomrex::internal {
namespace transport {

// Starts the closing handshake and lets its handler keep the stream alive until that ends. joined_
// is left as it was, so a Broken() that follows can still tell that a session was lost.
void Channel::Close(uint16_t code) {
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

void Channel::Drop() {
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

// retry_timer_ is left out: Close() and Drop() also move the generation on, which makes a pending
// retry void.
void Channel::CancelTimers() {
  if (resolver_ != nullptr) {
    resolver_->cancel();
  }
  ping_timer_.cancel();
  silence_timer_.cancel();
  healthy_timer_.cancel();
}

// attempt_ goes back to 0 only after a session has lasted timings_.healthy, so a server that
// accepts the join and soon drops it still uses up the attempts.
void Channel::WatchHealth() {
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

// The delay doubles with each attempt up to last_retry, plus up to a quarter at random. If
// first_retry were 1000 ms, attempt_ 3 would give 8000 ms plus 0 to 2000, provided last_retry is
// no lower. The shift stops at 16 to keep the product from overflowing.
std::chrono::milliseconds Channel::RetryDelay() {
  const int shift = std::min(attempt_, 16);
  const std::chrono::milliseconds base = std::min(
      timings_.last_retry, timings_.first_retry * (int64_t{1} << shift));
  std::uniform_int_distribution<int64_t> part(0, base.count() / 4);
  return base + std::chrono::milliseconds(part(jitter_));
}

void Channel::Broken() {
  const bool was_joined = joined_;
  if (ws_ != nullptr) {
    Drop();
  }
  joined_ = false;
  if (stopped_) {
    TransportLost();
    return;
  }
  // Told once per outage: the flag holds until OnJoined() clears it, so failed retries do not
  // repeat these events.
  if (!broken_reported_) {
    broken_reported_ = true;
    RaiseNetworkState(true);
    if (was_joined) {
      RaiseChannel(2, kChannelConnecting);
    }
  }
  TransportLost();
  // attempt_ counts the retries already scheduled: with a limit of 3, the fourth break without a
  // healthy session between gives up.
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

void Channel::Fatal(uint32_t code) {
  // A refusal in OnText() sets fatal_ and raises these events itself. If the server then closes
  // with a fatal code, this keeps them from being raised twice.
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

}  // namespace transport
}  // namespace vomrex::internal
