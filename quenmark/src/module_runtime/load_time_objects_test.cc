/*
 * Checks the load-time objects through their accessors: the containers start empty or with known
 * entries, repeated calls give the same object, and the build texts have the expected form.
 */
#include "quenmark/src/module_runtime/load_time_objects.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "base/threading/timer.h"

namespace tv {
namespace {

TEST(LoadTimeObjectsTest, ExistEmptyAfterLoadAndStayTheSame) {
  // Holds only while no earlier test in this process has left a view model entered.
  EXPECT_TRUE(ViewModelHandleTypes().empty());
  // Only the generated adapters in service are entered at load.
  for (const auto& [type, wrapper] : ViewModelWrappers())
    EXPECT_TRUE(type == 1 || type == 2 || type == 3 || type == 4 || type == 6 ||
                type == 7 || type == 8 || type == 10 || type == 11 ||
                type == 35 || type == 51)
        << type;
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
  // The unsigned char parameter matters: isdigit and isxdigit are undefined for negative char
  // values.
  auto all = [](const std::string& text, int (*is)(int)) {
    return std::all_of(text.begin(), text.end(),
                       [is](unsigned char c) { return is(c) != 0; });
  };
  EXPECT_TRUE(info.commit.empty() ||
              (info.commit.size() == 40 && all(info.commit, isxdigit)))
      << info.commit;
  // Needed beside the digit check, because all_of is true for an empty text.
  EXPECT_FALSE(info.build_time.empty());
  EXPECT_TRUE(all(info.build_time, isdigit)) << info.build_time;
}

}  // namespace
}  // namespace tv
