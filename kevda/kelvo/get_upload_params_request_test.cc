/*
 * Feeds JSON texts through ReadAuthAnswer and ReadUploadParam, without any network or looper. One
 * table covers the two answer layouts and how addresses are split, a second covers how the error
 * object becomes a code and a message, and a last test covers failed statuses and the choice of
 * message. The sending side, with its https check and callback, is not exercised here.
 */
#include "kevda/kelvo/get_upload_params_request.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_value.h"

namespace kevda::kelvo {
namespace {

// The parse result is not checked, so a text such as "<html>" can be used to see how the readers
// treat a body that is not JSON.
base::json::JsonValue Json(const std::string& text) {
  base::json::JsonValue value;
  value.ParseFromJson(text.data(), text.size());
  return value;
}

// Chains the two readers in the order a real answer passes through them: the error object first,
// then the fields.
UploadParam Read(const std::string& text, int32_t status = 200) {
  const base::json::JsonValue body = Json(text);
  const cgi::ResponseResult parsed = ReadAuthAnswer(body);
  return ReadUploadParam(status, body, parsed.code, parsed.message);
}

// An empty expected string means that the field must stay unset. The name becomes part of the
// test's name, so it must be unique in the table and hold only letters, digits and underscores.
struct FormCase {
  const char* name;
  const char* body;
  const char* bucket_uri;
  const char* object_path;
  const char* put_authorization;
};
// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswerFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(AnswerFormTest, ReadsTheAnswerInItsForm) {
  const FormCase& c = GetParam();
  const UploadParam param = Read(c.body);
  EXPECT_EQ(param.bucket_uri, c.bucket_uri);
  EXPECT_EQ(param.object_path, c.object_path);
  EXPECT_EQ(param.put_authorization, c.put_authorization);
  // This is the status that Read passes by default; only with 200 are the form's fields read at
  // all.
  EXPECT_EQ(param.code, 200);
}

// Several bodies hold values for both forms, so a wrong choice shows up in the result: "SP"
// against "top" for the authorization, or s.example against d.example for the host. In the case
// without a url, the number 5 is not a string, so the address is built from the bucket name and
// domain.
INSTANTIATE_TEST_SUITE_P(
    Forms,
    AnswerFormTest,
    ::testing::Values(
        FormCase{"default",
                 R"({"kelvoURL": "https://b.example/up/a.png?x=1",
                     "putAuthorization": "P"})",
                 "https://b.example", "/up/a.png?x=1", "P"},
        FormCase{"standard_without_top_location",
                 R"({"data": {"url": "https://s.example/k",
                              "put_authorization": "SP"},
                     "putAuthorization": "top"})",
                 "https://s.example", "/k", "SP"},
        // A top-level "location" keeps the default form.
        FormCase{"data_with_location_is_default",
                 R"({"data": {"url": "https://s.example/k"},
                     "location": "x", "kelvoURL": "https://d.example/d",
                     "putAuthorization": "DP"})",
                 "https://d.example", "/d", "DP"},
        FormCase{"standard_without_url",
                 R"({"data": {"bucket_name": "bkt",
                              "accelerate_domain": "acc.example",
                              "location": "/loc/f", "url": 5}})",
                 "https://bkt.acc.example", "/loc/f", ""},
        FormCase{"percent_encoded_kelvo_url",
                 R"({"kelvoURL": "https%3A%2F%2Fb.example%2Fdir%2Ff.bin"})",
                 "https://b.example", "/dir/f.bin", ""},
        // A port that is not the scheme's default stays with the host.
        FormCase{"port_kept", R"({"kelvoURL": "https://127.0.0.1:8443/o"})",
                 "https://127.0.0.1:8443", "/o", ""},
        FormCase{"unreadable_address",
                 R"({"kelvoURL": "not an address", "putAuthorization": "P"})",
                 "", "", "P"},
        FormCase{"wrong_types_ignored",
                 R"({"kelvoURL": 7, "putAuthorization": true})", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected code is -1 when an error object has no readable code, and 0 when there is no error
// object.
struct ErrorCase {
  const char* name;
  const char* body;
  int64_t code;
  const char* message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswerErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(AnswerErrorTest, ReadsTheErrorObject) {
  const ErrorCase& c = GetParam();
  const cgi::ResponseResult result = ReadAuthAnswer(Json(c.body));
  EXPECT_EQ(result.code, c.code);
  EXPECT_EQ(result.message, c.message);
}

// An "error" that is a plain string counts as no error object, so that case expects 0 and
// "success" like a body without the member.
INSTANTIATE_TEST_SUITE_P(
    Codes,
    AnswerErrorTest,
    ::testing::Values(
        ErrorCase{"number_text", R"({"error": {"code": "4031",
                                               "message": "no"}})",
                  4031, "no"},
        ErrorCase{"letters", R"({"error": {"code": "E12"}})", -1, ""},
        ErrorCase{"integer", R"({"error": {"code": 17}})", 17, ""},
        ErrorCase{"other_type", R"({"error": {"code": [1]}})", -1, ""},
        ErrorCase{"missing_code", R"({"error": {"message": "m"}})", -1, "m"},
        ErrorCase{"error_not_object", R"({"error": "x"})", 0, "success"},
        ErrorCase{"no_error", R"({"kelvoURL": "https://a/b"})", 0, "success"},
        ErrorCase{"not_json", "<html>", 0, "success"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first body holds a valid address, which shows that the status of 500 alone keeps the bucket
// empty.
TEST(UploadParamTest, FailedStatusKeepsFieldsEmptyAndTakesTheMessage) {
  const UploadParam failed =
      Read(R"({"kelvoURL": "https://b.example/o", "message": "busy"})", 500);
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.bucket_uri, "");
  EXPECT_EQ(failed.msg, "busy");

  // Here the status is 200 but the answer reports an error. The text "9" becomes the number 9, and
  // "quota" comes from the error object because the body has no top-level "message".
  const UploadParam error = Read(
      R"({"kelvoURL": "https://b.example/o",
          "error": {"code": "9", "message": "quota"}})");
  EXPECT_EQ(error.error_code, 9);
  EXPECT_EQ(error.msg, "quota");
}

}  // namespace
}  // namespace kevda::kelvo
