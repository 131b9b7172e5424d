#include "quenmark/models/lorvid/lorvid_biz_model.h"

#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/services/lorvid/lorvid_biz_service.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

using kevda::Variant;

namespace {

constexpr unsigned kIdentityEvent = 1;

// Answers the caller with the family's record; "msg" is always empty here.
void MakeAsyncCallback(const kevda::BaseModel::ResultCallback& callback,
                       bool suc,
                       Variant data,
                       int32_t code) {
  if (!callback)
    return;
  KLOG(6) << "lorvid callback, result:" << (suc ? 1 : 0) << ", code:" << code
          << ", msg:";
  Variant answer(base::variant::kVariantTypeMap);
  answer["suc"] = suc;
  answer["data"] = std::move(data);
  answer["code"] = code;
  answer["msg"] = "";
  callback(std::move(answer));
}

}  // namespace

void LorvidBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
  kevda::LorvidBizService* service = kevda::QueryLorvidBizService();
  if (service == nullptr)
    return;
  service->SetLorvidInfoCallback(
      [weak = weak_from_this()](kevda::LorvidQuery::LorvidQueryData data) {
        std::shared_ptr<kevda::Model> strong = weak.lock();
        if (!strong)
          return;
        auto fire = [data = std::move(data)](LorvidBizModel& model) {
          Variant payload(base::variant::kVariantTypeMap);
          payload["lorvid16"] = data.lorvid16;
          payload["lorvid36"] = data.lorvid36;
          model.FireEvent(kIdentityEvent, &payload);
        };
        auto* model = static_cast<LorvidBizModel*>(strong.get());
        // The first record comes inside Init, on the main looper; a change
        // found on another thread is moved there.
        auto main = base::threading::LooperThread::MainLooper();
        if (!main || main->IsCurrent())
          fire(*model);
        else
          PostToModelOnMainLooper<LorvidBizModel>(FROM_HERE, model,
                                                  std::move(fire));
      });
}

void LorvidBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
  if (kevda::LorvidBizService* service = kevda::QueryLorvidBizService())
    service->UnInitLorvidService();
}

bool LorvidBizModel::OnCall(int method,
                            const Variant* /*args*/,
                            Variant* /*result*/) {
  return method == 1 || method == 2;
}

bool LorvidBizModel::OnAsyncCall(int method,
                                 const Variant* /*args*/,
                                 ResultCallback callback,
                                 std::shared_ptr<base::CancellationToken>) {
  if (method != 1)
    return false;
  return InvokeAsyncCallGetUSKeyInfo(std::move(callback));
}

bool LorvidBizModel::InvokeAsyncCallGetUSKeyInfo(ResultCallback callback) {
  KLOG(6) << "Invoke Async Call GetUSKeyInfo";
  kevda::LorvidBizService* service = kevda::QueryLorvidBizService();
  if (service == nullptr) {
    MakeAsyncCallback(callback, false, Variant(), -1);
    KLOG(1) << "Can not get BizService!";
    return true;
  }
  service->GetUSKeyInfo(
      [weak = weak_from_this(), callback = std::move(callback)](
          const std::string& uskey, const std::string& bus_params_md5,
          uint64_t timestamp, bool timed_out) {
        if (!weak.lock()) {
          MakeAsyncCallback(callback, false, Variant(), -1);
          KLOG(1) << "Lorvid BizModel weak_self is nullptr!";
          return;
        }
        if (!callback) {
          KLOG(1) << "callback is nullptr!";
          return;
        }
        if (timed_out) {
          MakeAsyncCallback(callback, false, Variant(), -2);
          KLOG(1) << "GetUSKeyInfo time out!";
          return;
        }
        if (!uskey.empty() || !bus_params_md5.empty() || timestamp != 0) {
          // The key and the digest are credentials of the long connection: only
          // their lengths reach the log.
          KLOG(6) << "GetUSKeyInfo Callback uskey length:" << uskey.size()
                  << ", bus_params_md5 length:" << bus_params_md5.size()
                  << ", timestamp:" << timestamp;
          Variant data(base::variant::kVariantTypeMap);
          data["uskey"] = uskey;
          data["bus_params_md5"] = bus_params_md5;
          data["timestamp"] =
              Variant(static_cast<unsigned long long>(timestamp));
          MakeAsyncCallback(callback, true, std::move(data), 0);
          return;
        }
        MakeAsyncCallback(callback, false, Variant(), -1);
        KLOG(1) << "GetUSKeyInfo failed!";
      });
  return true;
}

}  // namespace tv
