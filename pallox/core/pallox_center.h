// The process's one hub center: it holds the initialisation record through
// which every hub component reaches the host's settings and mediators.
#pragma once

#include <memory>
#include <mutex>

#include "pallox/core/pallox_param.h"

class PalloxCenter {
 public:
  static std::shared_ptr<PalloxCenter> GetInstance();

  // The stored record; empty before initialisation.
  std::shared_ptr<PalloxParam> param() const;

  // Keeps `param` for every hub made afterwards and gives it a new mediator
  // center. An empty record leaves the center uninitialised.
  void initWithParam(std::shared_ptr<PalloxParam> param);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PalloxParam> param_;
};
