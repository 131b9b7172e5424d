// The implementation of the image compression service; it keeps nothing
// between jobs.
//
// Any thread: it holds no state, runs each job on the file looper and
// answers on the main looper (see CompressFile), so it has no looper check.
#pragma once

#include <memory>

#include "kevda/services/image_compress/image_compress_service.h"

namespace kevda {

class ImageCompressServiceImpl
    : public ImageCompressService,
      public std::enable_shared_from_this<ImageCompressServiceImpl> {
 public:
  void OnInit() override {}
  void OnUnInit() override {}

  bool CompressFile(CompressConfig config,
                    std::function<void(bool)> callback) override;
};

}  // namespace kevda
