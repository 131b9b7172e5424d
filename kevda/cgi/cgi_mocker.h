// What the API request execution asks of the developer mock layer: a mocker
// that puts one request through the mock backend instead of the network.
// Mockers exist only while the mock layer is on (kevda/mock/mock_switch.h)
// and never in release builds. The requests own this interface; the mock
// layer, above the services, implements it and installs its maker in the
// runtime's hooks, so that the requests never include the mock layer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kevda::mock {

using MockerHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP message handed to the mock backend or to the real server.
struct MockerRequestData {
  // In order; a name may repeat.
  MockerHeaders headers;
  std::string body;
  // "1": a request; "0": a real server's response.
  std::string send_type;
  bool mock_hit = false;
};

// The final response a mocker hands to the request it serves.
struct MockerResponseData {
  int32_t status_code = -1;
  int32_t error_code = -1;
  MockerHeaders headers;
  std::shared_ptr<std::vector<uint8_t>> body;
  std::string host;
  std::string ip;
  bool flag_1 = false;
  bool flag_2 = false;
};

class ICgiMocker {
 public:
  using Callback = std::function<void(const MockerResponseData& reply)>;

  virtual ~ICgiMocker() = default;
  // Keeps the request and returns it as the mocker will send it, with its
  // own headers added.
  virtual MockerRequestData& PrepareRequest(
      const std::map<std::string, std::string>& headers,
      const std::string& body,
      const std::string& url,
      int32_t method) = 0;
  // Calls `callback` at most once with the reply, on any thread, unless
  // Cancel came first.
  virtual void InterceptRequest(const MockerRequestData& request,
                                Callback callback) = 0;
  // Abandons the pending answer: the callback is not called once this
  // returns.
  virtual void Cancel() = 0;
};

// A mocker for one request; empty while the mock layer is off or no mock
// layer is installed.
std::shared_ptr<ICgiMocker> CreateCgiMocker();

}  // namespace kevda::mock
