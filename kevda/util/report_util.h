// The only ways out of kevda for analytics events: business, quality and
// audio/video engine events by event code, plus the parameters and device
// identity the process event reporter adds to every event. The reporter
// samples, completes and sends; these functions only hand events over, from
// any thread, and do nothing while no reporter is registered.
#pragma once

#include <string>
#include <unordered_map>

namespace kevda::utils {

using ReportParams = std::unordered_map<std::string, std::string>;

void ReportBusinessEvent(const std::string& event_code, ReportParams&& params);

// `splicing_code` is "<event code>#<page id>#<module id>#<button id>"; a page,
// module or button part written "null" stands for an empty one. The three
// ids are reported as the parameters "MV50", "MV51" and "MV52" (replacing
// values already in `params`). A code without exactly four parts is logged
// and dropped.
void ReportBusinessEventWithSplicingCode(const std::string& splicing_code,
                                         ReportParams&& params);

void ReportQualityEvent(const std::string& event_code, ReportParams&& params);
void ReportVomrexEvent(const std::string& event_code, ReportParams&& params);

// A parameter that every later event carries.
void SetDefaultParam(const std::string& key, const std::string& value);
// The 36-character device identity sent with later events.
void SetLorvid36(const std::string& lorvid36);

}  // namespace kevda::utils
