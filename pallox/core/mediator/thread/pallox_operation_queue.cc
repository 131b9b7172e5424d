/*
 * Gives the base pool LogTaskError as its error handler. The handler receives only the error text,
 * so the log line does not tell which queue ran the task.
 */
#include "pallox/core/mediator/thread/pallox_operation_queue.h"

#include "pallox/core/pallox_log.h"

namespace {

void LogTaskError(const std::string& what) {
  PALLOX_LOG(pallox::kLogError,
             "pallox/core/mediator/thread/pallox_operation_queue",
             "PalloxOperationQueue::workerThread",
             "PalloxOperationQueue error: " + what);
}

}  // namespace

PalloxOperationQueue::PalloxOperationQueue(std::string name,
                                           int32_t thread_count)
    : TaskThreadPool(std::move(name), thread_count, &LogTaskError) {}
