/*
 * Runs the decoder over tables of JSON texts and compares the decoded records with the expected
 * ones; for texts that must fail, the returned false is the whole check. Whole answers, single
 * items and value documents have a table each, and the last test writes an item to its stored text
 * and reads it back. Together the rows fix how far a fault spreads: a bad item is dropped while
 * its answer still succeeds, but a msg of the wrong type fails the answer.
 */
#include "kestrand/core/internal/data/decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrand {
namespace {

struct AnswerCase {
  const char* name;
  std::string text;
  bool ok;
  std::vector<std::string> keys;
  std::string context;
  bool overwrite;
  // Expected JSON text with its newline, so the string abc appears in quotes. An absent member
  // stays empty, while an explicit null gives the word null and a newline.
  std::string biz_data;
};

TEST(KestrandAnswerDecodeTest, AnswerTable) {
  // The backslashes belong to the text: it is pasted between quotes inside another JSON document,
  // and parsing that document yields {"config_value":"x"}.
  const std::string value = R"({\"config_value\":\"x\"})";
  // In the range row, 4294967297 is 2^32 + 1; a plain cut to 32 bits would give 1, a usable op,
  // and the item would survive. The two rows with the value 5 differ in op alone: with 2 the item
  // stays, with 1 the value must be a string and the item goes.
  const std::vector<AnswerCase> cases = {
      {"msg of the wrong type", R"({"msg": 5})", false, {}, "", false, ""},
      {"configs not an array", R"({"configs": {}})", true, {}, "", false, ""},
      {"context and isOverwrite of other types",
       R"({"context": 7, "isOverwrite": "yes"})",
       true,
       {},
       "",
       false,
       ""},
      {"a bad item is dropped",
       R"({"configs": [{"key": "a", "op": 1, "value": ")" + value +
           R"("}, {"key": 3}]})",
       true,
       {"a"},
       "",
       false,
       ""},
      {"op 2 does not read the value",
       R"({"configs": [{"key": "a", "op": 2, "value": 5}]})",
       true,
       {"a"},
       "",
       false,
       ""},
      {"op 1 reads it",
       R"({"configs": [{"key": "a", "op": 1, "value": 5}]})",
       true,
       {},
       "",
       false,
       ""},
      {"op true fails the item",
       R"({"configs": [{"key": "a", "op": true}]})",
       true,
       {},
       "",
       false,
       ""},
      {"op out of the 32-bit range fails the item",
       R"({"configs": [{"key": "a", "op": 4294967297}]})",
       true,
       {},
       "",
       false,
       ""},
      {"null key fails the item",
       R"({"configs": [{"key": null}]})",
       true,
       {},
       "",
       false,
       ""},
      {"null members count as absent",
       R"({"configs": [{"key": "a", "op": null, "report": null,
           "bizContent": null, "debugInfo": null}]})",
       true,
       {"a"},
       "",
       false,
       ""},
      {"tab neither object nor null fails the item",
       R"({"configs": [{"key": "a", "bizContent": {"tab": 3}}]})",
       true,
       {},
       "",
       false,
       ""},
      {"all members",
       R"({"context": "c1", "isOverwrite": true, "bizData": "abc"})",
       true,
       {},
       "c1",
       true,
       "\"abc\"\n"},
      {"explicit null biz data",
       R"({"bizData": null})",
       true,
       {},
       "",
       false,
       "null\n"},
      {"not an object", "[]", false, {}, "", false, ""},
      {"comments are allowed",
       "{/* c */ \"context\": \"c/*not*/1\", // line\n \"msg\": \"//x\"}",
       true,
       {},
       "c/*not*/1",
       false,
       ""},
      {"an unterminated comment is not", "{/* c }", false, {}, "", false, ""},
      {"empty text", "", false, {}, "", false, ""},
  };
  for (const AnswerCase& c : cases) {
    PullResponse response;
    EXPECT_EQ(DecodeKestrandPullResponse(c.text, &response), c.ok) << c.name;
    if (!c.ok)
      continue;
    std::vector<std::string> keys;
    for (const Config& config : response.configs)
      keys.push_back(config.key);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(response.context, c.context) << c.name;
    EXPECT_EQ(response.is_overwrite, c.overwrite) << c.name;
    EXPECT_EQ(response.biz_data, c.biz_data) << c.name;
  }
}

