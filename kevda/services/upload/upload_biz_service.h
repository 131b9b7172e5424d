// The file upload service (business service 49): uploads a user's file to
// object storage for the application layer, re-encoding pictures first when
// asked, and reports each upload's start, progress and end to the caller's
// delegate under the caller's own file path and extra parameters. The
// service itself is registered by its own subsystem; until it is,
// QueryUploadBizService answers null and callers answer their failure.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct UploadRequestParams {
  // Sent as "scene" of the credential request (1 for pictures).
  int32_t file_type = 0;
  // Sent as "fileName"; its extension chooses the content type.
  std::string file_name;
  // The file to upload, and the key under which the caller is answered.
  std::string file_path;
  std::string agent_id;
  // The credential request's address; empty for the default one.
  std::string cgi_url;
  bool delete_when_completed = false;
  bool compress_image = false;
  uint64_t single_file_limit_size = 4194304;
  uint64_t part_file_upload_size = 1048576;
  // Pictures smaller than this are not re-encoded.
  uint64_t threshold_bytes = 3145728;
  std::map<std::string, std::string> cgi_body;
  std::map<std::string, std::string> cgi_header;
  // The caller's own data: handed back in every report, and what tells two
  // uploads of one path apart in CancelUpload.
  std::map<std::string, std::string> extra_params;
};

// Why an upload failed, as the uploader saw it: its error code (the HTTP
// status of the answer that refused it, or -1 for a local failure) and the
// server's message that came with it; both empty on success.
struct UploadFailure {
  int32_t code = 0;
  std::string message;
};

// Implemented by the caller; held as a plain pointer until its upload ends.
class IUploadBizServiceDelegate {
 public:
  using ExtraParams = std::map<std::string, std::string>;

  virtual void OnUploadStart(const std::string& file_path,
                             const ExtraParams& extra_params) {
    (void)file_path;
    (void)extra_params;
  }
  virtual void OnUploadProgress(const std::string& file_path,
                                int64_t total,
                                int64_t uploaded,
                                const ExtraParams& extra_params) {
    (void)file_path;
    (void)total;
    (void)uploaded;
    (void)extra_params;
  }
  // `result` is 0 on success; `full_uri` is the uploaded object's address;
  // `failure` says why when `result` is not 0.
  virtual void OnUploadFinish(const std::string& file_path,
                              int32_t result,
                              const std::string& full_uri,
                              const ExtraParams& extra_params,
                              const UploadFailure& failure) = 0;
  virtual void OnUploadCanceled(const std::string& file_path,
                                const ExtraParams& extra_params) {
    (void)file_path;
    (void)extra_params;
  }
  virtual ~IUploadBizServiceDelegate() = default;
};

class UploadBizService : public BizService {
 public:
  UploadBizService() = default;
  UploadBizService(const UploadBizService&) = default;
  UploadBizService& operator=(const UploadBizService&) = default;
  ~UploadBizService() override = default;

  // Starts the upload; false when it could not be started.
  virtual bool Upload(const UploadRequestParams& params,
                      IUploadBizServiceDelegate* delegate) = 0;
  // Cancels the running upload of `file_path` whose extra parameters equal
  // `extra_params`, reporting OnUploadCanceled to its delegate; false when
  // there is none.
  virtual bool CancelUpload(
      const std::string& file_path,
      const std::map<std::string, std::string>& extra_params) = 0;
};

}  // namespace kevda
