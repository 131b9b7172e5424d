// The one socket connection to the developer mock socket server. It
// announces the client (its name, operating system and device id) once per
// connection and reconnects after a drop while enabled.
//
// Frames, both ways: a little-endian 32-bit message type, a little-endian
// 32-bit body length, then the body. Every operation and notification runs
// on the IO looper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net/connection.h"

namespace kevda::mock {

constexpr uint32_t kClientInfoMessageType = 200;
constexpr uint32_t kIgnoredMessageType = 1;
// A frame larger than this ends the connection.
constexpr size_t kMaxMockFrameSize = 1u << 20;

struct MockFrame {
  uint32_t type = 0;
  std::string body;
};

// Cuts every complete frame from the front of `buffer` into `frames` and
// leaves the rest. False when the next frame is larger than
// kMaxMockFrameSize; the frames cut before it are still in `frames`.
bool CutMockFrames(std::vector<uint8_t>& buffer,
                   std::vector<MockFrame>& frames);

// One frame: the 8-byte header, then `length` bytes of `data`.
std::vector<uint8_t> MakeMockFrame(uint32_t type,
                                   const char* data,
                                   size_t length);

class MockServerDelegate {
 public:
  virtual ~MockServerDelegate() = default;
  // Main looper.
  virtual void OnReceiveMessage(uint32_t type, const std::string& body) = 0;
};

class MockServer : public base::net::ConnectionDelegate,
                   public std::enable_shared_from_this<MockServer> {
 public:
  static constexpr uint64_t kDefaultReconnectIntervalMs = 5000;

  explicit MockServer(
      uint64_t reconnect_interval_ms = kDefaultReconnectIntervalMs);
  ~MockServer() override;

  // Any thread, before the first connection.
  void SetDelegate(std::weak_ptr<MockServerDelegate> delegate);

  // IO looper from here on.
  void SetClientInfo(const std::string& name,
                     const std::string& host,
                     int32_t port,
                     bool secure);
  void SetEnable(bool enabled);
  void Connect();
  void Disconnect();
  bool Send(uint32_t type, const char* data, size_t length);
  void SendClientInfo();

  void OnConnected(
      const std::shared_ptr<base::net::Connection>& connection) override;
  void OnDataReceived(const std::shared_ptr<base::net::Connection>& connection,
                      const char* data,
                      size_t length) override;
  void OnDisconnected(const std::shared_ptr<base::net::Connection>& connection,
                      base::net::ConnectionErrCode code,
                      int32_t detail) override;
  void OnDnsResolved(uint64_t cost_ms, const std::string& ip) override;

 private:
  void OnReceive(uint32_t type, std::string body);

  const uint64_t reconnect_interval_ms_;
  bool enabled_ = false;
  std::weak_ptr<MockServerDelegate> delegate_;
  std::string name_;
  std::string host_;
  int32_t port_ = 0;
  bool secure_ = true;
  std::shared_ptr<base::net::Connection> connection_;
  std::vector<uint8_t> buffer_;
};

}  // namespace kevda::mock
