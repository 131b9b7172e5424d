// The log upload business service (business service 21): uploads the logs of
// a span for the user's feedback, records the upload with the log web
// service and tells its listeners how it goes. Every operation, and every
// listener call, runs on the main looper.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct UploadLogParams {
  uint64_t begin_time = 0;
  uint64_t end_time = 0;
  std::string description;
  int32_t task_id = 0;
  double progress = 0;
  std::string note;
  // 2 gathering and zipping, 3 uploading and recording, then 1 or 0.
  int32_t status = 0;
  std::string kelvo_key;
  std::string uniid;
  std::string extra;
  int32_t from = -1;
};

class UploadLogBizListener {
 public:
  // `status` 1 success, 0 failure.
  virtual void OnUploadLogComplete(const char* log_code,
                                   int status,
                                   int from) = 0;
  virtual void OnUploadLogProgress(const char* log_code,
                                   bool ziping,
                                   bool uploading,
                                   int64_t current_size,
                                   int64_t total_size) = 0;

 protected:
  ~UploadLogBizListener() = default;
};

class UploadLogBizService : public BizService {
 public:
  ~UploadLogBizService() override = default;

  virtual void ActiveUploadLog(const UploadLogParams& params,
                               const std::string& log_code) = 0;
  // true when `log_code` is that of the last ActiveUploadLog.
  virtual bool CancelUploadWithLogCode(const std::string& log_code) = 0;
  // Registers the files a log upload gathers, once per process.
  virtual bool InitLogCollectFiles() = 0;
  virtual void AddListener(UploadLogBizListener* listener) = 0;
  virtual void RemoveListener(UploadLogBizListener* listener) = 0;
};

}  // namespace kevda
