/*
 * Runs the processors of a load in order, passing the param record that one step completes with to
 * the next. startWithParam stores the callbacks and calls nextWithParam, which picks a step, runs
 * it inline or posts it to a queue, and is called again from that step's completion. The load ends
 * in endWithParam: after the last step, when a step completes with success false, or when no
 * queues can be found.
 */
#include "pallox/core/processor/core/pallox_processor_chain.h"

#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/thread/pallox_thread_mediator.h"
#include "pallox/core/pallox_log.h"

namespace {
constexpr char kSource[] = "pallox/core/processor/core/pallox_processor_chain";
}  // namespace

PalloxProcessorChain::PalloxProcessorChain(
    std::vector<std::shared_ptr<PalloxProcessorProtocol>> processors)
    : processors_(std::move(processors)) {}

void PalloxProcessorChain::startWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues,
    PalloxProgressBlock progress,
    PalloxProcessorCompletion completion) {
  // The callbacks must be in place before the first step: in inline mode the whole load may end
  // before this call returns.
  progress_ = std::move(progress);
  completion_ = std::move(completion);
  runOnQueues_ = run_on_queues;
  current_ = 0;
  nextWithParam(std::move(param), run_on_queues);
}

void PalloxProcessorChain::nextWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues) {
  if (current_ >= processors_.size()) {
    endWithParam(std::move(param), nullptr);
    return;
  }
  // The index moves on before the step runs, because an inline step can complete at once and
  // re-enter this method, which must then find the following step.
  auto processor = processors_[current_++];
  if (!processor) {
    endWithParam(std::move(param), nullptr);
    return;
  }
  const int32_t queue = processor->queueType();
  // The steps get only a weak reference. The chain owns its processors and a processor may store
  // the progress callback, so a strong reference would form a cycle and keep the chain alive. If
  // the owner drops the chain, a step's late completion finds nothing and the load stops without
  // calling the completion.
  std::weak_ptr<PalloxProcessorChain> weak = shared_from_this();
  auto task = [processor, param, run_on_queues, weak] {
    auto step_progress = [weak](float value) {
      if (auto chain = weak.lock(); chain && chain->progress_) {
        chain->progress_(value);
      }
    };
    auto step_completion = [weak](bool success, PalloxErrorPtr error,
                                  std::shared_ptr<PalloxProcessorParam> next) {
      if (error && !error->message.empty()) {
        PALLOX_LOG(pallox::kLogError, kSource,
                   "PalloxProcessorChain::nextWithParam",
                   "ProcessChain Error: " + error->message);
      }
      auto chain = weak.lock();
      if (!chain) {
        return;
      }
      // False does not have to mean failure: the error goes on as it is, and endWithParam judges
      // by it alone. A step that completes with false and a null error skips the remaining steps,
      // yet the load ends as a success.
      if (success) {
        chain->nextWithParam(std::move(next), chain->runOnQueues_);
        return;
      }
      PALLOX_LOG(pallox::kLogInfo, kSource,
                 "PalloxProcessorChain::nextWithParam",
                 "PalloxProcessorChain endWithParam");
      chain->endWithParam(std::move(next), std::move(error));
    };
    processor->processWithParam(param, run_on_queues, step_progress,
                                step_completion);
  };
  // Inline mode needs no hub, so it comes before the lookup of the queues.
  if (run_on_queues == 0) {
    task();
    return;
  }
  auto hub = param ? param->hubParam : nullptr;
  auto threads = hub && hub->mediatorCenter
                     ? hub->mediatorCenter->threadMediator
                     : nullptr;
  if (!threads) {
    // The hub was torn down under a running load: end it rather than leave
    // its callers waiting.
    endWithParam(std::move(param), MakePalloxError(-1, "hub is gone"));
    return;
  }
  switch (queue) {
    case kPalloxQueueUtility:
      threads->runInUtilityQueue(task);
      break;
    case kPalloxQueueIO:
      threads->runInIOQueue(task);
      break;
    // Takes kPalloxQueueSimple and any number that is not listed above.
    default:
      threads->runInSimpleQueue(task);
      break;
  }
}

void PalloxProcessorChain::endWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    PalloxErrorPtr error) {
  if (progress_) {
    progress_(1.0f);
  }
  if (completion_) {
    // Worked out before the call, since the error is moved from in the same argument list.
    const bool success = error == nullptr;
    completion_(success, std::move(error), std::move(param));
  }
}
