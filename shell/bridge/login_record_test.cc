#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "bridge/biz_model.h"

namespace tavelin::bridge {
namespace {

using base::json::JsonValue;

JsonValue Parse(const std::string& text) {
  JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text.data(), text.size()), 0) << text;
  return json;
}

// The library reads the signed-in user as "user_id" and "token"; the pages'
// login object brings "mv_user" and "mv_token".
TEST(LoginRecordTest, LibraryGetsItsOwnNamesBesideThePages) {
  struct Case {
    const char* login;
    const char* user_id;
    const char* token;
  } cases[] = {
      {R"({"mv_user":"u-42","mv_token":"t-1","mv_name":"n"})", "u-42", "t-1"},
      {R"({"mv_user":"u-42","user_id":"kept","token":"own"})", "kept", "own"},
      {R"({"mv_user":7})", "", ""},
  };
  for (const Case& c : cases) {
    const JsonValue record = login_record_for_library(Parse(c.login));
    EXPECT_EQ(record["user_id"].AsString(), c.user_id) << c.login;
    EXPECT_EQ(record["token"].AsString(), c.token) << c.login;
    EXPECT_EQ(record["mv_user"].ToCompactString(),
              Parse(c.login)["mv_user"].ToCompactString());
  }
  EXPECT_FALSE(notify_user_login("[1]").ok());
  EXPECT_FALSE(notify_user_login("{").ok());
}

}  // namespace
}  // namespace tavelin::bridge
