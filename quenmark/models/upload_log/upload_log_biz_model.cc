#include "quenmark/models/upload_log/upload_log_biz_model.h"

#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "util/time/time_util.h"

namespace tv {

namespace {

using kevda::Variant;
using Methods = biz_methods::UploadLog;

Variant CompletionForm(const std::string& log_code, int status, int from) {
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("log_code", log_code);
  payload.Set("status", Variant(static_cast<int32_t>(status)));
  payload.Set("from", Variant(static_cast<int32_t>(from)));
  return payload;
}

}  // namespace

void UploadLogBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "UploadLogBizModel::init";
  if (kevda::UploadLogBizService* service = kevda::QueryUploadLogBizService())
    service->AddListener(this);
}

void UploadLogBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "UploadLogBizModel::unInit";
  if (kevda::UploadLogBizService* service = kevda::QueryUploadLogBizService())
    service->RemoveListener(this);
}

bool UploadLogBizModel::OnCall(int, const Variant*, Variant*) {
  return false;
}

bool UploadLogBizModel::OnAsyncCall(int method,
                                    const Variant* args,
                                    ResultCallback callback,
                                    std::shared_ptr<base::CancellationToken>) {
  // No method answers through its callback: outcomes travel as event 1.
  callback = nullptr;
  switch (method) {
    case Methods::Async::kActiveUploadLog:
      return InvokeAsyncCallActiveUploadLog(args);
    case Methods::Async::kCancelUploadLog:
      return InvokeAsyncCallCancelUploadLog(args);
    case Methods::Async::kInitLogCollectFiles:
      return InvokeAsyncCallInitLogCollectFiles();
    default:
      return false;
  }
}

std::pair<uint64_t, uint64_t> UploadLogBizModel::DefaultSpan(int64_t now) {
  const util::time::TimeStruct calendar = util::time::MakeTime(now);
  const int64_t hour_start = now - (calendar.minute * 60 + calendar.second);
  const uint64_t end = static_cast<uint64_t>(hour_start + 3600);
  return {end - 86400, end};
}

bool UploadLogBizModel::InvokeAsyncCallActiveUploadLog(const Variant* args) {
  KLOG(6) << "UploadLogBizModel::"
             "InvokeAsyncCallActiveUploadLog\xEF\xBC\x8Cparams = "
          << kevda::VariantToString(args);
  const int32_t from = args ? args->GetInt32("from", 0) : 0;
  const std::string log_code = args ? args->GetString("log_code", "") : "";
  kevda::UploadLogParams params;
  if (from != 0) {
    const uint64_t begin = args->GetUint64("begin_time", 0);
    const uint64_t end = args->GetUint64("end_time", 0);
    if (begin == 0 || end == 0 || end <= begin) {
      KLOG(1) << "begin_time or end_time invaild, begin_time = " << begin
              << "end_time = " << end;
      PostToModelOnMainLooper<UploadLogBizModel>(
          FROM_HERE, this, [log_code, from](UploadLogBizModel& model) {
            Variant payload = CompletionForm(log_code, 0, from);
            model.FireEvent(Methods::Event::kUploadLogChanged, &payload);
          });
      return false;
    }
    params.begin_time = begin;
    params.end_time = end;
    params.description = args->GetString("description", "");
  } else {
    const auto [begin, end] = DefaultSpan(util::time::GetTimestamp());
    params.begin_time = begin;
    params.end_time = end;
  }
  params.from = from;
  if (kevda::UploadLogBizService* service = kevda::QueryUploadLogBizService())
    service->ActiveUploadLog(params, log_code);
  return true;
}

bool UploadLogBizModel::InvokeAsyncCallCancelUploadLog(const Variant* args) {
  KLOG(6) << "UploadLogBizModel::InvokeAsyncCallCancelUploadLog";
  const std::string log_code = args ? args->GetString("log_code", "") : "";
  if (kevda::UploadLogBizService* service = kevda::QueryUploadLogBizService())
    service->CancelUploadWithLogCode(log_code);
  return true;
}

bool UploadLogBizModel::InvokeAsyncCallInitLogCollectFiles() {
  KLOG(6) << "UploadLogBizModel::InvokeAsyncCallInitLogCollectFiles";
  if (kevda::UploadLogBizService* service = kevda::QueryUploadLogBizService())
    service->InitLogCollectFiles();
  return true;
}

void UploadLogBizModel::OnUploadLogComplete(const char* log_code,
                                            int status,
                                            int from) {
  KLOG(6) << "UploadLogBizModel::OnUploadLogComplete log_code = "
          << (log_code ? log_code : "nullptr") << ", status = " << status
          << ", from = " << from;
  std::string code = log_code ? log_code : "";
  PostToModelOnMainLooper<UploadLogBizModel>(
      FROM_HERE, this,
      [code = std::move(code), status, from](UploadLogBizModel& model) {
        Variant payload = CompletionForm(code, status, from);
        model.FireEvent(Methods::Event::kUploadLogChanged, &payload);
      });
}

void UploadLogBizModel::OnUploadLogProgress(const char* log_code,
                                            bool ziping,
                                            bool uploading,
                                            int64_t current_size,
                                            int64_t total_size) {
  KLOG(6) << "UploadLogBizModel::OnUploadLogProgress log_code = "
          << (log_code ? log_code : "nullptr")
          << ", ziping = " << (ziping ? "1" : "0")
          << ", uploading = " << (uploading ? "1" : "0")
          << ", current_size = " << current_size
          << ", total_size = " << total_size;
  std::string code = log_code ? log_code : "";
  PostToModelOnMainLooper<UploadLogBizModel>(
      FROM_HERE, this,
      [code = std::move(code), ziping, uploading, current_size,
       total_size](UploadLogBizModel& model) {
        Variant payload(base::variant::kVariantTypeMap);
        payload.Set("log_code", code);
        payload.Set("ziping", Variant(ziping));
        payload.Set("uploading", Variant(uploading));
        payload.Set("current_size", Variant(current_size));
        payload.Set("total_size", Variant(total_size));
        payload.Set("status", Variant(static_cast<int32_t>(2)));
        model.FireEvent(Methods::Event::kUploadLogChanged, &payload);
      });
}

}  // namespace tv
