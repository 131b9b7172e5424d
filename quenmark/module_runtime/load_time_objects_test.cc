#include "quenmark/module_runtime/load_time_objects.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "base/threading/timer.h"

#include <set>

namespace tv {
namespace {

TEST(LoadTimeObjectsTest, ExistEmptyAfterLoadAndStayTheSame) {
  EXPECT_TRUE(ViewModelHandleTypes().empty());
  // Only the generated adapters in service are entered at load.
  const std::set<int> in_service = {
      1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
      19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,
      36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51};
  for (const auto& [type, wrapper] : ViewModelWrappers())
    EXPECT_TRUE(in_service.count(type)) << type;
  EXPECT_TRUE(LiveViewModelHandles().empty());
  EXPECT_EQ(LogFlushTimerSlot(), nullptr);
  EXPECT_TRUE(EmptyString().empty());
  EXPECT_EQ(&ViewModelHandleTypes(), &ViewModelHandleTypes());
  EXPECT_EQ(&ViewModelWrappers(), &ViewModelWrappers());
  EXPECT_EQ(&LiveViewModelHandles(), &LiveViewModelHandles());
  EXPECT_EQ(&GetBuildInfo(), &GetBuildInfo());
}

TEST(LoadTimeObjectsTest, BuildInfoHasTheShapesItsReadersExpect) {
  const BuildInfo& info = GetBuildInfo();
  auto all = [](const std::string& text, int (*is)(int)) {
    return std::all_of(text.begin(), text.end(),
                       [is](unsigned char c) { return is(c) != 0; });
  };
  EXPECT_TRUE(info.commit.empty() ||
              (info.commit.size() == 40 && all(info.commit, isxdigit)))
      << info.commit;
  EXPECT_FALSE(info.build_time.empty());
  EXPECT_TRUE(all(info.build_time, isdigit)) << info.build_time;
}

}  // namespace
}  // namespace tv
