#include "kevda/services/log/log_biz_service_impl.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kevda {
namespace {

TEST(LogBizServiceTest, OneLinePerRecordWithoutTheTag) {
  const struct {
    int32_t level;
    const char* file;
    int32_t line;
    const char* function;
    const char* message;
    const char* written;
  } cases[] = {
      {6, "main", 42, "Run", "done", "LOG 6 [main:42:Run] done\n"},
      {0, "", 0, "", "", "LOG 0 [:0:] \n"},
      {-1, "f", -7, "g", "m", "LOG -1 [f:-7:g] m\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    LogBizServiceImpl service(&out);
    service.PrintLog("TAG", c.file, c.line, c.function, c.level, c.message);
    EXPECT_EQ(out.str(), c.written);
  }
}

}  // namespace
}  // namespace kevda