// A fraction is cut toward zero, so -1.9 gives -1 where rounding down would give -2. An absent op
// reads as 0, and 2147483647, the largest int32_t, must still pass.
TEST(KestrandAnswerDecodeTest, ItemOps) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {R"({"key": "a"})", 0},
      {R"({"key": "a", "op": 1.9})", 1},
      {R"({"key": "a", "op": -1.9})", -1},
      {R"({"key": "a", "op": 2147483647})", 2147483647},
  };
  for (const auto& [text, op] : cases) {
    base::json::JsonValue json;
    ASSERT_TRUE(StringToJson(text, &json));
    Config config;
    ASSERT_TRUE(DecodeKestrandConfig(json, &config)) << text;
    EXPECT_EQ(config.op, op) << text;
  }
}

// An absent config_value_type reads as 1 and an absent switch_state as 0. Types are not converted:
// the number 5 is no config_value and the string "1" no switch_state.
TEST(KestrandAnswerDecodeTest, ValueDocuments) {
  struct Case {
    std::string value;
    bool ok;
    int32_t type;
    std::string config_value;
    int32_t switch_state;
  };
  const std::vector<Case> cases = {
      {R"({"config_value": "on", "switch_state": 1})", true, 1, "on", 1},
      {R"({"config_value_type": 3, "config_value": "{}"})", true, 3, "{}", 0},
      {"[]", false, 0, "", 0},
      {R"({"config_value": 5})", false, 0, "", 0},
      {R"({"switch_state": "1"})", false, 0, "", 0},
      {"", false, 0, "", 0},
      {"{broken", false, 0, "", 0},
      {"// note\n{\"config_value\": \"on\" /* set */}", true, 1, "on", 0},
  };
  for (const Case& c : cases) {
    Config config("k");
    config.value = c.value;
    // This text lies in the item, not in the value document, so finding it in the result shows
    // that the decoder carries it across.
    config.debug_info = "d";
    KestrandData data("k");
    EXPECT_EQ(DecodeKestrandDataFromConfig(config, &data), c.ok) << c.value;
    if (!c.ok)
      continue;
    EXPECT_EQ(data.config_value_type, c.type);
    EXPECT_EQ(data.config_value, c.config_value);
    EXPECT_EQ(data.switch_state, c.switch_state);
    EXPECT_EQ(data.debug_info, "d");
  }
}

TEST(KestrandStoredItemTest, CompactFormAndBack) {
  Config config("k");
  config.value = R"({"config_value":"v"})";
  config.op = 1;
  config.report.hit_sub_task_id = "12";
  config.biz_content.tab.exp_data = "e";
  const std::string text = EncodeStoredConfig(config);
  // An empty conditionID is left out of the tab, whereas an empty debugInfo is written. The value
  // is itself a string, so its inner quotes are escaped.
  EXPECT_EQ(text,
            R"({"bizContent":{"tab":{"expData":"e"}},"debugInfo":"","key":"k",)"
            R"("op":1,"report":{"hitSubTaskID":"12"},)"
            R"("value":"{\"config_value\":\"v\"}"})"
            "\n");
  // The text names its own key, so k wins over the storage key passed here.
  const Config back = ParseStoredConfig(text, "other");
  EXPECT_EQ(back.key, "k");
  EXPECT_EQ(back.value, config.value);
  EXPECT_EQ(back.op, 1);
  EXPECT_EQ(back.report.hit_sub_task_id, "12");
  EXPECT_EQ(back.biz_content.tab.exp_data, "e");
  EXPECT_EQ(back.biz_content.tab.condition_id, "");

  // With expData and conditionID both empty, the tab is written as null, not as an empty object.
  Config empty_tab("e");
  EXPECT_NE(EncodeStoredConfig(empty_tab).find(R"("tab":null)"),
            std::string::npos);
  const Config broken = ParseStoredConfig("{not json", "sk");
  EXPECT_EQ(broken.key, "sk");
  EXPECT_EQ(broken.value, "");
}

}  // namespace
}  // namespace kestrand
