/*
 * Keeps one analytics context in report_data_ and puts part of it on each event before the event
 * goes to the kAnalytics model. The set call overwrites the context, the get call returns a copy,
 * and the report call reads it as it runs, so a later context does not change events already sent.
 * An event reported before the first set call still goes out, with the default values of
 * ReportData.
 */
#include "quenmark/models/photo_answer/photo_answer_report_biz_model_impl.h"

#include <string>
#include <utility>

#include "base/variant/variant.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv::PhotoAnswer {

PhotoAnswerReportBizModelImpl::PhotoAnswerReportBizModelImpl() = default;
PhotoAnswerReportBizModelImpl::~PhotoAnswerReportBizModelImpl() = default;

PhotoAnswerReportBizModelStub::SetReportDataResult
PhotoAnswerReportBizModelImpl::OnInvokeCallSetReportData(
    SetReportDataArgs&& args) {
  // Replaced as a whole: an empty argument clears what was stored.
  report_data_.agent_id = std::move(args.agent_id);
  report_data_.chat_model_id = std::move(args.chat_model_id);
  report_data_.source = args.source;
  report_data_.page_id = std::move(args.page_id);
  report_data_.refer_page_id = std::move(args.refer_page_id);
  report_data_.trid = std::move(args.trid);
  return {};
}

PhotoAnswerReportBizModelStub::GetReportDataResult
PhotoAnswerReportBizModelImpl::OnInvokeCallGetReportData(GetReportDataArgs&&) {
  GetReportDataResult result;
  result.report_data = report_data_;
  return result;
}

PhotoAnswerReportBizModelStub::ReportEventResult
PhotoAnswerReportBizModelImpl::OnInvokeCallReportEvent(ReportEventArgs&& args) {
  kevda::Variant properties(base::variant::kVariantTypeMap);
  for (auto& [key, value] : args.properties)
    properties.Set(key, kevda::Variant(std::move(value)));
  // The page's context wins over a caller's property of the same name.
  properties.Set("MV85", kevda::Variant(std::to_string(report_data_.source)));
  // Copied, not moved: the stored context has to serve the next event too.
  properties.Set("MV91", kevda::Variant(report_data_.chat_model_id));
  // Of the context only source, chat_model_id and agent_id are sent; page_id, refer_page_id and
  // trid can be read back but are left out of the event.
  kevda::Variant event(base::variant::kVariantTypeMap);
  event.Set("properties", std::move(properties));
  event.Set("splicing_code", kevda::Variant(std::move(args.splicing_code)));
  event.Set("agent_id", kevda::Variant(report_data_.agent_id));
  event.Set("conversation_id", kevda::Variant(std::move(args.conversation_id)));
  event.Set("trace_id", kevda::Variant(std::move(args.trace_id)));
  // With no kAnalytics model the event is dropped, and the caller gets the same empty result.
  if (kevda::BaseModel* analytics = BizModelOf("kAnalytics"))
    analytics->Call(kAnalyticsLogEvent, &event, nullptr);
  return {};
}

}  // namespace tv::PhotoAnswer
