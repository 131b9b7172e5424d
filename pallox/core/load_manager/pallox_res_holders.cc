/*
 * Defines the status checker's constructor, the one holder constructor that builds a part instead
 * of only storing what it is given.
 */
#include "pallox/core/load_manager/pallox_res_holders.h"

#include "pallox/core/local/pallox_local_res_validator.h"

// The validator takes param_ and appInfo_ because the parameters have been moved from by then.
PalloxLocalResStatusChecker::PalloxLocalResStatusChecker(
    std::shared_ptr<PalloxParam> param,
    std::shared_ptr<PalloxAppInfo> app_info,
    std::shared_ptr<PalloxLocalResManager> local,
    std::shared_ptr<PalloxConfigFetchManager> fetch)
    : param_(std::move(param)),
      appInfo_(std::move(app_info)),
      localResManager_(std::move(local)),
      configFetchManager_(std::move(fetch)),
      validator_(std::make_shared<PalloxLocalResValidator>(param_, appInfo_)) {}
