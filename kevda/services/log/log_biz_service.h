// The log service (business service 20): one record per call as one line on
// standard output, "LOG <level> [<file>:<line>:<function>] <message>". The
// tag is not written; nothing is filtered.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class LogBizService : public BizService {
 public:
  ~LogBizService() override = default;

  virtual void PrintLog(const std::string& tag,
                        const std::string& file,
                        int32_t line,
                        const std::string& function,
                        int32_t level,
                        const std::string& message) = 0;
};

}  // namespace kevda
