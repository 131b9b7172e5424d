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

// Answers the caller with the family's record; "msg" is always empty here.
void MakeAsyncCallback(const biz_dispatch::AsyncReply::Shared& reply,
                       bool suc,
                       Variant data,
                       int32_t code) {
  KLOG(6) << "lorvid callback, result:" << (suc ? 1 : 0) << ", code:" << code
          << ", msg:";
  Variant answer(base::variant::kVariantTypeMap);
  answer["suc"] = suc;
  answer["data"] = std::move(data);
  answer["code"] = code;
  answer["msg"] = "";
  reply.Answer(std::move(answer));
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
          model.FireLorvidInfoChanged(payload);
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

bool LorvidBizModel::OnReserved1(Variant* /*result*/) {
  return true;
}

bool LorvidBizModel::OnReserved2(Variant* /*result*/) {
  return true;
}

bool LorvidBizModel::OnGetUSKeyInfo(Service* service,
                                    AsyncReply reply,
                                    Token /*token*/) {
  KLOG(6) << "Invoke Async Call GetUSKeyInfo";
  service->GetUSKeyInfo(
      [weak = weak_from_this(), reply = std::move(reply).Share()](
          const std::string& uskey, const std::string& bus_params_md5,
          uint64_t timestamp, bool timed_out) {
        if (!weak.lock()) {
          MakeAsyncCallback(reply, false, Variant(), -1);
          KLOG(1) << "Lorvid BizModel weak_self is nullptr!";
          return;
        }
        if (!reply.pending()) {
          KLOG(1) << "callback is nullptr!";
          return;
        }
        if (timed_out) {
          MakeAsyncCallback(reply, false, Variant(), -2);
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
          MakeAsyncCallback(reply, true, std::move(data), 0);
          return;
        }
        MakeAsyncCallback(reply, false, Variant(), -1);
        KLOG(1) << "GetUSKeyInfo failed!";
      });
  return true;
}

}  // namespace tv
