// The result record of one API request, filled where the request ended (IO
// looper, mock layer or a custom failure) and consumed by the service on the
// main looper.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kevda {

struct CGIResponseMsg {
  std::string request_id;
  int32_t status_code = -1;
  int32_t connect_error_code = -1;
  int32_t detail_error_code = -1;
  std::shared_ptr<std::vector<uint8_t>> body;
  // Host of the request's URL: the key of its host queue.
  std::string host;
  std::string response_host;
  std::string ip;
  bool response_flag_1 = false;  // a redirect was followed
  bool response_flag_2 = false;  // the connection needed retries
  bool uses_http3 = false;
  uint64_t dns_cost_ms = 0;
  uint64_t connect_cost_ms = 0;
  int32_t connection_retries = 0;
  int64_t execute_ms = 0;
  int64_t total_ms = 0;
  std::string response_trace_id;
  uint64_t waiting_queue_length = 0;
  bool mocked = false;
  bool connection_flag = false;  // the connection was reused
  bool response_flag_3 = false;
};

// Message codes the requests send to the service's handler.
enum CGIMessageCode : int {
  kMsgResponse = 0,
  kMsgBadConnectionHint = 1,
  kMsgResponseHeader = 2,
  kMsgReportOnly = 3,
};

struct CGIBadConnectionHintMsg {
  int32_t detail_err = 0;
  int32_t code = 0;
  std::string ip;
  std::string host;
  std::string request_id;
};

struct CGIResponseHeaderMsg {
  std::vector<std::pair<std::string, std::string>> headers;
  int32_t status_code = 0;
  std::string request_id;
};

struct CGIReportOnlyMsg {
  std::string url;
  CGIResponseMsg record;
};

}  // namespace kevda
