#include "bridge/shell_error.h"

#include <gtest/gtest.h>

namespace tavelin {
namespace {

TEST(ShellErrorTest, DisplayAndDebugFormsOfEveryKind) {
  struct Case {
    ShellError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ShellError::Failed(), "Failed", "Failed"},
      {ShellError::InitFailed("get app handle"),
       "Initialize failed, operation:get app handle",
       "InitFailed(\"get app handle\")"},
      {ShellError::InitFailed(""),
       "Initialize failed, operation:", "InitFailed(\"\")"},
      {ShellError::InvalidParam(), "Invalid param, name: value",
       "InvalidParam"},
      {ShellError::Unsupport("wayland"), "Unsupport wayland",
       "Unsupport(\"wayland\")"},
      {ShellError::NotFound(), "Not found", "NotFound"},
      {ShellError::Io(), "Io failed", "Io"},
      {ShellError::UnknownPath(), "UnknownPath", "UnknownPath"},
      {ShellError::OperationFailed("global size"), "Result Error: global size",
       "OperationFailed(\"global size\")"},
      {ShellError::LibraryLoad("cannot open shared object"),
       "cannot open shared object",
       "LibraryLoad(DlError(\"cannot open shared object\"))"},
      {ShellError::LockFailed(), "LockFailed", "LockFailed"},
      {ShellError::Timeout("30 s"), "Timeout: 30 s", "Timeout(\"30 s\")"},
      {ShellError::InvalidParamWithNameValue("url", "a\"b"),
       "Invalid param, url: a\"b",
       "InvalidParamWithNameValue(\"url\", \"a\\\"b\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.Display(), c.display);
    EXPECT_EQ(c.error.Debug(), c.debug);
  }
}

TEST(ShellErrorTest, ResultHoldsValueOrOneError) {
  ShellResult<std::string> value(std::string("answer"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "answer");
  ShellResult<std::string> error(ShellError::NotFound());
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error(), ShellError::NotFound());
  ShellResult<void> done;
  EXPECT_TRUE(done.ok());
  ShellResult<void> failed(ShellError::Io());
  EXPECT_EQ(failed.error().kind(), ShellError::Kind::kIo);
}

TEST(ShellErrorTest, CommandResultIsWrittenInKeyOrder) {
  base::json::JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("x", base::json::JsonValue(1));
  EXPECT_EQ(build_result_json(0, "success", data).ToCompactString(),
            R"({"code":0,"data":{"x":1},"message":"success"})");
  EXPECT_EQ(build_result_json(1, "", base::json::JsonValue()).ToCompactString(),
            R"({"code":1,"data":null,"message":""})");
}

}  // namespace
}  // namespace tavelin
