/*
 * Holds what the steps of a load share: storing the chain's arguments and turning step numbers
 * into a progress value. A step first calls processWithParam, which stores the progress callback,
 * and then reportProgress, which sends the value from progressForStep to that callback. Before the
 * callback is stored, or when it is empty, reports are dropped.
 */
#include <cmath>

#include "pallox/core/processor/core/pallox_processor_protocol.h"

// The completion is not stored, so a derived step has to keep its own copy and call it itself.
void PalloxBaseProcessor::processWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues,
    PalloxProgressBlock progress,
    PalloxProcessorCompletion) {
  param_ = std::move(param);
  runOnQueues_ = run_on_queues;
  progressCallback_ = std::move(progress);
}

float PalloxBaseProcessor::progressForStep(int32_t step,
                                           int64_t done,
                                           int64_t total) {
  // A total or done count of zero or less gives 0, which also avoids a division by zero when the
  // size is not known.
  const float fraction = done > 0 && total > 0 ? static_cast<float>(done) /
                                                     static_cast<float>(total)
                                               : 0.0f;
  float raw = 0.0f;
  switch (step) {
    case 0:
      raw = 0.0f;
      break;
    case 1:
      raw = 0.1f;
      break;
    case 2:
      raw = 0.2f;
      break;
    case 3:
      raw = static_cast<float>(0.2 + 0.2 * static_cast<double>(fraction));
      break;
    case 4:
      raw = 0.4f;
      break;
    case 5:
      raw = 0.5f;
      break;
    case 6:
      // Steps 3 and 6 spread over a range by fraction. Step 6 with 50 of 100 gives 0.5 + 0.3 * 0.5
      // = 0.65, and with an unknown total it stays at 0.5.
      raw = static_cast<float>(0.5 + 0.3 * static_cast<double>(fraction));
      break;
    case 7:
      raw = 0.8f;
      break;
    case 10:
      raw = 0.9f;
      break;
    case 11:
      raw = 0.95f;
      break;
    default:
      raw = 0.0f;
      break;
  }
  // Being a float keeps the product in float: 0.65f lies slightly under 0.65, but times 100 it
  // rounds to 65 before the floor. A double product would floor to 64. Other values are cut down,
  // such as 0.5428 to 0.54.
  const float hundred = 100.0f;
  return std::floor(raw * hundred) / hundred;
}

// The error has no influence on the value. Without counts, steps 3 and 6 report the start of their
// range, 0.2 and 0.5.
void PalloxBaseProcessor::reportProgress(int32_t step, PalloxErrorPtr) {
  if (progressCallback_) {
    progressCallback_(progressForStep(step, 0, 0));
  }
}

void PalloxBaseProcessor::reportProgress(int32_t step,
                                         int64_t done,
                                         int64_t total) {
  if (progressCallback_) {
    progressCallback_(progressForStep(step, done, total));
  }
}
