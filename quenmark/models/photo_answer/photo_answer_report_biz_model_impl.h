#pragma once

#include "quenmark/generated/photo_answer/photo_answer_type_models.h"

namespace tv::PhotoAnswer {

// The analytics context of the photo-answer pages, added to every event they
// report through the analytics business model.
class PhotoAnswerReportBizModelImpl : public PhotoAnswerReportBizModelStub {
 public:
  PhotoAnswerReportBizModelImpl();
  ~PhotoAnswerReportBizModelImpl() override;

  // The analytics model's action that logs one business event.
  static constexpr int kAnalyticsLogEvent = 4;

 protected:
  SetReportDataResult OnInvokeCallSetReportData(
      SetReportDataArgs&& args) override;
  GetReportDataResult OnInvokeCallGetReportData(
      GetReportDataArgs&& args) override;
  ReportEventResult OnInvokeCallReportEvent(ReportEventArgs&& args) override;

 private:
  ReportData report_data_;
};

}  // namespace tv::PhotoAnswer
