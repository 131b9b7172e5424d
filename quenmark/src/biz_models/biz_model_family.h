// What the application-common business models share: the two fixed
// asynchronous answers, argument text for log lines with stored values
// hidden, and the re-post of a notification onto kevda's main looper that
// does nothing once the model is gone.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/location.h"
#include "base/threading/looper.h"
#include "kevda/framework/src/mvvm/model.h"
#include "kevda/framework/src/mvvm/variant_text.h"

namespace tv {

class ModelBindings;

// Binds the application-common business models (kCommon, kZkv,
// kDynamicManager, kSignpost, kBlurWindow, kWindowState).
void RegisterAppCommonBizModels(ModelBindings& bindings);

// Argument text for a log line: personal fields and the listed keys (values
// a caller stores, which may be secrets) are masked.
inline std::string ArgsText(const kevda::Variant* args,
                            const std::set<std::string>& hidden = {}) {
  return kevda::VariantToStringWithout(args, hidden, false);
}

// Runs `work` with the model on kevda's main looper, later, unless the model
// is gone by then. Without loopers (before start-up, after shut-down) the
// work runs at once on the caller.
template <typename T>
void PostToModelOnMainLooper(const base::Location& from,
                             T* model,
                             std::function<void(T&)> work) {
  std::weak_ptr<kevda::Model> weak = model->weak_from_this();
  auto task = [weak, work = std::move(work)]() {
    if (std::shared_ptr<kevda::Model> strong = weak.lock())
      work(static_cast<T&>(*strong));
  };
  std::shared_ptr<base::threading::Looper> looper =
      base::threading::LooperThread::MainLooper();
  if (looper)
    looper->PostTask(from, std::move(task));
  else
    task();
}

}  // namespace tv
