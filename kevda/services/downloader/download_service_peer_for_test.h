// Tests only: the download service's queues, and shorter retry delays.
// Main looper, as the service itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kevda/services/downloader/download_service_impl.h"

namespace kevda {

class DownloadServiceTestPeer {
 public:
  static void SetRetryStep(DownloadServiceImpl& service, int64_t step_ms) {
    service.retry_step_ms_ = step_ms;
  }
  static size_t running(const DownloadServiceImpl& service) {
    return service.running_queue_.size();
  }
  static size_t waiting(const DownloadServiceImpl& service) {
    return service.waiting_queue_.size();
  }
  static size_t retrying(const DownloadServiceImpl& service) {
    return service.retry_map_.size();
  }
};

}  // namespace kevda
