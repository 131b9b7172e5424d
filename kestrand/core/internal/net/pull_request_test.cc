/*
 * Checks pull bodies, their signature and the task checksum without a network. Most body tests
 * create a request through a factory, encode it and parse the text back, so they see what would be
 * sent. The signature, missing-member and checksum tests also build their input by hand, where
 * fixed values are needed.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kestrand/core/internal/net/kestrand_request.h"
#include "kestrand/core/internal/net/pull_request_body.h"
#include "kestrand/core/internal/util/md5.h"

namespace kestrand {
namespace {

using base::json::JsonValue;

// Sets what signing and encoding need and little more. Platform and system id keep their defaults,
// on which the first test's expectations rest.
KestrandSettingParam Param() {
  KestrandSettingParam param;
  param.app_key = "key";
  param.sign_text = "salt";
  param.app_id = "app";
  param.user_id = "u";
  param.logic_environment = "e";
  return param;
}

// A text that does not parse is printed and fails the test, but the test goes on with whatever
// `json` then holds.
JsonValue BodyOf(const KestrandRequest& request) {
  JsonValue json;
  const std::string text = request.GetRequestJsonString();
  EXPECT_EQ(json.ParseFromJson(text.data(), text.size()), 0) << text;
  return json;
}

TEST(KestrandPullBodyTest, PullKindsAndTheirParams) {
  KestrandSetting setting(Param());
  // The empty listener and null data manager are enough here: no result is delivered, and without
  // a manager the checksum is not computed.
  auto full = CreateFullRequest(setting, 4, {}, {}, nullptr);
  JsonValue body = BodyOf(*full);
  EXPECT_EQ(body["pullType"].AsInteger(), 4);
  EXPECT_FALSE(body["pullParams"].Contain("groupIDs"));
  EXPECT_FALSE(body["pullParams"].Contain("keys"));
  EXPECT_FALSE(body.Contain("configType"));
  EXPECT_FALSE(body.Contain("systemBizParams"));
  // The unset platform is -1, and written as an unsigned 32-bit number it becomes 4294967295.
  EXPECT_EQ(body["pullParams"]["properties"]["platform"].AsInteger(),
            4294967295);
  EXPECT_TRUE(body["pullParams"]["customProperties"].IsNull());
  EXPECT_EQ(body["env"].AsString(), "e");
  EXPECT_EQ(body["context"].AsString(), "");

  // Of the three properties only "c" may survive: "empty" has no value and the last one has no
  // key.
  auto by_keys = CreateRequestByKeys(
      setting, {"a", "b"}, {{"c", "1"}, {"empty", ""}, {"", "x"}}, {}, nullptr);
  body = BodyOf(*by_keys);
  EXPECT_EQ(body["pullType"].AsInteger(), 3);
  EXPECT_EQ(body["pullParams"]["keys"].ToCompactString(), R"(["a","b"])");
  EXPECT_FALSE(body["pullParams"].Contain("groupIDs"));
  EXPECT_EQ(body["pullParams"]["customProperties"].ToCompactString(),
            R"({"c":"1"})");

  auto batch = CreateBatchRequest(setting, {9}, {}, {}, nullptr);
  EXPECT_EQ(BodyOf(*batch)["pullParams"]["groupIDs"].ToCompactString(), "[9]");
}

// The first row shows scene ids replacing group id 9. In the second, group id 9 makes the pull a
// batch, but the empty scene list is what goes out. In the third, a pull by keys becomes a batch
// because of scene id 5.
TEST(KestrandPullBodyTest, TabSystemUsesItsSceneIds) {
  struct Case {
    std::vector<int64_t> scene_ids;
    std::vector<int64_t> group_ids;
    int32_t config_type;
    int64_t pull_type;
    std::string group_ids_json;
    bool has_config_type;
  };
  const std::vector<Case> cases = {
      {{1, 2}, {9}, 3, 2, "[1,2]", true},
      {{}, {9}, 0, 2, "[]", false},
      {{5}, {}, 1, 2, "[5]", true},
  };
  for (const Case& c : cases) {
    KestrandSettingParam param = Param();
    param.system_id = kTabSystemId;
    param.tab_setting.scene_ids = c.scene_ids;
    param.tab_setting.config_type = c.config_type;
    param.tab_setting.tab_sdk_version = "t1";
    KestrandSetting setting(param);
    // Both arms are converted to a pointer to the common base, as the conditional needs one type.
    // Deleting through that base works because the request interface has a virtual destructor.
    auto request = c.group_ids.empty()
                       ? std::unique_ptr<KestrandRequest>(CreateRequestByKeys(
                             setting, {"k"}, {}, {}, nullptr))
                       : std::unique_ptr<KestrandRequest>(CreateBatchRequest(
                             setting, c.group_ids, {}, {}, nullptr));
    const JsonValue body = BodyOf(*request);
    EXPECT_EQ(body["pullType"].AsInteger(), c.pull_type);
    EXPECT_EQ(body["pullParams"]["groupIDs"].ToCompactString(),
              c.group_ids_json);
    EXPECT_EQ(body.Contain("configType"), c.has_config_type);
    EXPECT_EQ(body["systemBizParams"]["tabBizParams"]["sdk_version"].AsString(),
              "t1");
  }
}

// The hand-built body has a fixed timestamp, so the signed text can be compared with a literal.
TEST(KestrandPullBodyTest, SignatureInputAndDigest) {
  PullRequestBody body;
  body.system_id = 7;
  body.app_id = "abc";
  body.pull_type = 4;
  body.env = "e";
  body.timestamp = 42;
  body.pull_params.properties.guid = "u";
  EXPECT_EQ(PullSignInput(body, "salt", "key"), "7$abc$4$e$42$u$saltkey");
  EXPECT_EQ(GeneratePullSign(body, "salt", "key"),
            md5HexOfText("7$abc$4$e$42$u$saltkey"));

  KestrandSetting setting(Param());
  auto request = CreateFullRequest(setting, 4, {}, {}, nullptr);
  // A created request carries the current time, so its signature is checked by signing its own
  // body again.
  const PullRequestBody& made = request->body();
  EXPECT_EQ(made.sign, GeneratePullSign(made, "salt", "key"));
}

// Each round blanks one required member and fills the other three, so a refusal can only come from
// that one. The text "kept" shows that `out` is not touched.
TEST(KestrandPullBodyTest, BodyMissingARequiredMemberIsNotEncoded) {
  for (int missing = 0; missing < 4; ++missing) {
    PullRequestBody body;
    body.app_id = missing == 0 ? "" : "a";
    body.sign = missing == 1 ? "" : "s";
    body.timestamp = missing == 2 ? 0 : 1;
    body.pull_type = missing == 3 ? 0 : 4;
    std::string out = "kept";
    EXPECT_FALSE(EncodeKestrandPullRequest(body, &out)) << missing;
    EXPECT_EQ(out, "kept");
  }
}

// " +12x" is read as 12 and with "30" gives 42. "4294967296" does not fit 32 bits, so only the 1
// is counted.
TEST(KestrandTaskChecksumTest, SumOfHitSubTasks) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string checksum;
  };
  const std::vector<Case> cases = {
      {"positive sum", {"12", "30", ""}, "42"},
      {"none", {"", ""}, ""},
      {"zero or below", {"5", "-9"}, ""},
      {"a value that is no number is skipped", {"12", "abc", "30"}, "42"},
      {"blanks, sign and a tail as strtol reads them", {" +12x", "30"}, "42"},
      {"out of the 32-bit range is skipped", {"4294967296", "1"}, "1"},
      {"a sum beyond the 32-bit range gives none",
       {"2147483647", "2147483647"},
       ""},
  };
  for (const Case& c : cases) {
    DataMap data;
    int i = 0;
    for (const std::string& id : c.ids) {
      // Keys numbered by position keep items with equal ids apart; under one key, emplace would
      // drop the second "2147483647" and the overflow row would not overflow.
      auto value = std::make_shared<KestrandData>("k" + std::to_string(i));
      value->report.hit_sub_task_id = id;
      data.emplace(value->key, value);
      ++i;
    }
    EXPECT_EQ(CalculateTaskChecksum(data), c.checksum) << c.name;
  }
}

}  // namespace
}  // namespace kestrand
