#include "util/deviceinfo/device_info.h"

#include <gtest/gtest.h>

namespace util::deviceinfo {
namespace {

TEST(DeviceInfoTest, ReportsPlausibleValues) {
  EXPECT_GE(GetLogicalCpuCount(), 1);
  EXPECT_EQ(GetOSName(), "Linux");
  EXPECT_FALSE(GetOSVersion().empty());
  const std::string id = GetUniqueDeviceId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(GetUniqueDeviceId(), id);  // stable
  EXPECT_GT(GetProcessUsageMemorySize(), 0u);
  double free_bytes = -1, total_bytes = -1;
  GetSystemMemoryInfo(&free_bytes, &total_bytes);
  EXPECT_GT(total_bytes, 0);
  EXPECT_GE(free_bytes, 0);
  EXPECT_LE(free_bytes, total_bytes);
}

}  // namespace
}  // namespace util::deviceinfo
