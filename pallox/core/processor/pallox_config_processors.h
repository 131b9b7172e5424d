// The steps that deal with a resource's configuration item: fetch it, end a
// fetch-only chain with it, and decide whether it is worth downloading.
#pragma once

#include <memory>

#include "pallox/core/processor/core/pallox_processor_protocol.h"

inline constexpr int32_t kPalloxErrorNoData = 1004;
inline constexpr int32_t kPalloxErrorBadData = 1005;
inline constexpr char kPalloxNoDataMessage[] = "接口返回数据为空";
inline constexpr char kPalloxBadDataMessage[] = "接口返回数据校验失败";

class PalloxConfigFetchProcessor
    : public PalloxBaseProcessor,
      public std::enable_shared_from_this<PalloxConfigFetchProcessor> {
 public:
  // Waits for the fetch manager; a fetch that fails without an error object
  // completes with 1004.
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;
  int32_t queueType() override { return kPalloxQueueUtility; }
};

class PalloxReturnFetchedConfigProcessor : public PalloxBaseProcessor {
 public:
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;
};

class PalloxConfigAnalyzeProcessor : public PalloxBaseProcessor {
 public:
  // Goes on (ok) only when the fetched item is newer than the installed one;
  // "no update" ends the chain with ok false and no error.
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;
};
