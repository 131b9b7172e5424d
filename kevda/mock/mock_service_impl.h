// The developer mock service (core service 12): holds the one connection to
// the mock socket server while the mock layer is on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/mock/mock_server.h"

namespace kevda::mock {

class MockService : public CoreService,
                    public std::enable_shared_from_this<MockService> {
 public:
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class MockServiceImpl : public MockService, public MockServerDelegate {
 public:
  explicit MockServiceImpl(
      uint64_t reconnect_interval_ms = MockServer::kDefaultReconnectIntervalMs);

  void OnInit() override;
  void OnUnInit() override;
  // Main looper (or the start-up's thread). The server's own work is posted
  // to the IO looper, which holds the server weakly.
  void Start() override;
  // The server goes on the IO looper, disconnected first.
  void Stop() override;
  void OnReceiveMessage(uint32_t type, const std::string& body) override;

 private:
  const uint64_t reconnect_interval_ms_;
  bool started_ = false;
  bool enabled_ = true;
  std::shared_ptr<MockServer> server_;
};

// Core service 12 while the mock layer is on; null otherwise or without a
// runtime.
MockService* QueryMockService();

}  // namespace kevda::mock
