// The quality event "file_upload_qua" sent once when an upload ends.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/util/report_util.h"

namespace kevda::kelvo {

struct UploadQualityFacts {
  int32_t result = 0;
  std::string message;
  int32_t code = 0;
  std::string content_type;
  // The size the reader reported; 0 when none was reported.
  uint64_t file_size = 0;
  uint64_t start_time_ms = 0;
  // 0 when no credential answer arrived.
  uint64_t auth_time_ms = 0;
  std::string file_path;
  std::string resource_url;
  // As the request gives it, before the 1 MiB floor.
  uint64_t part_file_size = 0;
  int64_t auth_cost = 0;
  bool already_uploaded = false;
  int32_t parallel_count = 1;
};

// The 19 parameters "MV501" to "MV519" at time `now_ms`.
utils::ReportParams MakeUploadQualityParams(const UploadQualityFacts& facts,
                                            uint64_t now_ms);
void ReportUploadQuality(const UploadQualityFacts& facts);

}  // namespace kevda::kelvo
