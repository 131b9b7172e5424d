#include "pallox/core/pallox_center.h"

#include "pallox/core/mediator/pallox_mediator_center.h"

std::shared_ptr<PalloxCenter> PalloxCenter::GetInstance() {
  static const std::shared_ptr<PalloxCenter> instance =
      std::make_shared<PalloxCenter>();
  return instance;
}

std::shared_ptr<PalloxParam> PalloxCenter::param() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return param_;
}

void PalloxCenter::initWithParam(std::shared_ptr<PalloxParam> param) {
  if (param) {
    // Built before it is published: no component sees a record without its
    // mediators.
    param->mediatorCenter = std::make_shared<PalloxMediatorCenter>(
        param->protocols, param->downloadDir, param->storageDir,
        param->enableMultiProcess);
  }
  std::shared_ptr<PalloxParam> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(param_);
    param_ = std::move(param);
  }
  // The old record (its queues join their workers) goes outside the lock.
}
