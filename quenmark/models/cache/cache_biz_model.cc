#include "quenmark/models/cache/cache_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

namespace {

using kevda::Variant;

constexpr int kClearCacheMethod = 1;

Variant CacheReply(bool success, int32_t code) {
  Variant reply;
  reply["suc"] = success;
  reply["code"] = code;
  return reply;
}

}  // namespace

void CacheBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
}

void CacheBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
}

bool CacheBizModel::OnCall(int /*method*/,
                           const Variant* /*args*/,
                           Variant* /*result*/) {
  KLOG(1) << "direct call is not supported, async please";
  return false;
}

bool CacheBizModel::OnAsyncCall(
    int method,
    const Variant* /*args*/,
    ResultCallback callback,
    std::shared_ptr<base::CancellationToken> token) {
  if (method != kClearCacheMethod)
    return false;
  KLOG(6) << "clear cache";
  kevda::CacheBizService* service = kevda::QueryCacheBizService();
  if (!service) {
    // A page that waits must learn that no clean-up will run.
    KLOG(1) << "cache service not found";
    Reply(callback, CacheReply(false, -1));
    return true;
  }
  service->ClearCache(WeakCompletion<CacheBizModel, bool, int32_t>(
      this, std::move(token),
      [callback = std::move(callback)](CacheBizModel&, bool success,
                                       int32_t code) {
        Reply(callback, CacheReply(success, code));
      }));
  return true;
}

}  // namespace tv
