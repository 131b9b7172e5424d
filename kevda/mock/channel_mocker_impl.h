// The developer mock layer's interceptor of the long connection's data
// channel. Every packet the channel sends, and every protobuf packet it
// receives, goes to the mock backend's "/mock-tools-be/client-pb", one packet
// at a time in arrival order; the backend's answer gives the bytes to send
// instead, or one more packet to deliver.
//
// Threads: the queue, the HTTP client and the packet processor live on the
// IO looper. Operations called from another looper are moved there; the
// futures complete there. The channel owns the mocker through the handle
// that CreateChannelMocker gives; the mocker itself is shared so that a
// client retired after its completion (never inside it) keeps it alive until
// the client is gone.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/net/http_client.h"
#include "base/threading/future.h"
#include "kevda/signal/channel_data_interceptor.h"
#include "kevda/signal/packet_processor.h"

namespace kevda::mock {

class ChannelMockerImpl
    : public signal::ChannelDataInterceptor,
      public base::net::HttpClient::Delegate,
      public signal::PacketProcessor::Delegate,
      public std::enable_shared_from_this<ChannelMockerImpl> {
 public:
  ChannelMockerImpl(std::string app_uid, std::string app_id);
  ~ChannelMockerImpl() override;
  ChannelMockerImpl(const ChannelMockerImpl&) = delete;
  ChannelMockerImpl& operator=(const ChannelMockerImpl&) = delete;

  base::threading::Future<std::string> InterceptSend(
      const std::string& data,
      signal::PacketFrameType frame_type) override;
  base::threading::Future<signal::PbInfo> InterceptReceivePacket(
      const std::string& packet,
      const signal::PbInfo& info,
      signal::PacketFrameType frame_type) override;
  base::threading::Future<std::string> InterceptReceive(
      const std::string& data,
      signal::PacketFrameType frame_type) override;

  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;

  // Drops the waiting tasks and the client in flight; later operations give
  // futures that never complete. On the IO looper.
  void Shutdown();

 private:
  struct Task {
    std::string id;
    std::string data;
    signal::PacketFrameType frame_type = signal::kPacketFramePb;
    bool send = false;
    int64_t start_time_ms = 0;
    std::shared_ptr<base::threading::Promise<std::string>> bytes_promise;
    std::shared_ptr<base::threading::Promise<signal::PbInfo>> packet_promise;
  };

  // Queues `task` on the IO looper and starts it when nothing runs.
  void Append(Task task);
  void TryExecuteNextTask();
  void HandleAnswer(base::net::HttpResponse* response);
  // Cuts the answer's bytes into packets: the first answers the front task,
  // the rest are dropped. Always finishes the front task.
  void ParseAnswerPackets(const std::string& bytes);
  void FinishFrontTask();

  // Only the first packet of an answer is kept; see ParseAnswerPackets.
  void OnPacket(int32_t status,
                uint32_t cmd_type,
                const std::string& cmd,
                const std::string& msg_id,
                bool need_ack,
                const std::string& body,
                const std::string& frame) override;

  const std::string app_uid_;
  const std::string device_id_;
  const std::string app_id_;
  const std::string app_version_;
  std::string backend_base_;
  bool backend_secure_ = true;
  std::unique_ptr<base::net::HttpClient> client_;
  std::deque<Task> tasks_;
  std::unique_ptr<signal::PacketProcessor> packet_processor_;
  // The packets cut from the answer being parsed.
  std::optional<signal::PbInfo> parsed_;
  int32_t extra_packets_ = 0;
  bool shut_down_ = false;
};

// A new channel mocker for the long connection of `app_uid`; none when the
// mock layer is off.
std::unique_ptr<signal::ChannelDataInterceptor> CreateChannelMocker(
    const std::string& app_uid,
    const std::string& app_id);

}  // namespace kevda::mock
