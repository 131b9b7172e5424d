// Stream handlers: each owns streams of the audio/video library's session
// "session", binds devices to them, switches them on and off, follows the
// library's stream and channel events and reports one connection state with
// a reason to its owner.
//
//   VomrexStreamHandler  a send stream and, optionally, the receive stream the
//                        library makes for it (its name contains the send
//                        stream's id).
//   InStreamHandler      one receive-only data stream.
//
// Lives on kevda's main looper: the owner calls there, the stream and channel
// events arrive there through the media event manager, and the connect timer
// runs there (it is made on the looper of the constructor). Every entry point
// checks it; no lock is taken. Handlers are always owned by a shared pointer
// (std::make_shared): the connect timer reaches its handler through a weak
// reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/event_dispatchers.h"
#include "kevda/av/vomrex_handlers/connect_timer.h"

namespace kevda::av {

enum StreamState : int32_t {
  kStreamDisconnected = 0,
  kStreamConnecting = 1,
  kStreamConnected = 2,
};

// The reason sent with a state.
enum StreamResultCode : int32_t {
  kStreamOk = 0,
  // A stream the handler needs is no longer running.
  kStreamNotRunning = 101,
  // The library removed one of the handler's streams.
  kStreamRemoved = 102,
  // The connect timer fired before the streams ran.
  kStreamConnectTimeout = 103,
};

struct StreamCreateParam {
  std::string stream_id;
  int32_t stream_type = 0;  // "type": 1 PCM audio, 3 data frames
  int32_t source_type = 0;  // "source-type"
  bool with_recv_stream = false;
  // 0: no connect timer.
  int64_t connect_timeout_ms = 15000;
};

struct InStreamCreateParam {
  std::string stream_id;
  int64_t connect_timeout_ms = 15000;
};

class VomrexStreamHandlerDelegate {
 public:
  virtual ~VomrexStreamHandlerDelegate() = default;
  virtual void OnStreamStateChange(const std::string& /*stream_id*/,
                                   StreamState /*state*/,
                                   StreamResultCode /*reason*/) {}
};

class VomrexStreamHandler
    : public IStreamEventListener,
      public IChannelEventListener,
      public std::enable_shared_from_this<VomrexStreamHandler> {
 public:
  // Adds itself to the stream and channel dispatchers.
  explicit VomrexStreamHandler(const StreamCreateParam& param);
  // UnInit, then leaves the dispatchers; the connect timer is stopped.
  ~VomrexStreamHandler() override;
  VomrexStreamHandler(const VomrexStreamHandler&) = delete;
  VomrexStreamHandler& operator=(const VomrexStreamHandler&) = delete;

  // Adds the send stream ({"type", "source-type", "direct": 1, "up-only"});
  // a data stream (type 3) also gets its reliable "raw " setting. -103 (it
  // exists) counts as success.
  int32_t Init();
  // Remembers the device and sets it as the send stream's input. An empty
  // name returns 0 and keeps the device remembered before. The device is
  // bound again whenever the send stream is (re)added.
  int32_t BindInputDevice(const std::string& device);
  // Remembers the device and sets it as the receive stream's output; -1
  // while no receive stream is known, in which case it is bound as soon as
  // the receive stream is added.
  int32_t BindOutputDevice(const std::string& device);
  // Switches the send stream (disabling also the receive stream). Enabling
  // arms the connect timer; the result is the send stream's.
  int32_t Enable(bool enable);
  // Enable(false) and removal of both streams; always 0. The ids stay until
  // the library's removal events arrive.
  int32_t UnInit();

  void OnStreamEvent(vomrex::vomrex_data& event) override;
  void OnChannelEvent(vomrex::vomrex_data& event) override;

  StreamState state() const;
  // Not owned; the owner clears it before it releases the handler.
  void set_delegate(VomrexStreamHandlerDelegate* delegate);
  const std::string& stream_id() const { return stream_id_; }
  // Empty while the library has not reported it.
  const std::string& recv_stream_id() const;

 private:
  void OnStreamAdded(const std::string& source);
  void OnStreamUpdated(const std::string& source, vomrex::vomrex_data& event);
  void OnStreamRemoved(const std::string& source, vomrex::vomrex_data& event);
  void CheckStreamState();
  void OnConnectTimeout();
  void UpdateState(StreamState state, StreamResultCode reason);

  VomrexStreamHandlerDelegate* delegate_ = nullptr;
  StreamState state_ = kStreamDisconnected;
  // Why `state_` was last changed.
  StreamResultCode reason_ = kStreamOk;
  // The last "state" the library reported for each stream (2 running).
  int32_t send_stream_state_ = 1;
  int32_t recv_stream_state_ = 1;
  const std::string stream_id_;
  std::string recv_stream_id_;
  // Enable(false) stopped the receive stream, which Enable(true) undoes.
  bool recv_disabled_here_ = false;
  // The library gave the channel up (idle) since the last Enable(true): the
  // stream states above belonged to a session that is over.
  bool session_ended_ = false;
  std::string input_device_;
  std::string output_device_;
  const int32_t stream_type_;
  const int32_t source_type_;
  bool send_stream_added_ = false;
  const bool with_recv_stream_;
  const int64_t connect_timeout_ms_;
  internal::ConnectTimer connect_timer_;
  base::threading::LooperChecker checker_{"VomrexStreamHandler"};
};

class InStreamHandler : public IStreamEventListener,
                        public IChannelEventListener,
                        public std::enable_shared_from_this<InStreamHandler> {
 public:
  explicit InStreamHandler(const InStreamCreateParam& param);
  ~InStreamHandler() override;
  InStreamHandler(const InStreamHandler&) = delete;
  InStreamHandler& operator=(const InStreamHandler&) = delete;

  // Adds the reliable "raw " data stream for the signed-in account
  // ("preference.account", read at each call). -103 counts as success.
  int32_t Init();
  // Switches the stream; every Enable(true) reports state 1 and arms the
  // connect timer.
  int32_t Enable(bool enable);
  // Enable(false) and removal of the stream (-106 counts as success).
  int32_t UnInit();

  void OnStreamEvent(vomrex::vomrex_data& event) override;
  void OnChannelEvent(vomrex::vomrex_data& event) override;

  StreamState state() const;
  void set_delegate(VomrexStreamHandlerDelegate* delegate);
  const std::string& stream_id() const { return stream_id_; }

 private:
  void OnConnectTimeout();
  void UpdateState(StreamState state, StreamResultCode reason);

  VomrexStreamHandlerDelegate* delegate_ = nullptr;
  StreamState state_ = kStreamDisconnected;
  const std::string stream_id_;
  int32_t stream_state_ = 1;
  bool stream_added_ = false;
  const int64_t connect_timeout_ms_;
  internal::ConnectTimer connect_timer_;
  base::threading::LooperChecker checker_{"InStreamHandler"};
};

// Makes stream handlers; one per process.
class VomrexStreamManager {
 public:
  static std::shared_ptr<VomrexStreamManager> GetInstance();

  // A new handler each call.
  std::shared_ptr<VomrexStreamHandler> CreateStreamHandler(
      const StreamCreateParam& param);

 private:
  VomrexStreamManager() = default;
};

}  // namespace kevda::av
