#include "kevda/services/log/log_biz_service_impl.h"

#include <iostream>

namespace kevda {

// No looper check: only its output stream, set when it is made.

LogBizServiceImpl::LogBizServiceImpl() : out_(&std::cout) {}

LogBizServiceImpl::LogBizServiceImpl(std::ostream* out) : out_(out) {}

void LogBizServiceImpl::PrintLog(const std::string& /*tag*/,
                                 const std::string& file,
                                 int32_t line,
                                 const std::string& function,
                                 int32_t level,
                                 const std::string& message) {
  *out_ << "LOG " << level << " [" << file << ":" << line << ":" << function
        << "] " << message << std::endl;
}

}  // namespace kevda
