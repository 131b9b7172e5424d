/*
 * Sends each task either to the injected pool or to the hub's own queue of the same kind. The
 * choice rests on threadPool_ alone, which stays as constructed until the destructor, so one
 * mediator never splits its tasks between the two.
 */
#include "pallox/core/mediator/thread/pallox_thread_mediator.h"

#include "pallox/core/mediator/thread/pallox_operation_queue.h"

namespace {

constexpr int32_t kWorkersPerQueue = 4;

}  // namespace

PalloxThreadMediator::PalloxThreadMediator(
    std::shared_ptr<MORVThreadPoolProtocol> thread_pool)
    : threadPool_(std::move(thread_pool)),
      simpleQueue_(std::make_shared<PalloxOperationQueue>(
          "com.halvenor.pallox.threadservice-simple queue",
          kWorkersPerQueue)),
      utilityQueue_(std::make_shared<PalloxOperationQueue>(
          "com.halvenor.pallox.threadservice-utility queue",
          kWorkersPerQueue)),
      ioQueue_(std::make_shared<PalloxOperationQueue>(
          "com.halvenor.pallox.threadservice-io queue",
          kWorkersPerQueue)) {}

// Follows the reverse of the declaration order, as the implicit destruction of the members would.
// Each reset drops only this object's reference, so an injected pool that is also held elsewhere
// lives on.
PalloxThreadMediator::~PalloxThreadMediator() {
  ioQueue_.reset();
  utilityQueue_.reset();
  simpleQueue_.reset();
  threadPool_.reset();
}

void PalloxThreadMediator::runInSimpleQueue(PalloxTask task) {
  if (threadPool_) {
    threadPool_->runInSimpleQueue(std::move(task));
  } else {
    simpleQueue_->addOperation(std::move(task));
  }
}

void PalloxThreadMediator::runInUtilityQueue(PalloxTask task) {
  if (threadPool_) {
    threadPool_->runInUtilityQueue(std::move(task));
  } else {
    utilityQueue_->addOperation(std::move(task));
  }
}

void PalloxThreadMediator::runInIOQueue(PalloxTask task) {
  if (threadPool_) {
    threadPool_->runInIOQueue(std::move(task));
  } else {
    ioQueue_->addOperation(std::move(task));
  }
}
