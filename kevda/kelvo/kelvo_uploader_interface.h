// The one interface of the object-storage uploaders, the request record they
// execute and the completion record they end with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kevda::kelvo {

class KelvoUploader {
 public:
  struct Request {
    std::string file_path;
    std::string content_type;
    bool use_standard_storage_class = true;
    std::string cgi_url;
    std::string cgi_body;
    std::map<std::string, std::string> cgi_header;
    std::string reserved_text;
    std::map<std::string, std::string> extra_params;
    bool reserved_flag = true;
    // Files smaller than the larger of this and 1 MiB go in one request.
    uint64_t single_file_limit_size = 0;
    uint64_t part_file_size = 0;
    int32_t parallel_count = 1;
    int64_t traffic_limit = 0;
    uint64_t start_time_ms = 0;
    bool broken_point_enable = false;
  };

  enum Result : int32_t {
    kSuccess = 0,
    kAborted = 1,
    kReadFileFailed = 2,
    kHttpFailed = 3,
    kInvalidAnswer = 4,
    kAuthMissing = 5,
    kAuthRequestFailed = 6,
    kAuthIncomplete = 7,
    kAccessDenied = 8,
  };

  struct Response {
    int32_t result = kSuccess;
    std::string remote_url;
    std::string resource_url;
    std::string message;
    int32_t code = 0;
  };

  // `response` is valid during the call only.
  using CompleteCallback =
      std::function<void(KelvoUploader* uploader, const Response* response)>;
  using ProgressCallback =
      std::function<void(KelvoUploader* uploader, int64_t total, int64_t done)>;

  virtual ~KelvoUploader() = default;
  // Takes the request and starts; false when the uploader cannot take it.
  virtual bool Execute(std::unique_ptr<Request> request) = 0;
  // Ends the upload; no callback follows.
  virtual void Cancel() = 0;
};

}  // namespace kevda::kelvo
