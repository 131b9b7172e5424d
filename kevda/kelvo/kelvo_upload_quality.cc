#include "kevda/kelvo/kelvo_upload_quality.h"

#include "kevda/kelvo/kelvo_constants.h"
#include "util/time/time_util.h"

namespace kevda::kelvo {

utils::ReportParams MakeUploadQualityParams(const UploadQualityFacts& facts,
                                            uint64_t now_ms) {
  utils::ReportParams params;
  params["MV501"] = kUploadQualitySource;
  params["MV502"] = std::to_string(facts.code);
  params["MV503"] = facts.message;
  params["MV504"] = facts.content_type;
  params["MV505"] = "";
  params["MV506"] = std::to_string(facts.file_size >> 10);
  params["MV507"] = std::to_string(now_ms - facts.start_time_ms);
  params["MV508"] =
      facts.auth_time_ms == 0
          ? std::string("0")
          : std::to_string(facts.auth_time_ms - facts.start_time_ms);
  params["MV509"] = "0";
  params["MV510"] = facts.file_path;
  params["MV511"] = facts.resource_url;
  params["MV512"] = std::to_string(facts.part_file_size);
  params["MV513"] = std::to_string(facts.result);
  params["MV514"] = "0";
  params["MV515"] = "";
  params["MV516"] = "";
  params["MV517"] = std::to_string(facts.auth_cost);
  params["MV518"] = facts.already_uploaded ? "1" : "0";
  params["MV519"] = std::to_string(facts.parallel_count);
  return params;
}

void ReportUploadQuality(const UploadQualityFacts& facts) {
  utils::ReportQualityEvent(
      kUploadQualityEvent,
      MakeUploadQualityParams(
          facts, static_cast<uint64_t>(util::time::GetTimestampMsec())));
}

}  // namespace kevda::kelvo
