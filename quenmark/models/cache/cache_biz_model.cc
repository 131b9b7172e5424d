#include "quenmark/models/cache/cache_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

void CacheBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
}

void CacheBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
}

bool CacheBizModel::OnCall(int method, const Variant* args, Variant* result) {
  KLOG(1) << "direct call is not supported, async please";
  return CacheBase::OnCall(method, args, result);
}

bool CacheBizModel::OnClearCache(Service* service,
                                 AsyncReply reply,
                                 Token token) {
  KLOG(6) << "clear cache";
  service->ClearCache(WeakCompletion<CacheBizModel, bool, int32_t>(
      this, std::move(token),
      [reply = std::move(reply).Share()](CacheBizModel&, bool success,
                                         int32_t code) {
        Variant answer;
        answer["suc"] = success;
        answer["code"] = code;
        reply.Answer(std::move(answer));
      }));
  return true;
}

}  // namespace tv
