// The mocker of one event stream. The stream runs one of four ways: through
// unchanged when the backend fails the request message; with every piece
// of the real stream going through the backend before the delegate sees it
// (events gathered and sent every 2000 ms); cut short after its headers by
// a stream of the backend's own (tamper); or answered by the backend alone
// (simulate), without a real request.
//
// Threads: the real client is made on the IO looper and calls the mocker
// there, as do the backend answers, the flush ticks and the completion
// steps, so the records below are only touched on the IO looper.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/sse/sse_client.h"
#include "kevda/mock/http_mocker_interceptor.h"
#include "kevda/services/sse/sse_mocker.h"

namespace kevda::mock {

// One piece of a stream on its way to the request's delegate.
struct SSEResInfo {
  base::net::SSEClient* client = nullptr;
  int64_t error_code = 0;
  std::string event;
  std::vector<uint8_t> data;
  std::unique_ptr<base::net::SSEResponse> response;
  std::vector<base::net::SSEHeader> headers;
};

// The status of a simulated stream.
class MockSSEResponse final : public base::net::SSEResponse {
 public:
  int32_t GetStatusCode() const override { return 200; }
  int32_t GetConnectErrorCode() const override { return 0; }
  int32_t GetDetailErrorCode() const override { return 0; }
  base::net::Connection::Statistics GetStatistics() const override;
  bool IsUseHttp3() const override { return false; }
};

// An event's data as the backend gets it: the JSON it holds, else a JSON
// string of its text.
base::json::JsonValue EventDataToJson(const std::vector<uint8_t>& data);
// An event's data as the backend returns it: a string's text, any other
// value's styled JSON text.
std::vector<uint8_t> DataBytesFromJson(const base::json::JsonValue& value);

class SSEInterceptor : public HttpMockerInterceptor {};

class SSEMocker : public SSEInterceptor,
                  public base::net::SSEClientDelegate,
                  public ISSEMocker {
 public:
  static constexpr uint64_t kFlushIntervalMs = 2000;
  static constexpr uint64_t kCompleteDelayMs = 1500;

  SSEMocker();
  ~SSEMocker() override;

  // ISSEMocker:
  void AttachRequest(
      std::weak_ptr<base::net::SSEClientDelegate> delegate) override;
  void SetMockerBody(const sse::SSERequest& request) override;
  void InterceptRequest() override;
  void Cancel() override;

  void InterceptRequest(const MockerRequestData& data,
                        Callback callback) override;

  // base::net::SSEClientDelegate, for the real stream (the HTTP client's
  // callbacks of the same names stay those of the interceptor):
  using base::net::SSEClientDelegate::OnComplete;
  using base::net::SSEClientDelegate::OnResponseHeaders;
  using SSEInterceptor::OnResponseHeaders;
  void OnResponseHeaders(
      base::net::SSEClient* client,
      const std::vector<base::net::SSEHeader>& headers,
      std::unique_ptr<base::net::SSEResponse> response) override;
  void OnEvent(base::net::SSEClient* client,
               int64_t error_code,
               const std::string& event,
               std::vector<uint8_t> data) override;
  void OnComplete(base::net::SSEClient* client,
                  std::unique_ptr<base::net::SSEResponse> response) override;

 protected:
  using SSEInterceptor::OnComplete;
  void HandleComplete(base::net::HttpClient* client,
                      base::net::HttpResponse* response) override;
  void InternalSend(const MockerRequestData& data) override;
  void HandleResMockerResponse(base::net::HttpResponse* response) override;

 private:
  using Records = std::vector<std::shared_ptr<SSEResInfo>>;

  void StartRealStream(MockerRequestData data);
  // Whether the piece goes through the backend (then it is recorded).
  bool CommonDealSSESeverResponse(std::shared_ptr<SSEResInfo> record,
                                  const std::string& type);
  void DealSeverCompleteResposne();
  bool FlushPendingEvents();
  void StartFlushTimer();
  void StopFlushTimer();
  void SendCompleteMessage();
  void SendMessage(MockerHeaders headers, std::string body);
  void HandleSSEResMockerResponse(int64_t number,
                                  const std::string& expected,
                                  base::net::HttpResponse* response);
  void HandleSSEEventResMockerResponse(base::net::HttpResponse* response);
  bool HandleTamperMockerResponse(base::net::HttpResponse* response);
  static bool ParseFromResMockResponse(base::net::HttpResponse* response,
                                       base::json::JsonValue& json);
  Records MockResponseToSSEResInfos(const std::string& type,
                                    const std::shared_ptr<SSEResInfo>& pending,
                                    const base::json::JsonValue& json);
  Records MockJsonEventsToSSEResInfos(const base::json::JsonValue& events);
  void ResMockResponseToDelegate(const std::string& type, Records records);
  std::shared_ptr<SSEResInfo> TakePending(int64_t number);
  // The mocker outlives the current call and lets go on the next IO turn.
  void HoldUntilNextTurn();
  void EndOfMockedStream();

  std::weak_ptr<base::net::SSEClientDelegate> delegate_;
  // Made on the IO looper; taken out under the lock by Cancel.
  std::mutex real_mutex_;
  std::unique_ptr<base::net::SSEClient> real_client_;
  base::net::SSEClient* real_raw_ = nullptr;
  int64_t read_timeout_ms_ = 30000;

  // IO looper only.
  std::unordered_map<int64_t, std::shared_ptr<SSEResInfo>> pending_;
  int64_t headers_number_ = 0;
  int64_t complete_number_ = 0;
  // This stream's own numbering of its pieces.
  int64_t sequence_ = 0;
  std::vector<base::json::JsonValue> pending_events_;
  bool flush_running_ = false;
  uint64_t flush_generation_ = 0;
  bool tamper_hit_ = false;
  std::string unique_id_;
};

std::shared_ptr<ISSEMocker> MakeSSEMocker();

}  // namespace kevda::mock
