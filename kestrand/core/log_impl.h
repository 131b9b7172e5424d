// The client's standard log object: each output hands its line to the
// callable set for it and does nothing while none is set.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "kestrand/core/internal/util/kestrand_log.h"

namespace kestrand {

class LogImpl : public ILog {
 public:
  using LineFunc = std::function<void(const std::string& line)>;
  using LevelLineFunc = std::function<void(int level, const std::string& line)>;
  using DetailFunc = std::function<void(int level,
                                        const std::string& file,
                                        int line,
                                        const std::string& function,
                                        const std::string& message)>;

  void SetLineFunc(LineFunc func);
  void SetLevelLogFunc(LevelLineFunc func);
  void SetDetailFunc(DetailFunc func);
  // 0 (the start) lets every level through.
  void SetLogLevel(int level);

  void LogLine(const std::string& line) override;
  void LogLevelLine(int level, const std::string& line) override;
  void LogDetail(int level,
                 const std::string& file,
                 int line,
                 const std::string& function,
                 const std::string& message) override;
  int GetLogLevel() override;

 private:
  std::mutex mutex_;
  LineFunc line_func_;
  LevelLineFunc level_line_func_;
  DetailFunc detail_func_;
  int level_ = 0;
};

}  // namespace kestrand
