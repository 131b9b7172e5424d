/*
 * Passes a page's log calls on to the log upload service and turns the service's reports into one
 * page event. The model listens to the service between Init and UnInit. A call passes OnAsyncCall
 * first, then the generated base, then the handler for its method, which reads the arguments and
 * calls the service. Reports, and the failure of a refused span, are posted to the main looper and
 * fired there. The model keeps no record of running uploads: the log code in each event is what
 * ties it to a call.
 */
#include "quenmark/models/upload_log/upload_log_biz_model.h"

#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "util/time/time_util.h"

namespace tv {

namespace {

using kevda::Variant;
// A value as the page sent it: anything but an integer reads as 0, anything
// but a text as the empty text.
int32_t Int32Of(const Variant& value) {
  return value.IsInteger() ? value.AsInt32() : 0;
}
// A missing time, or one sent as text, becomes 0, which OnActiveUploadLog refuses.
uint64_t Uint64Of(const Variant& value) {
  return value.IsInteger() ? value.AsUint64() : 0;
}

// Used for the service's completions and for a refused span alike, so a page reads both in one
// form.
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
  // Without a service the model still works but receives no reports.
  if (kevda::UploadLogBizService* service = kevda::QueryUploadLogBizService())
    service->AddListener(this);
}

void UploadLogBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "UploadLogBizModel::unInit";
  // The destructor is defaulted, so this is the one place where the model leaves the service's
  // listeners.
  if (kevda::UploadLogBizService* service = kevda::QueryUploadLogBizService())
    service->RemoveListener(this);
}

std::pair<uint64_t, uint64_t> UploadLogBizModel::DefaultSpan(int64_t now) {
  const util::time::TimeStruct calendar = util::time::MakeTime(now);
  // Taking off the minutes and seconds gives the start of the hour; the end is one hour later, so
  // the running hour is covered. At 14:20:30 that removes 1230 seconds: the end is 15:00:00 today
  // and the begin 15:00:00 yesterday. At exactly 14:00:00 the end is also 15:00:00.
  const int64_t hour_start = now - (calendar.minute * 60 + calendar.second);
  const uint64_t end = static_cast<uint64_t>(hour_start + 3600);
  return {end - 86400, end};
}

bool UploadLogBizModel::OnAsyncCall(int method,
                                    const Variant* args,
                                    ResultCallback callback,
                                    Token token) {
  if (method == biz_methods::UploadLog::Async::kActiveUploadLog) {
    // The comma is the full-width one, as the log readers expect.
    KLOG(6) << "UploadLogBizModel::"
               "InvokeAsyncCallActiveUploadLog\xEF\xBC\x8Cparams = "
            << kevda::VariantToString(args);
  }
  // The callback and token are moved on here and must not be used afterwards.
  return UploadLogBase::OnAsyncCall(method, args, std::move(callback),
                                    std::move(token));
}

bool UploadLogBizModel::OnActiveUploadLog(Service* service,
                                          ActiveUploadLogArgs args,
                                          Token /*token*/) {
  const int32_t from = Int32Of(args.from);
  const std::string log_code = args.log_code.AsStr();
  kevda::UploadLogParams params;
  // A `from` of 0 selects the default span and ignores the page's times and description. A `from`
  // that is not an integer also reads as 0 and ends up there.
  if (from != 0) {
    const uint64_t begin = Uint64Of(args.begin_time);
    const uint64_t end = Uint64Of(args.end_time);
    // An empty span is refused as well: 100 to 100 fails, 100 to 101 passes.
    if (begin == 0 || end == 0 || end <= begin) {
      KLOG(1) << "begin_time or end_time invaild, begin_time = " << begin
              << "end_time = " << end;
      // The refusal is told as a completion with status 0. The lambda holds copies of the code and
      // `from`, since it may run after this call's arguments are gone.
      PostToModelOnMainLooper<UploadLogBizModel>(
          FROM_HERE, this, [log_code, from](UploadLogBizModel& model) {
            model.FireUploadLogChanged(CompletionForm(log_code, 0, from));
          });
      return false;
    }
    params.begin_time = begin;
    params.end_time = end;
    params.description = args.description.AsStr();
  } else {
    const auto [begin, end] = DefaultSpan(util::time::GetTimestamp());
    params.begin_time = begin;
    params.end_time = end;
  }
  params.from = from;
  if (service)
    service->ActiveUploadLog(params, log_code);
  return true;
}

bool UploadLogBizModel::OnCancelUploadLog(Service* service,
                                          CancelUploadLogArgs args,
                                          Token /*token*/) {
  KLOG(6) << "UploadLogBizModel::InvokeAsyncCallCancelUploadLog";
  if (service)
    service->CancelUploadWithLogCode(args.log_code.AsStr());
  return true;
}

bool UploadLogBizModel::OnInitLogCollectFiles(Service* service,
                                              Token /*token*/) {
  KLOG(6) << "UploadLogBizModel::InvokeAsyncCallInitLogCollectFiles";
  if (service)
    service->InitLogCollectFiles();
  return true;
}

void UploadLogBizModel::OnUploadLogComplete(const char* log_code,
                                            int status,
                                            int from) {
  KLOG(6) << "UploadLogBizModel::OnUploadLogComplete log_code = "
          << (log_code ? log_code : "nullptr") << ", status = " << status
          << ", from = " << from;
  // The text is copied before posting, because the pointer is the service's and may not outlive
  // this call. A null code becomes the empty text.
  std::string code = log_code ? log_code : "";
  PostToModelOnMainLooper<UploadLogBizModel>(
      FROM_HERE, this,
      [code = std::move(code), status, from](UploadLogBizModel& model) {
        model.FireUploadLogChanged(CompletionForm(code, status, from));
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
        // Progress shares its event with completions; this fixed status and the size members mark
        // it, and it has no "from".
        payload.Set("status", Variant(static_cast<int32_t>(2)));
        model.FireUploadLogChanged(payload);
      });
}

}  // namespace tv
