// How the log controller reports a collect task to its caller.
#pragma once

#include <cstdint>
#include <string>

namespace kevda {

enum ProductType : int32_t {
  kProductTypeDefault = 0,
};

struct LogUploadResult {
  std::string app_uid;
  std::string object_key;
  int32_t result = 0;
  uint64_t end_time = 0;
  uint64_t begin_time = 0;
  int32_t product_type = 0;
};

class ILogUploadDelegate {
 public:
  virtual ~ILogUploadDelegate() = default;
  // `type`: 1 zip phase, 2 upload phase, 0 anything else.
  virtual void OnLogUploadProgress(int task_id,
                                   int type,
                                   int64_t total,
                                   int64_t done) {
    (void)task_id;
    (void)type;
    (void)total;
    (void)done;
  }
  virtual void OnLogUploadComplete(int task_id,
                                   const LogUploadResult& result) = 0;
};

}  // namespace kevda
