// The steps of one load, run one after the other, each on the hub queue it
// asks for (or all on the calling thread), ending once.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "pallox/core/processor/core/pallox_processor_protocol.h"

class PalloxProcessorChain
    : public std::enable_shared_from_this<PalloxProcessorChain> {
 public:
  explicit PalloxProcessorChain(
      std::vector<std::shared_ptr<PalloxProcessorProtocol>> processors);

  // The chain must be owned by a shared pointer (std::bad_weak_ptr else).
  void startWithParam(std::shared_ptr<PalloxProcessorParam> param,
                      int32_t run_on_queues,
                      PalloxProgressBlock progress,
                      PalloxProcessorCompletion completion);
  void nextWithParam(std::shared_ptr<PalloxProcessorParam> param,
                     int32_t run_on_queues);
  // Progress 1.0, then the completion: success exactly without an error.
  void endWithParam(std::shared_ptr<PalloxProcessorParam> param,
                    PalloxErrorPtr error);

 private:
  std::vector<std::shared_ptr<PalloxProcessorProtocol>> processors_;
  size_t current_ = 0;
  int32_t runOnQueues_ = 0;
  PalloxProgressBlock progress_;
  PalloxProcessorCompletion completion_;
};
