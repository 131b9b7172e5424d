// Holders that a hub keeps beside its resource loader. They give the hub's
// parts a place to live for the hub's lifetime and offer no operation.
#pragma once

#include <memory>

#include "pallox/core/pallox_param.h"

// Forward declarations are enough for shared pointer members; only code that creates or uses these
// objects needs the full types.
class PalloxConfigFetchManager;
class PalloxLocalResManager;
class PalloxLocalResValidator;
class PalloxResLoader;

// Shares ownership of the loader, so the loader lives at least as long as this holder.
class PalloxResBatchLoader {
 public:
  PalloxResBatchLoader(std::shared_ptr<PalloxParam> param,
                       std::shared_ptr<PalloxResLoader> loader)
      : param_(std::move(param)), resLoader_(std::move(loader)) {}

 private:
  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxResLoader> resLoader_;
};

// Through batchLoader_ this also keeps the resource loader alive.
class PalloxSceneResLoader
    : public std::enable_shared_from_this<PalloxSceneResLoader> {
 public:
  PalloxSceneResLoader(std::shared_ptr<PalloxParam> param,
                       std::shared_ptr<PalloxConfigFetchManager> fetch,
                       std::shared_ptr<PalloxResBatchLoader> batch)
      : param_(std::move(param)),
        configFetchManager_(std::move(fetch)),
        batchLoader_(std::move(batch)) {}

 private:
  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxConfigFetchManager> configFetchManager_;
  std::shared_ptr<PalloxResBatchLoader> batchLoader_;
};

// Takes four parts from outside and makes its own validator, separate from the one
// PalloxLocalResManager builds for itself.
class PalloxLocalResStatusChecker {
 public:
  PalloxLocalResStatusChecker(std::shared_ptr<PalloxParam> param,
                              std::shared_ptr<PalloxAppInfo> app_info,
                              std::shared_ptr<PalloxLocalResManager> local,
                              std::shared_ptr<PalloxConfigFetchManager> fetch);

 private:
  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxAppInfo> appInfo_;
  std::shared_ptr<PalloxLocalResManager> localResManager_;
  std::shared_ptr<PalloxConfigFetchManager> configFetchManager_;
  // Must stay declared after param_ and appInfo_: members are initialised in declaration order,
  // and the constructor builds this one from those two.
  std::shared_ptr<PalloxLocalResValidator> validator_;
};
