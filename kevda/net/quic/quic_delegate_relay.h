// What the HTTP/3 and the plain QUIC connection of kevda share of their use of
// the QUIC library: its settings, the send that tells the delegate what went
// out, and the relay of its callbacks.
//
// The library calls its delegate on its own thread. The relay copies each
// callback and posts it to the looper on which the connection was made; the
// task reaches the connection only while the relay still points at it
// (`connection_`, touched only on that looper), so a callback that arrives
// after the connection's reset is dropped. A relay made off a looper thread
// has no looper and drops every callback.
//
// Received bytes wait in the looper's queue until it runs them. So that a busy
// looper does not gather a whole body there, the relay pauses the library's
// receiving (DrelkQuicRequest::SetReceivePaused) while more than
// kMaxQueuedBytes are queued, and resumes it once the looper has caught up
// to half of that; the owner's own pause (SetOwnerPaused) holds it as well.
//
// `Connection` handles, on its looper: HandleConnected(),
// HandleDisconnect(int error_code, const std::string& detail),
// HandleDataReceived(const std::vector<uint8_t>&) and
// HandleRequestFinish(int stream_error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/net/net_connection.h"
#include "base/threading/looper.h"
#include "pelorn.h"

namespace kevda::net {

// The library settings of both connections; each adds its own mode.
inline pelorn::DrelkConfig MakeDrelkConfig(bool collect_stats,
                                           bool path_mtu_discovery) {
  pelorn::DrelkConfig config;
  config.congestion_control = 0;
  config.collect_stats = collect_stats;
  config.handshake_timeout_ms = 5000;
  config.idle_timeout_ms = 180000;
  config.initial_rtt_ms = 43;
  config.path_mtu_discovery = path_mtu_discovery;
  return config;
}

// Hands `data` to the library; later, on the current looper, the delegate
// (`owner`'s member `delegate`) hears how many bytes went out, unless the
// owner is gone by then. The notice is queued before the library has the
// data: the library's thread posts the answer to the same looper, and a
// quick answer queued first would reach the delegate before its request's
// notice.
template <typename Owner>
void SendAndTellSent(
    pelorn::DrelkQuicRequest& request,
    const std::vector<uint8_t>& data,
    bool fin,
    std::weak_ptr<Owner> owner,
    std::weak_ptr<base::net::NetConnection::Delegate> Owner::*delegate) {
  const size_t size = data.size();
  base::threading::LooperThread::CurrentLooper()->PostTask(
      FROM_HERE, [owner = std::move(owner), delegate, size] {
        std::shared_ptr<Owner> self = owner.lock();
        if (!self)
          return;
        if (auto listener = ((*self).*delegate).lock())
          listener->OnDataSent(size);
      });
  request.SendRequest(reinterpret_cast<const char*>(data.data()), size, fin);
}

template <typename Connection>
class QuicDelegateRelay
    : public pelorn::DrelkRequestDelegate,
      public std::enable_shared_from_this<QuicDelegateRelay<Connection>> {
 public:
  explicit QuicDelegateRelay(std::shared_ptr<base::threading::Looper> looper)
      : looper_(std::move(looper)) {}

  void OnConnect(int error_code) override {
    Post([error_code](Connection* connection) {
      // The library reports failures as closes; a failing code here is
      // handled as one all the same, never as an established connection.
      if (error_code != 0)
        connection->HandleDisconnect(error_code, "connect failed");
      else
        connection->HandleConnected();
    });
  }

  void OnDataRecv(const char* data, int len) override {
    if (len <= 0 || !looper_)
      return;
    // From unsigned bytes, so that the copy is one memmove and not a loop
    // over the chars (a char pointer may alias anything).
    const auto* first = reinterpret_cast<const uint8_t*>(data);
    auto bytes = std::make_shared<std::vector<uint8_t>>(first, first + len);
    const size_t size = bytes->size();
    {
      std::lock_guard<std::mutex> lock(pause_mutex_);
      queued_bytes_ += size;
      if (queued_bytes_ > kMaxQueuedBytes)
        queue_full_ = true;
      ApplyPauseLocked();
    }
    looper_->PostTask(FROM_HERE, [weak = this->weak_from_this(), bytes, size] {
      auto self = weak.lock();
      if (!self)
        return;
      if (self->connection_)
        self->connection_->HandleDataReceived(*bytes);
      self->Dequeued(size);
    });
  }

  // The library request whose receiving the relay pauses; set before its
  // Connect, cleared (null) once no callback of it can run any more, before
  // it is destroyed.
  void AttachRequest(pelorn::DrelkQuicRequest* request) {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    request_ = request;
    applied_paused_ = false;
    if (request_)
      ApplyPauseLocked();
  }

  // The connection's owner stops (true) or resumes reading; on the looper.
  void SetOwnerPaused(bool paused) {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    owner_paused_ = paused;
    ApplyPauseLocked();
  }

  // Bytes posted to the looper and not yet handed over there.
  size_t queued_bytes() const {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    return queued_bytes_;
  }

  static constexpr size_t kMaxQueuedBytes = 2u << 20;

  void OnConnectionClose(int error_code, const char* detail) override {
    Post([error_code,
          text = std::string(detail ? detail : "")](Connection* connection) {
      connection->HandleDisconnect(error_code, text);
    });
  }

  void OnRequestFinish(int stream_error) override {
    Post([stream_error](Connection* connection) {
      connection->HandleRequestFinish(stream_error);
    });
  }

  // Touched only on the looper.
  Connection* connection_ = nullptr;
  const std::shared_ptr<base::threading::Looper> looper_;

 private:
  void Dequeued(size_t size) {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    queued_bytes_ -= size;
    if (queue_full_ && queued_bytes_ <= kMaxQueuedBytes / 2)
      queue_full_ = false;
    ApplyPauseLocked();
  }

  // The library's call only stores the state and wakes its thread, so it may
  // run under the lock, from the library's callbacks too.
  void ApplyPauseLocked() {
    const bool paused = owner_paused_ || queue_full_;
    if (!request_ || paused == applied_paused_)
      return;
    applied_paused_ = paused;
    request_->SetReceivePaused(paused);
  }

  // Reached from the library's thread (OnDataRecv) and the looper.
  mutable std::mutex pause_mutex_;
  pelorn::DrelkQuicRequest* request_ = nullptr;
  size_t queued_bytes_ = 0;
  bool queue_full_ = false;
  bool owner_paused_ = false;
  bool applied_paused_ = false;

  template <typename Step>
  void Post(Step step) {
    if (!looper_)
      return;
    looper_->PostTask(FROM_HERE,
                      [weak = this->weak_from_this(), step = std::move(step)] {
                        auto self = weak.lock();
                        if (self && self->connection_)
                          step(self->connection_);
                      });
  }
};

}  // namespace kevda::net
