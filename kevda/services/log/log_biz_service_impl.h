// The implementation of the log service.
//
// Any thread: it holds only its output stream, set when it is made, and
// the standard output may be written from every thread (lines of two
// threads may interleave); so it has no looper check.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "kevda/services/log/log_biz_service.h"

namespace kevda {

class LogBizServiceImpl
    : public LogBizService,
      public std::enable_shared_from_this<LogBizServiceImpl> {
 public:
  LogBizServiceImpl();
  // Tests write into their own stream.
  explicit LogBizServiceImpl(std::ostream* out);

  void OnInit() override {}
  void OnUnInit() override {}

  void PrintLog(const std::string& tag,
                const std::string& file,
                int32_t line,
                const std::string& function,
                int32_t level,
                const std::string& message) override;

 private:
  std::ostream* out_;
};

}  // namespace kevda
