// The download steps: the one that runs a package's download, check and
// unpack as a child chain, and the one that brings the package file to its
// place.
#pragma once

#include <memory>

#include "pallox/core/processor/core/pallox_processor_chain.h"
#include "pallox/core/processor/core/pallox_processor_protocol.h"

inline constexpr int32_t kPalloxErrorDownloadHttp = 2001;
inline constexpr char kPalloxDownloadHttpError[] =
    "全量文件下载HTTP错误, 错误码:";

class PalloxTryResDownloadProcessor
    : public PalloxBaseProcessor,
      public std::enable_shared_from_this<PalloxTryResDownloadProcessor> {
 public:
  // Passes the child chain's outcome on unchanged.
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;

 private:
  std::shared_ptr<PalloxProcessorChain> childChain_;
};

// Reuses a package already in place with the right digest; otherwise
// downloads it (https only) under its lock, in the batch's turn when the
// load carries a batch. Success is exactly status 200 without an error.
class PalloxResDownloadProcessor
    : public PalloxBaseProcessor,
      public std::enable_shared_from_this<PalloxResDownloadProcessor> {
 public:
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;
  int32_t queueType() override { return kPalloxQueueUtility; }

  void downloadWithParam(std::shared_ptr<PalloxProcessorParam> param,
                         PalloxProcessorCompletion completion);
};
