// Where hub work runs: the injected pool, or the hub's own three queues of
// four workers (made in either case).
#pragma once

#include <memory>

#include "pallox/core/pallox_protocols.h"

class PalloxOperationQueue;

class PalloxThreadMediator : public MORVThreadPoolProtocol {
 public:
  explicit PalloxThreadMediator(
      std::shared_ptr<MORVThreadPoolProtocol> thread_pool);
  ~PalloxThreadMediator() override;

  void runInSimpleQueue(PalloxTask task) override;
  void runInUtilityQueue(PalloxTask task) override;
  void runInIOQueue(PalloxTask task) override;

 private:
  std::shared_ptr<MORVThreadPoolProtocol> threadPool_;
  std::shared_ptr<PalloxOperationQueue> simpleQueue_;
  std::shared_ptr<PalloxOperationQueue> utilityQueue_;
  std::shared_ptr<PalloxOperationQueue> ioQueue_;
};
