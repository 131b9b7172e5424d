// Tests only: what the hub's downloader still holds.
#pragma once

#include <cstddef>
#include <mutex>

#include "kevda/services/dynamic_resource/quarne_download_impl.h"

namespace kevda::dynamic_resource {

class QuarneDownloadTestPeer {
 public:
  // The transfers not yet finished, whose tasks the downloader keeps.
  static size_t TaskCount(QuarneDownloadImpl& download) {
    std::lock_guard<std::mutex> lock(download.download_task_list_mutex_);
    return download.download_task_list_.size();
  }
};

}  // namespace kevda::dynamic_resource
