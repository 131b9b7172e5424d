/*
 * Implements the steps that fetch a resource's configuration item, end a fetch-only load with it,
 * or decide whether its package is needed. The fetch step puts the item into param->configItem,
 * where the other two read it, so it has to run before them. Each step stores its arguments
 * through the base class, reports progress, and hands its result to the completion through
 * Complete. Success lets the chain go on, an error fails the load, and false without an error ends
 * it early as a success.
 */
#include "pallox/core/processor/pallox_config_processors.h"

#include "pallox/core/config_fetch/pallox_config_fetch_manager.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/pallox_log.h"

namespace {

constexpr char kAnalyzeSource[] =
    "pallox/core/processor/pallox_config_analyze_processor";
constexpr char kAnalyzeFunction[] =
    "PalloxConfigAnalyzeProcessor::processWithParam";

void Complete(const PalloxProcessorCompletion& completion,
              bool ok,
              PalloxErrorPtr error,
              std::shared_ptr<PalloxProcessorParam> param) {
  // Calling an empty std::function would throw, so a missing completion is skipped.
  if (completion) {
    completion(ok, std::move(error), std::move(param));
  }
}

}  // namespace

void PalloxConfigFetchProcessor::processWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues,
    PalloxProgressBlock progress,
    PalloxProcessorCompletion completion) {
  PalloxBaseProcessor::processWithParam(param, run_on_queues,
                                        std::move(progress), nullptr);
  reportProgress(0, PalloxErrorPtr());
  // The fetch may answer later, so the callback does not keep the step alive. It needs the step to
  // be owned by a shared pointer, and an answer that comes after the step is gone is dropped
  // without a completion.
  std::weak_ptr<PalloxConfigFetchProcessor> weak = shared_from_this();
  auto answer = [weak, completion, param](
                    std::shared_ptr<PalloxConfigItem> item,
                    PalloxErrorPtr error) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    // An error object with code 0 counts as no error. An item together with any other code is a
    // failure, and the item is not stored.
    const bool ok = item && (!error || error->code == 0);
    if (ok) {
      param->configItem = item;
    } else {
      // Without an error object the chain would end as a success with
      // whatever is installed, hiding that nothing was fetched.
      if (!error) {
        error = MakePalloxError(kPalloxErrorNoData, kPalloxNoDataMessage);
      }
      self->reportProgress(1, error);
    }
    Complete(completion, ok, error, param);
  };
  if (!param->configFetchManager) {
    // Takes the same path as an empty answer, so the step completes with 1004 on the calling
    // thread.
    answer(nullptr, nullptr);
    return;
  }
  param->configFetchManager->fetchConfigWithResId(param->resId, param->taskId,
                                                  param->scene, answer);
}

void PalloxReturnFetchedConfigProcessor::processWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues,
    PalloxProgressBlock progress,
    PalloxProcessorCompletion completion) {
  PalloxBaseProcessor::processWithParam(param, run_on_queues,
                                        std::move(progress), nullptr);
  PalloxErrorPtr error;
  // An item that is missing becomes error 1004; otherwise the error stays null and the step
  // succeeds.
  if (!param->configItem) {
    error = MakePalloxError(kPalloxErrorNoData, kPalloxNoDataMessage);
  }
  reportProgress(1, PalloxErrorPtr());
  Complete(completion, error == nullptr, error, param);
}

void PalloxConfigAnalyzeProcessor::processWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues,
    PalloxProgressBlock progress,
    PalloxProcessorCompletion completion) {
  PalloxBaseProcessor::processWithParam(param, run_on_queues,
                                        std::move(progress), nullptr);
  auto fetched = param->configItem;
  if (!fetched) {
    auto error = MakePalloxError(kPalloxErrorNoData, kPalloxNoDataMessage);
    reportProgress(1, error);
    Complete(completion, false, error, param);
    PALLOX_LOG(pallox::kLogWarn, kAnalyzeSource, kAnalyzeFunction,
               "PalloxConfigAnalyzeProcessor:配置为空");
    return;
  }
  auto local = param->localResManager;
  // isValid also refuses an id that is no safe file name, which would
  // otherwise name paths outside the hub's folder.
  if (!fetched->isValid() || !local || !local->isResValid(fetched)) {
    auto error = MakePalloxError(kPalloxErrorBadData, kPalloxBadDataMessage);
    reportProgress(1, error);
    Complete(completion, false, error, param);
    PALLOX_LOG(
        pallox::kLogWarn, kAnalyzeSource, kAnalyzeFunction,
        std::string("PalloxConfigAnalyzeProcessor:") + kPalloxBadDataMessage);
    return;
  }
  // Any scene other than the task scene is looked up, and saved, as an update.
  const int32_t scene =
      param->scene == kPalloxSceneTask ? kPalloxSceneTask : kPalloxSceneUpdate;
  auto installed =
      local->validLocalResWithId(param->resId, param->taskId, scene, true);
  // With equal versions nothing is downloaded, so changes to these four fields would not reach the
  // installed item by way of a package. They are copied here and saved only if one of them
  // differs.
  if (installed && installed->version == fetched->version) {
    bool changed = false;
    if (installed->fileExtra != fetched->fileExtra) {
      installed->fileExtra = fetched->fileExtra;
      changed = true;
    }
    if (installed->app_min_ver != fetched->app_min_ver) {
      installed->app_min_ver = fetched->app_min_ver;
      changed = true;
    }
    if (installed->app_max_ver != fetched->app_max_ver) {
      installed->app_max_ver = fetched->app_max_ver;
      changed = true;
    }
    if (installed->close != fetched->close) {
      installed->close = fetched->close;
      changed = true;
    }
    if (changed) {
      local->saveConfig(installed, param->taskId, scene);
    }
  }
  // Must come before the second lookup, which then sees the state after the unlock.
  if (fetched->forceUpdate != 0) {
    local->unLockWithId(param->resId);
  }
  installed =
      local->validLocalResWithId(param->resId, param->taskId, scene, true);
  // With version 3 installed, a fetched 4 is downloaded, while 3 or 2 is not. With nothing valid
  // installed, any version is.
  const bool needs_update = !installed || fetched->version > installed->version;
  reportProgress(1, PalloxErrorPtr());
  if (needs_update) {
    Complete(completion, true, nullptr, param);
    return;
  }
  // False with a null error makes the chain skip the remaining steps and still report success, so
  // the load ends with what is installed. The chain has already ended when the line below is
  // logged.
  Complete(completion, false, nullptr, param);
  PALLOX_LOG(pallox::kLogWarn, kAnalyzeSource, kAnalyzeFunction,
             "PalloxConfigAnalyzeProcessor:资源无更新");
}
