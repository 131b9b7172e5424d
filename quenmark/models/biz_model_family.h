// What the application-common business models share: argument text for log
// lines with stored values hidden, the re-post of a notification onto
// kevda's main looper that does nothing once the model is gone, and login
// reports delivered that way; the argument key checks, the common reply map
// and the completions of asynchronous work that answer only while the caller
// still waits. (A model's fixed answer to asynchronous calls, when it has no
// asynchronous methods, comes with its generated dispatch.)
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/cancellation_token.h"
#include "base/location.h"
#include "base/threading/looper.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/platform/desktop/platform_config.h"

namespace tv {

class ModelBindings;

// Binds the application-common business models (kCommon, kZkv,
// kDynamicManager, kSignpost, kBlurWindow, kWindowState, kLorvid, kAnalytics,
// kQuorvin, kPerformance, kNetworkDetect, kLbs, kLoginConfig, kDataCollector,
// kAccount, kTips, kReddot).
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

// Subscribes `model` by `name` to the desktop store's login reports. They
// arrive on the shell's threads; `on_status` runs with the model on kevda's
// main looper (as PostToModelOnMainLooper), never once the model is gone.
template <typename T>
void SubscribeLoginStatusOnMainLooper(
    const base::Location& from,
    const char* name,
    T* model,
    std::function<void(T&, LoginStatus)> on_status) {
  DesktopConfig::GetInstance()->SubscribeLoginStatusUpdate(
      name,
      [from, weak = model->weak_from_this(), on_status = std::move(on_status)](
          LoginStatus status, std::string_view) {
        std::shared_ptr<kevda::Model> strong = weak.lock();
        if (!strong)
          return;
        PostToModelOnMainLooper<T>(
            from, static_cast<T*>(strong.get()),
            [status, on_status](T& model) { on_status(model, status); });
      });
}

// {why not, false} unless `args` is a map holding `key`; the value's type
// is not looked at. A value that is no map gives the map check's reason.
inline base::variant::CheckResult VariantMapHasFieldEx(
    const kevda::Variant* args,
    std::string_view key) {
  base::variant::CheckResult map = base::variant::IsValidMapEx(args);
  if (!map.second)
    return map;
  if (!args->Has(key))
    return {"the field " + std::string(key) + " does not exist in the map",
            false};
  return {std::string(), true};
}

// True when `args` is a map holding `key`; the value's type is not looked at.
inline bool VariantMapHasField(const kevda::Variant* args,
                               std::string_view key) {
  return VariantMapHasFieldEx(args, key).second;
}

inline bool VariantMapHasBothFields(const kevda::Variant* args,
                                    std::string_view first,
                                    const char* second) {
  return VariantMapHasField(args, first) && args->Has(second);
}

// The common reply of an asynchronous method: the outcome under
// `success_key` ("suc" in most models, "success" in some), "code", "msg" and,
// unless it is null, "data".
inline kevda::Variant MakeCommonReply(bool success,
                                      kevda::Variant data,
                                      int32_t code,
                                      std::string msg,
                                      std::string_view success_key = "suc") {
  kevda::Variant reply;
  reply[success_key] = success;
  reply["code"] = code;
  reply["msg"] = std::move(msg);
  if (!data.IsNull())
    reply["data"] = std::move(data);
  return reply;
}

// The reply of the project models ("kProject" and the project knowledge,
// novice-guidance and partner models): exactly "success", "data" (null when
// there is none), "code" and "msg".
inline kevda::Variant MakeProjectReply(bool success,
                                       kevda::Variant data,
                                       int32_t code,
                                       std::string msg) {
  kevda::Variant reply(base::variant::kVariantTypeMap);
  reply.Set("success", success);
  reply.Set("data", std::move(data));
  reply.Set("code", code);
  reply.Set("msg", std::move(msg));
  return reply;
}

// Calls `callback` with `reply` when there is one to call.
inline void Reply(const kevda::BaseModel::ResultCallback& callback,
                  kevda::Variant reply) {
  if (callback)
    callback(std::move(reply));
}

// A completion for a service call made by `model` on behalf of a caller: when
// it runs, it does nothing once the caller's token reports cancellation or
// the model is gone; otherwise `work` runs with the model. The completion
// holds the model weakly, so a pending service answer never keeps a released
// model alive.
template <typename T, typename... Args>
std::function<void(Args...)> WeakCompletion(
    T* model,
    std::shared_ptr<base::CancellationToken> token,
    std::type_identity_t<std::function<void(T&, Args...)>> work) {
  return [weak = model->weak_from_this(), token = std::move(token),
          work = std::move(work)](Args... args) {
    if (token && token->IsCancelled())
      return;
    std::shared_ptr<kevda::Model> strong = weak.lock();
    if (!strong)
      return;
    work(static_cast<T&>(*strong), std::forward<Args>(args)...);
  };
}

}  // namespace tv
