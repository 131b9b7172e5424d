// One step of a load, and the base every step derives from: it keeps what
// the chain handed it and turns step numbers into the load's progress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pallox/core/pallox_error.h"
#include "pallox/core/processor/core/pallox_processor_param.h"

using PalloxProgressBlock = std::function<void(float)>;
using PalloxProcessorCompletion =
    std::function<void(bool success,
                       std::shared_ptr<PalloxError> error,
                       std::shared_ptr<PalloxProcessorParam> param)>;

// The hub queues a step may ask for.
inline constexpr int32_t kPalloxQueueSimple = 0;
inline constexpr int32_t kPalloxQueueUtility = 1;
inline constexpr int32_t kPalloxQueueIO = 2;

class PalloxProcessorProtocol {
 public:
  virtual void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                                int32_t run_on_queues,
                                PalloxProgressBlock progress,
                                PalloxProcessorCompletion completion) = 0;
  virtual int32_t queueType() = 0;
  virtual ~PalloxProcessorProtocol() = default;
  virtual void reportProgress(int32_t step, PalloxErrorPtr error) = 0;
  virtual void reportProgress(int32_t step, int64_t done, int64_t total) = 0;
};

class PalloxBaseProcessor : public PalloxProcessorProtocol {
 public:
  // Keeps the three values; never calls the completion.
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;
  int32_t queueType() override { return kPalloxQueueSimple; }
  void reportProgress(int32_t step, PalloxErrorPtr error) override;
  void reportProgress(int32_t step, int64_t done, int64_t total) override;

  // The value a step reports, in steps of 0.01.
  static float progressForStep(int32_t step, int64_t done, int64_t total);

 protected:
  std::shared_ptr<PalloxProcessorParam> param_;
  int32_t runOnQueues_ = 0;
  PalloxProgressBlock progressCallback_;
};
