// The last step of an update: the downloaded package becomes the installed
// item of its resource (or of its task).
#pragma once

#include <memory>

#include "pallox/core/processor/core/pallox_processor_protocol.h"

class PalloxResUpdateProcessor : public PalloxBaseProcessor {
 public:
  // Writes the package's places and time into the item and stores it;
  // always goes on.
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;
  int32_t queueType() override { return kPalloxQueueIO; }
};
