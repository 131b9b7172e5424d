// What the API request execution asks of the developer mock layer: a mocker
// that answers one request instead of the network. Mockers exist only while
// the mock layer is on (mock_switch.h) and never in release builds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kevda::mock {

// One canned or mock-backend reply.
struct MockerResponseData {
  int32_t status_code = 0;
  int32_t error_code = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<std::vector<uint8_t>> body;
  std::string host;
  std::string ip;
  bool flag_1 = false;
  bool flag_2 = false;
};

// The request as the mocker will answer it, with its own headers added.
struct MockRequest {
  std::string url;
  int32_t method = 1;
  std::map<std::string, std::string> headers;
  std::string body;
};

class ICgiMocker {
 public:
  using Callback = std::function<void(const MockerResponseData& reply)>;

  virtual ~ICgiMocker() = default;
  virtual MockRequest PrepareRequest(
      const std::map<std::string, std::string>& headers,
      const std::string& body,
      const std::string& url,
      int32_t method) = 0;
  // Calls `callback` once with the reply, on any thread, unless Cancel came
  // first.
  virtual void InterceptRequest(const MockRequest& request,
                                Callback callback) = 0;
  // Abandons the pending answer: the callback is not called once this
  // returns.
  virtual void Cancel() = 0;
};

// A mocker for one request; empty while the mock layer is off or no mock
// layer is installed.
std::shared_ptr<ICgiMocker> CreateCgiMocker();

}  // namespace kevda::mock
