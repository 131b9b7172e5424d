/*
 * Checks that each upload call reaches the model once with its key unchanged, using a child
 * process with test services, and that a call which cannot start leaves one error line in the log.
 */
#include "cppext/upload_log.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/kevda_functions.h"
#include "bridge/mod.h"
#include "util/core_test_support.h"
#include "util/services_test_support.h"

namespace tavelin::cppext {
namespace {

using bridge::testing::RunInChildProcess;
using tavelin::testing::LogLines;
using tavelin::testing::ServicesChild;

TEST(UploadLogTest, EachCallStartsOneUploadUnderItsKey) {
  RunInChildProcess([] {
    ServicesChild child;
    LogLines lines;
    for (const char* key : {"code-7", "code-7", ""})
      upload_veskor_log(key);
    // The uploads are not awaited by upload_veskor_log, so the test waits for the call of the last
    // key, the empty one, before it counts.
    ASSERT_TRUE(child.WaitForCall(R"(kUploadLog 1 {"log_code":"")"));
    // Neither repeated nor empty keys are held back here.
    EXPECT_EQ(child.CallsWith(R"(kUploadLog 1 {"log_code":"code-7","from":0})")
                  .size(),
              2u);
    EXPECT_EQ(
        child.CallsWith(R"(kUploadLog 1 {"log_code":"","from":0})").size(), 1u);
    EXPECT_EQ(lines.With("load upload_veskor_log for key:code-7").size(), 2u);
  });
}

TEST(UploadLogTest, UnboundLibraryIsLogged) {
  LogLines lines;
  upload_veskor_log("code-8");
  EXPECT_EQ(lines.With("5 invoke actice uoload log failed: ").size(), 1u);
}

}  // namespace
}  // namespace tavelin::cppext
