// The update utilities: version comparison, the masked variant text, the
// program's own paths, and the relaunch that starts only the updatable
// installation's own program.
#include "kevda/services/update/update_util.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/runtime_hooks.h"

namespace UPDATE_CORE {
namespace {

// The result is 1, 0 or -1 for the order, and 2 when the two cannot be compared: part counts that
// differ ("1.2" and "1.2.0"), a part that is no number, or an empty part or text. Numbers decide,
// not text, so "1.2.10" is above "1.2.9" and "1.02" equals "1.2".
TEST(UpdateUtilTest, CompareVersionComparesNumberByNumber) {
  struct Case {
    const char* first;
    const char* second;
    int expected;
  } cases[] = {
      {"1.2.3", "1.2.3", 0}, {"1.2.10", "1.2.9", 1}, {"1.2.3", "1.3.0", -1},
      {"1.2", "1.2.0", 2},   {"1.a.3", "1.2.3", 2},  {"1.02", "1.2", 0},
      {"-1.0", "0.0", -1},   {"1.2.", "1.2.3", 2},   {"1.2.3", "1..3", 2},
      {"", "", 2},           {"10", "9", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersion(c.first, c.second), c.expected)
        << c.first << " vs " << c.second;
  }
}

TEST(UpdateUtilTest, VariantTextWithholdsPersonalValues) {
  EXPECT_EQ(VariantToString(nullptr), "null");
  base::variant::Variant value(base::variant::kVariantTypeMap);
  value.Set("password", base::variant::Variant("hunter2"));
  value.Set("version", base::variant::Variant("2.1"));
  const std::string text = VariantToString(&value);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("2.1"), std::string::npos) << text;
}

TEST(UpdateUtilTest, OwnPathsComeFromTheRunningProgram) {
  std::string full, dir, version = "unchanged";
  ASSERT_TRUE(GetAppFullPath(full));
  char buffer[4096] = {};
  // readlink writes no terminating zero; the zeroed buffer and the size less one leave one in
  // place.
  ASSERT_GT(readlink("/proc/self/exe", buffer, sizeof(buffer) - 1), 0);
  EXPECT_EQ(full, buffer);
  ASSERT_TRUE(GetAppPath(dir));
  // The folder comes without a trailing slash, so joining it to the file name must give the full
  // path again.
  EXPECT_EQ(dir + "/" + full.substr(full.rfind('/') + 1), full);
  // A build tree is no updatable installation: the library's own folder.
  ASSERT_TRUE(GetVersionSubPath(version));
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find('/'), std::string::npos);
}

int g_terminated = -1;

TEST(UpdateUtilTest, RelaunchOutsideAnUpdatableInstallationStartsNothing) {
  g_terminated = -1;
  // The hook takes the place of the real exit, so the test process survives; -1 means it was not
  // called.
  kevda::MutableRuntimeHooks().terminate_process = [](int code) {
    g_terminated = code;
  };
  std::string why;
  EXPECT_FALSE(RelaunchApp(&why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(g_terminated, -1) << "the process would have ended";
  TerminateUpdateProcess(3);
  EXPECT_EQ(g_terminated, 3);
  // Later tests in this process must not run with this hook.
  kevda::MutableRuntimeHooks().terminate_process = nullptr;
}

}  // namespace
}  // namespace UPDATE_CORE
