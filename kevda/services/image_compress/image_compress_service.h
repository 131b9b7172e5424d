// The image compression service (business service 9): re-encodes a picture
// into a smaller file before it is uploaded. Every job is described whole by
// its CompressConfig, runs on the file looper and is answered once on the
// main looper.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class ImageCompressService : public BizService {
 public:
  struct CompressConfig {
    std::string src_path;
    // Deleted first; holds the result when the job succeeds.
    std::string dst_path;
    // 1 PNG; every other value JPEG.
    int32_t format = 0;
    int32_t quality = 0;
    // Sources shorter than this are copied unchanged.
    uint64_t threshold_bytes = 0;
  };

  ~ImageCompressService() override = default;

  // Queues the job and returns true; `callback` runs later on the main looper
  // with true when `dst_path` holds the result.
  virtual bool CompressFile(CompressConfig config,
                            std::function<void(bool)> callback) = 0;
};

void RegisterImageCompressServices();

}  // namespace kevda
