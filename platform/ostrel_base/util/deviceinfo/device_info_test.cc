#include "util/deviceinfo/device_info.h"

#include <sys/statvfs.h>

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

TEST(DeviceInfoTest, DiskSpaceMatchesStatvfsAndRefusesMissingPaths) {
  util::deviceinfo::DiskSpaceInfo info;
  ASSERT_TRUE(util::deviceinfo::GetDiskSpace("/", &info));
  struct statvfs fs {};
  ASSERT_EQ(statvfs("/", &fs), 0);
  EXPECT_EQ(info.total_bytes, static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
  EXPECT_GT(info.total_bytes, 0u);
  EXPECT_LE(info.free_bytes, info.total_bytes);

  for (const char* bad : {"", "/no/such/folder/at/all"}) {
    info.total_bytes = 1;
    EXPECT_FALSE(util::deviceinfo::GetDiskSpace(bad, &info)) << bad;
    EXPECT_EQ(info.total_bytes, 0u) << bad;
  }
}
