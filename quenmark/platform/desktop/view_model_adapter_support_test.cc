/*
 * Feeds literal JSON texts to the readers, the record writers and the generated chat adapters, and
 * compares what comes out with what a page or a view model should get. The reader tests check
 * values and key errors, and the writer tests compare exact JSON text. In the adapter tests an
 * action text goes through a wrapper into a stub subclass that notes each handled action in
 * `seen`, while states travel the other way through `OnState` into a `Page`. Refusals are checked
 * twice, by nothing arriving and by the logged line. A `Page` has to outlive the view model that
 * it observes, because its descriptor is released through a pointer to it.
 */
#include "quenmark/platform/desktop/view_model_adapter_support.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/chat/chat_view_model_json.h"
#include "quenmark/generated/chat/chat_view_model_wrappers.h"
#include "quenmark/module_runtime/load_time_objects.h"

namespace tv {
namespace {

using base::json::JsonValue;

// A parse failure is recorded with the text but does not stop the test, so the caller goes on with
// whatever value resulted.
JsonValue Parse(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text, text.size()), base::json::kJsonParseOk)
      << text;
  return value;
}

// One member text read into each integer width: accepted or not, and the
// number stored.
struct IntegerCase {
  // Raw JSON placed after the key, so the quotes of a text belong to it: 3 is an integer and "3"
  // with its quotes is a string.
  const char* member;
  // Where an `_ok` flag is false, the number beside it is only a filler and is not compared.
  bool int32_ok;
  int32_t int32_value;
  bool uint32_ok;
  uint32_t uint32_value;
  bool int64_ok;
  int64_t int64_value;
};

TEST(ViewModelJsonReadTest, IntegersFromJsonIntegersAndDecimalTexts) {
  // Each row runs through all three widths, which shows where they part. 2147483648 is one above
  // the int32_t maximum, so it is refused there but fits uint32_t and int64_t. 4294967297 is 2^32
  // + 1 and fits int64_t alone; cutting it to its low 32 bits would have given 1.
  const IntegerCase cases[] = {
      {"3", true, 3, true, 3, true, 3},
      {"\"3\"", true, 3, true, 3, true, 3},
      {"\"+3\"", true, 3, true, 3, true, 3},
      // White space around the number is skipped, and the whole part of a
      // decimal fraction is taken.
      {"\" 3\"", true, 3, true, 3, true, 3},
      {"\"\\t 3 \"", true, 3, true, 3, true, 3},
      {"\"3.9\"", true, 3, true, 3, true, 3},
      {"\"3.\"", true, 3, true, 3, true, 3},
      {"\" -3.9\"", true, -3, false, 0, true, -3},
      // A text that only starts with a number is no number.
      {"\"12abc\"", false, 0, false, 0, false, 0},
      {"\"2x\"", false, 0, false, 0, false, 0},
      {"\"3.9x\"", false, 0, false, 0, false, 0},
      {"\"3 4\"", false, 0, false, 0, false, 0},
      {"\"0x10\"", false, 0, false, 0, false, 0},
      {"\"1e2\"", false, 0, false, 0, false, 0},
      {"\".5\"", false, 0, false, 0, false, 0},
      {"\"- 3\"", false, 0, false, 0, false, 0},
      {"\" \"", false, 0, false, 0, false, 0},
      {"3.5", false, 0, false, 0, false, 0},
      {"\"abc\"", false, 0, false, 0, false, 0},
      {"\"-\"", false, 0, false, 0, false, 0},
      {"\"\"", false, 0, false, 0, false, 0},
      {"null", false, 0, false, 0, false, 0},
      {"true", false, 0, false, 0, false, 0},
      {"{\"_value\":\"3\",\"_type\":\"int32\"}", false, 0, false, 0, false, 0},
      // Out of the field's range, or a sign the field cannot hold: refused,
      // never cut to the low bits or wrapped round.
      {"4294967297", false, 0, false, 0, true, 4294967297},
      {"2147483648", false, 0, true, 2147483648u, true, 2147483648},
      {"-2147483649", false, 0, false, 0, true, -2147483649},
      {"-2147483648", true, INT32_MIN, false, 0, true, -2147483648},
      {"4294967295", false, 0, true, 4294967295u, true, 4294967295},
      {"-1", true, -1, false, 0, true, -1},
      {"\"-1\"", true, -1, false, 0, true, -1},
      {"\"4294967296\"", false, 0, false, 0, true, 4294967296},
      {"\"2147483648\"", false, 0, true, 2147483648u, true, 2147483648},
      {"\"99999999999999999999\"", false, 0, false, 0, false, 0},
  };
  for (const IntegerCase& c : cases) {
    // The member text is spliced in unescaped, so the row "-1" without quotes becomes {"k":-1}.
    JsonValue object = Parse(std::string("{\"k\":") + c.member + "}");
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    EXPECT_EQ(vm_json::ReadMember(object, "k", i32), c.int32_ok) << c.member;
    EXPECT_EQ(vm_json::ReadMember(object, "k", u32), c.uint32_ok) << c.member;
    EXPECT_EQ(vm_json::ReadMember(object, "k", i64), c.int64_ok) << c.member;
    // The number is looked at only after an accepted read; what a refused read leaves in the
    // variable is not part of this check.
    if (c.int32_ok) {
      EXPECT_EQ(i32, c.int32_value) << c.member;
    }
    if (c.uint32_ok) {
      EXPECT_EQ(u32, c.uint32_value) << c.member;
    }
    if (c.int64_ok) {
      EXPECT_EQ(i64, c.int64_value) << c.member;
    }
  }
}

TEST(ViewModelJsonReadTest, OtherKindsAndTheKeyError) {
  kevda::test::LogCaptureForTest log;
  // One object serves the whole test, and each key is a separate case. The counts at the end rely
  // on "sb" and "missing" each being read just once.
  JsonValue object =
      Parse(R"({"b":true,"sb":"true","d":0.25,"sd":"1e2","di":2,"inf":"inf",)"
            R"("s":"x","n":null,"l":["a",3,"b"],"u":18446744073709551615,)"
            R"("e":"4294967295","ei":-4294967296,"en":"-1","ex":"2x",)"
            R"("dx":" 1e2x","dh":"0x10","df":"-.5","ds":" 2.5e1 ",)"
            R"("es":" 7.9","eb":"-4294967296","ep":"+4294967295"})");
  bool b = false;
  EXPECT_TRUE(vm_json::ReadMember(object, "b", b));
  EXPECT_TRUE(b);
  // The text "true" is not a boolean. This refusal is the one key error for "sb" counted at the
  // end.
  EXPECT_FALSE(vm_json::ReadMember(object, "sb", b));
  double d = 0;
  EXPECT_TRUE(vm_json::ReadMember(object, "d", d));
  EXPECT_EQ(d, 0.25);
  // Doubles take an exponent in a text, so "1e2" gives 100, while the integer readers refuse that
  // same text.
  EXPECT_TRUE(vm_json::ReadMember(object, "sd", d));
  EXPECT_EQ(d, 100.0);
  EXPECT_TRUE(vm_json::ReadMember(object, "di", d));
  EXPECT_EQ(d, 2.0);
  // Names of special values, trailing letters and hexadecimal texts are no numbers for a double
  // either.
  EXPECT_FALSE(vm_json::ReadMember(object, "inf", d));
  EXPECT_FALSE(vm_json::ReadMember(object, "dx", d));
  EXPECT_FALSE(vm_json::ReadMember(object, "dh", d));
  // A double may start with the decimal point: "-.5" reads as -0.5, although ".5" is refused for
  // an integer.
  EXPECT_TRUE(vm_json::ReadMember(object, "df", d));
  EXPECT_EQ(d, -0.5);
  // White space on both sides is skipped, and 2.5e1 is 25.
  EXPECT_TRUE(vm_json::ReadMember(object, "ds", d));
  EXPECT_EQ(d, 25.0);
  // The starting text shows that a refused read leaves the output alone. Null, a boolean, a number
  // and a list are tried in turn.
  std::string s = "kept";
  for (const char* key : {"n", "b", "d", "l"}) {
    EXPECT_FALSE(vm_json::ReadJsonString(object[key], s)) << key;
    EXPECT_EQ(s, "kept") << key;
  }
  EXPECT_TRUE(vm_json::ReadJsonString(object["s"], s));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(vm_json::ReadMember(object, "s", s));
  // A key that is present but null fails just as an absent one does; `ReadMember` reports both as
  // key errors.
  EXPECT_FALSE(vm_json::ReadMember(object, "n", s));
  EXPECT_FALSE(vm_json::ReadMember(object, "missing", s));
  // The old element proves that the list is emptied before reading. The 3 in the middle is no
  // string and is dropped, yet the list as a whole still reads as true.
  std::vector<std::string> list{"old"};
  EXPECT_TRUE(vm_json::ReadMember(object, "l", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  uint64_t u = 0;
  // 18446744073709551615 is the largest uint64_t. The same member does not fit int64_t, so the
  // read further down fails rather than turning it into -1.
  EXPECT_TRUE(vm_json::ReadMember(object, "u", u));
  EXPECT_EQ(u, UINT64_MAX);
  int64_t i = 0;
  EXPECT_FALSE(vm_json::ReadMember(object, "u", i));
  int64_t e = 0;
  EXPECT_TRUE(vm_json::ReadEnumMember(object, "e", e));
  EXPECT_EQ(e, 4294967295);
  // A JSON integer keeps all its 64 bits as an enumeration, so -2^32 comes back whole, unlike a
  // text, which has to fit 32 bits.
  EXPECT_TRUE(vm_json::ReadEnumMember(object, "ei", e));
  EXPECT_EQ(e, -4294967296);
  // An enumeration's text is read as an unsigned 32-bit number, a minus
  // sign negating within that range.
  EXPECT_TRUE(vm_json::ReadEnumMember(object, "en", e));
  // "-1" negated within 32 bits is 2^32 - 1 = 4294967295, stored as a positive number in the
  // 64-bit variable.
  EXPECT_EQ(e, 4294967295);
  // As with integers, leading white space is skipped and the fraction dropped, so " 7.9" gives 7.
  EXPECT_TRUE(vm_json::ReadEnumMember(object, "es", e));
  EXPECT_EQ(e, 7);
  EXPECT_TRUE(vm_json::ReadEnumMember(object, "ep", e));
  EXPECT_EQ(e, 4294967295);
  // The digits 4294967296 are one more than 32 bits can hold, so the text is refused even though
  // the JSON integer of the same value was accepted above.
  EXPECT_FALSE(vm_json::ReadEnumMember(object, "eb", e));
  EXPECT_FALSE(vm_json::ReadEnumMember(object, "ex", e));
  EXPECT_EQ(log.Count("parser json key error,key name:missing"), 1u);
  EXPECT_EQ(log.Count("parser json key error,key name:sb"), 1u);
}

TEST(ViewModelJsonWriteTest, NumbersEnumsAndLists) {
  // A single number is sent as an object holding its text and its type name. Floating-point values
  // get six decimals, so 0.1 becomes "0.100000".
  EXPECT_EQ(vm_json::ValueToJson(0.1).ToCompactString(),
            R"({"_value":"0.100000","_type":"double"})");
  EXPECT_EQ(vm_json::ValueToJson(1.5f).ToCompactString(),
            R"({"_value":"1.500000","_type":"float"})");
  EXPECT_EQ(vm_json::ValueToJson(int64_t{-5}).ToCompactString(),
            R"({"_value":"-5","_type":"int64"})");
  // Inside a list the doubles are bare JSON numbers without a type name, and the whole number 2 is
  // still written as 2.0.
  EXPECT_EQ(vm_json::ValueToJson(std::vector<double>{0.5, 2}).ToCompactString(),
            "[0.5,2.0]");
  EXPECT_EQ(vm_json::ValueToJson(std::vector<std::string>{}).ToCompactString(),
            "[]");
  Chat::Message message;
  message.state = 0x100000005;  // only the low 32 bits go out in a record
  JsonValue written = Chat::RecordToJson(message);
  // 0x100000005 is 2^32 + 5, so 5 remains. Enumerations go out as bare numbers, while an int64
  // member such as `server_index` is wrapped with its type.
  EXPECT_EQ(written["state"].ToCompactString(), "5");
  EXPECT_EQ(written["server_index"]["_type"].AsString(), "int64");
}

// The state records of the chat list, the answer item and the answer
// markdown as the page receives them.
TEST(ViewModelJsonWriteTest, ChatStateRecords) {
  // Left untouched so that its row pins the defaults a page sees, among them `has_earlier_more`
  // being true.
  Chat::MessageMetadataList empty_list;
  Chat::MessageMetadataList list;
  Chat::MessageMetadata metadata;
  metadata.type = 2;
  metadata.id = "m1";
  // This is 2^63, one above the int64_t maximum, so the row would show a minus sign if the value
  // were written as signed.
  metadata.timestamp = 9223372036854775808u;
  list.metadata_list.push_back(metadata);
  list.conversation_id = "c1";
  // `item_index` is not set, and its default of -1 goes out wrapped as an int32. `message_type` is
  // also -1 but appears bare, because it is written as an enumeration.
  Chat::SelectEditMode edit;
  edit.edit_type = 1;
  edit.message_type = -1;
  Chat::ChatToast toast;
  // 0x700000003 has 3 in its low 32 bits, and that is all the toast's row expects.
  toast.type = 0x700000003;
  Chat::InterruptedTips tips;
  tips.type = 4;
  Chat::Entities entities;
  Chat::Entity entity;
  entity.type = 1;
  entity.id = 4294967295u;
  entities.entities.push_back(entity);
  Chat::MessageContentInfo info;
  info.current_content_index = 2;
  info.total_content_count = 3;
  Chat::MarkdownData markdown;
  markdown.version = -4;
  Chat::ReplaceDataList replace;
  // The records are written while this table is built, so everything they are made from has to be
  // filled in above it.
  const struct {
    JsonValue written;
    const char* json;
  } cases[] = {
      {Chat::RecordToJson(empty_list),
       R"({"metadata_list":[],"has_earlier_more":true,"conversation_id":""})"},
      {Chat::RecordToJson(list),
       R"({"metadata_list":[{"type":2,"id":"m1","timestamp":)"
       R"({"_value":"9223372036854775808","_type":"uint64"}}],)"
       R"("has_earlier_more":true,"conversation_id":"c1"})"},
      {Chat::RecordToJson(edit),
       R"({"is_editing":false,"edit_type":1,"item_index":)"
       R"({"_value":"-1","_type":"int32"},"message_type":-1})"},
      {Chat::RecordToJson(toast), R"({"type":3})"},
      {Chat::RecordToJson(tips), R"({"type":4})"},
      {Chat::RecordToJson(Chat::Entities()), R"({"entities":[]})"},
      {Chat::RecordToJson(entities),
       R"({"entities":[{"type":1,"id":{"_value":"4294967295","_type":"uint32"}}]})"},
      {Chat::RecordToJson(info),
       R"({"current_content_index":{"_value":"2","_type":"uint32"},)"
       R"("total_content_count":{"_value":"3","_type":"uint32"}})"},
      {Chat::RecordToJson(markdown),
       R"({"markdown":"","version":{"_value":"-4","_type":"int64"},"msg_id":""})"},
      {Chat::RecordToJson(replace), R"({"replace_data_list":[]})"},
  };
  // The comparison is on the whole text, so the order of the members counts as well as their
  // values.
  for (const auto& c : cases)
    EXPECT_EQ(c.written.ToCompactString(), c.json);
}

// An answer item as the page drives it.
class TestAnswerItemViewModel : public Chat::ChatAItemViewModelStub {
 public:
  // Handled actions in order of arrival, one line each. It stays empty when the adapter refuses an
  // action.
  std::vector<std::string> seen;

 protected:
  void HandleBind(BindArgs&& args) override {
    // All fields are joined into one line, so a single comparison shows that each member landed in
    // its own field: "c/m/3" for conversation c, message m and index 3.
    seen.push_back(args.conversation_id + "/" + args.msg_id + "/" +
                   std::to_string(args.item_index));
  }
  void HandleUnBind(UnBindArgs&&) override { seen.push_back("unbind"); }
  void HandleSetChecked(SetCheckedArgs&& args) override {
    seen.push_back(args.checked ? "checked" : "unchecked");
  }
};

TEST(ChatAdapterTest, AnswerItemActionsTable) {
  kevda::test::LogCaptureForTest log;
  IViewModelWrapper* wrapper = Chat::ChatAItemViewModelWrapperInstance();
  const struct {
    int32_t action;
    const char* text;
    const char* seen;      // what the view model got, or null: refused
    const char* log_line;  // written for a refusal
  } cases[] = {
      {0, R"({"conversation_id":"c","msg_id":"m","item_index":3})", "c/m/3",
       nullptr},
      {0, R"({"conversation_id":"c","msg_id":"m","item_index":"3"})", "c/m/3",
       nullptr},
      {0, R"({"conversation_id":"c","msg_id":"m","item_index":"x"})", nullptr,
       "parser json key error,key name:item_index"},
      {0, R"({"conversation_id":"c","msg_id":"m","item_index":null})", nullptr,
       "parser json key error,key name:item_index"},
      {0, R"({"item_index":1})", nullptr,
       "parser json key error,key name:conversation_id"},
      {1, "{}", "unbind", nullptr},
      {1, "null", nullptr,
       "parser json to TV::Chat::ChatAItemViewModelStub::UnBindArgs error"},
      {2, R"({"checked":"true"})", nullptr,
       "parser json to TV::Chat::ChatAItemViewModelStub::SetCheckedArgs "
       "error"},
      {2, R"({"checked":false})", "unchecked", nullptr},
      {3, "{}", nullptr, "can not find struct_name by action_id:3"},
  };
  for (const auto& c : cases) {
    // A fresh view model for each row, so `seen` can hold only what that row caused.
    TestAnswerItemViewModel vm;
    // The log spans all rows, and two of them expect the same `item_index` error. The count is
    // therefore taken before the action and has to grow by exactly one: from 0 to 1 for "x", then
    // from 1 to 2 for null.
    const size_t lines = c.log_line ? log.Count(c.log_line) : 0;
    // The result has to agree with the delivery: true only for rows in which the view model
    // received something.
    EXPECT_EQ(wrapper->HandleVmAction(&vm, c.action, c.text), c.seen != nullptr)
        << c.text;
    if (c.seen) {
      EXPECT_EQ(vm.seen, std::vector<std::string>{c.seen}) << c.text;
    } else {
      EXPECT_TRUE(vm.seen.empty()) << c.text;
      EXPECT_EQ(log.Count(c.log_line), lines + 1) << c.text;
    }
  }
  // Bind without either name stops at the first.
  EXPECT_EQ(log.Count("parser json key error,key name:msg_id"), 0u);
}

// A markdown view model as the page sees it, with its text and actions kept
// for the test.
class TestMarkdownViewModel : public Chat::ChatAMarkdownViewModelStub {
 public:
  // Publishes a new markdown value to the observers. The version is fixed at 2, which the state
  // test looks for in the text sent.
  void SetText(std::string text) {
    Chat::MarkdownData data;
    data.markdown = std::move(text);
    data.version = 2;
    markdown_->Set(std::move(data));
  }
  std::vector<std::string> seen;

 protected:
  void HandleBind(BindArgs&& args) override {
    seen.push_back(args.conversation_id + "/" + args.msg_id + "/" +
                   std::to_string(args.content_index) + "/" +
                   std::to_string(args.entity_id));
  }
  void HandleUnBind(UnBindArgs&&) override { seen.push_back("unbind"); }
};

// The far side of an observation: the texts it was sent and how often its descriptor was released.
// A counter rather than a flag lets a second release show up.
struct Page {
  std::vector<std::string> texts;
  int released = 0;
};

// `ctx` is the `Page` that was put into the descriptor. The text is copied into a string, so the
// page does not depend on `json` after the call.
void OnState(const char* json, void* ctx) {
  static_cast<Page*>(ctx)->texts.emplace_back(json);
}
void OnRelease(void* ctx) {
  ++static_cast<Page*>(ctx)->released;
}

// The new descriptor belongs to `ObserveState` from the moment it is passed on, and the tests do
// not delete it. It keeps a plain pointer to `page`, so the page has to live until the release.
ArcDescriptor* DescriptorOf(Page& page) {
  return new ArcDescriptor{nullptr, &page, &OnRelease};
}

TEST(ChatAdapterTest, TheChatAdaptersAreRegisteredAtLoad) {
  for (int32_t type : {4, 6, 7})
    EXPECT_NE(ViewModelWrappers().count(type), 0u) << type;
  // Registering type 7 again with the wrapper's own instance succeeds, and the table holds that
  // same instance afterwards.
  EXPECT_TRUE(RegistryViewModelInstance(
      7, Chat::ChatAMarkdownViewModelWrapperInstance()));
  EXPECT_EQ(ViewModelWrappers().at(7),
            Chat::ChatAMarkdownViewModelWrapperInstance());
}

TEST(ChatAdapterTest, MarkdownActionsTable) {
  kevda::test::LogCaptureForTest log;
  IViewModelWrapper* wrapper = Chat::ChatAMarkdownViewModelWrapperInstance();
  TestMarkdownViewModel vm;
  // Kept in a named string because the rows store its `c_str()`, which has to stay valid through
  // the loop.
  const std::string bind_error =
      "parser json to TV::Chat::ChatAMarkdownViewModelStub::BindArgs error";
  // Unknown members such as "extra" are ignored. A text that is valid JSON but no object, like []
  // or null, gets the record error, while an empty text already fails in the parser. Action -1 is
  // logged as the unsigned number 4294967295.
  struct Case {
    int32_t action;
    const char* text;
    bool accepted;
    const char* log_line;
  } cases[] = {
      {0,
       R"({"conversation_id":"c","msg_id":"m","content_index":"1",)"
       R"("entity_id":2,"extra":1})",
       true, "json parser success"},
      {0, R"({"conversation_id":"c","msg_id":"m","content_index":1})", false,
       "parser json key error,key name:entity_id"},
      {0, "[]", false, bind_error.c_str()},
      {0, "null", false, bind_error.c_str()},
      {0, "", false, "json parser failed"},
      {1, "{}", true, "json parser success"},
      {1, "3", false,
       "parser json to TV::Chat::ChatAMarkdownViewModelStub::UnBindArgs "
       "error"},
      {2, "{}", false, "can not find struct_name by action_id:2"},
      {-1, "{}", false, "can not find struct_name by action_id:4294967295"},
  };
  size_t handled = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(wrapper->HandleVmAction(&vm, c.action, c.text), c.accepted)
        << c.action << " " << c.text;
    // Only asks for the line to be somewhere in the log so far, since "json parser success" can
    // come from more than one row.
    EXPECT_GE(log.Count(c.log_line), 1u) << c.log_line;
    handled += c.accepted;
  }
  // One view model takes all rows, so its entries have to match the number of accepted ones, here
  // two: the bind and the unbind.
  EXPECT_EQ(vm.seen.size(), handled);
  // The index was sent as the text "1" and the entity id as the integer 2, and both arrive as
  // numbers.
  EXPECT_EQ(vm.seen.front(), "c/m/1/2");
}

TEST(ChatAdapterTest, MarkdownStateGoesToThePageAndReleasesOnce) {
  kevda::test::LogCaptureForTest log;
  base::log::SetLogLevel(6);
  IViewModelWrapper* wrapper = Chat::ChatAMarkdownViewModelWrapperInstance();
  // Declared outside the block so that they still exist when the view model's end releases their
  // descriptors.
  Page first, second, unknown, no_callback;
  {
    TestMarkdownViewModel vm;
    // Observing sends the current value at once, which is why each page has two texts after a
    // single `SetText`.
    wrapper->ObserveState(&vm, 77, 1, &OnState, DescriptorOf(first));
    wrapper->ObserveState(&vm, 77, 1, &OnState, DescriptorOf(second));
    // State 9 is not in the table, so nothing is observed and the descriptor is released during
    // the call.
    wrapper->ObserveState(&vm, 77, 9, &OnState, DescriptorOf(unknown));
    // `ObserveStateForPage` puts the descriptor into its holder before it checks the callback, so
    // returning early still releases it.
    wrapper->ObserveState(&vm, 77, 1, nullptr, DescriptorOf(no_callback));
    EXPECT_EQ(unknown.released, 1);
    EXPECT_EQ(no_callback.released, 1);
    EXPECT_TRUE(unknown.texts.empty());
    // A streamed edit may end inside a character.
    vm.SetText("secret answer \xE4\xBD");
    // Fatal, unlike the other checks, because `back()` is called on the texts next.
    ASSERT_EQ(first.texts.size(), 2u);
    ASSERT_EQ(second.texts.size(), 2u);
    JsonValue state = Parse(first.texts.back());
    // E4 BD are the first two bytes of a three-byte UTF-8 character. Each of them is replaced by
    // U+FFFD, the bytes EF BF BD, so the page receives valid text with two replacement characters.
    EXPECT_EQ(state["markdown"]["markdown"].AsString(),
              "secret answer \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(state["markdown"]["version"]["_value"].AsString(), "2");
    EXPECT_EQ(first.released, 0);
  }
  // The observation held the descriptor as long as the view model lived, and the end of the block
  // released it exactly once.
  EXPECT_EQ(first.released, 1);
  EXPECT_EQ(second.released, 1);
  // Two pages with two values each make four lines; the two observations that came to nothing add
  // none.
  EXPECT_EQ(log.Count("state_name:markdown,state_value_size:"), 4u);
  // The log gives the name and size of a state but not its content, which may be a user's
  // conversation.
  EXPECT_EQ(log.Count("secret answer"), 0u);
}

// A tool bar as the page drives it: each handled action as one line.
class TestToolbarViewModel : public Chat::ChatAItemToolbarViewModelStub {
 public:
  // Replaces the whole list and publishes it to the observers of state 0.
  void SetButtons(std::vector<Chat::Button> buttons) {
    Chat::AToolbarButtons value;
    value.buttons = std::move(buttons);
    buttons_->Set(std::move(value));
  }
  std::vector<std::string> seen;

 protected:
  void HandleActive(ActiveArgs&& args) override {
    seen.push_back("active " + args.conversation_id + "/" + args.msg_id + "/" +
                   std::to_string(args.content_index) + "/" +
                   std::to_string(args.item_index));
  }
  void HandleDeactive(DeactiveArgs&&) override { seen.push_back("deactive"); }
  // The number is printed as the record holds it, so an id sent as the text "-1" shows up as
  // 4294967295.
  void HandleButtonClick(ButtonClickArgs&& args) override {
    seen.push_back("click " + std::to_string(args.id));
  }
  void HandleLikePanelClose(LikePanelCloseArgs&& args) override {
    seen.push_back("like " + std::to_string(args.panel_type));
  }
  void HandleDislikePanelClose(DislikePanelCloseArgs&& args) override {
    seen.push_back("dislike " + std::to_string(args.panel_type));
  }
};

TEST(ChatAdapterTest, ToolbarActionsTable) {
  kevda::test::LogCaptureForTest log;
  // Found through the registry as a page's call would find it; `at` throws if no adapter is
  // registered for type 9.
  IViewModelWrapper* wrapper = ViewModelWrappers().at(9);
  const std::string active_error =
      "parser json to TV::Chat::ChatAItemToolbarViewModelStub::ActiveArgs "
      "error";
  const struct {
    int32_t action;
    const char* text;
    const char* seen;      // what the view model got, or null: refused
    const char* log_line;  // written for a refusal
  } cases[] = {
      {0,
       R"({"conversation_id":"c","msg_id":"m","content_index":2,)"
       R"("item_index":5})",
       "active c/m/2/5", nullptr},
      // Digits in strings read as the integers would.
      {0,
       R"({"conversation_id":"c","msg_id":"m","content_index":"2",)"
       R"("item_index":" 5"})",
       "active c/m/2/5", nullptr},
      {0,
       R"({"conversation_id":"c","msg_id":"m","content_index":"2.9",)"
       R"("item_index":"-1"})",
       "active c/m/2/-1", nullptr},
      {0, R"({"conversation_id":"c","msg_id":"m","content_index":2})", nullptr,
       "parser json key error,key name:item_index"},
      {0,
       R"({"conversation_id":"c","msg_id":"m","content_index":3.5,)"
       R"("item_index":1})",
       nullptr, "parser json key error,key name:content_index"},
      {0,
       R"({"conversation_id":"c","msg_id":"m","content_index":"2x",)"
       R"("item_index":1})",
       nullptr, "parser json key error,key name:content_index"},
      {0,
       R"({"conversation_id":"c","msg_id":"m","content_index":4294967297,)"
       R"("item_index":1})",
       nullptr, "parser json key error,key name:content_index"},
      {0, "[]", nullptr, active_error.c_str()},
      {1, "{}", "deactive", nullptr},
      {1, R"({"unknown":1})", "deactive", nullptr},
      {1, "", nullptr, "json parser failed"},
      {1, "null", nullptr,
       "parser json to TV::Chat::ChatAItemToolbarViewModelStub::DeactiveArgs "
       "error"},
      {2, R"({"id":3})", "click 3", nullptr},
      // A negative number's text is its unsigned 32-bit value.
      {2, R"({"id":"-1"})", "click 4294967295", nullptr},
      {2, R"({"id":"4294967296"})", nullptr,
       "parser json key error,key name:id"},
      {2, R"({"id":true})", nullptr,
       "parser json to TV::Chat::ChatAItemToolbarViewModelStub::"
       "ButtonClickArgs error"},
      {3, R"({"panel_type":"1"})", "like 1", nullptr},
      {3, "{}", nullptr,
       "parser json to TV::Chat::ChatAItemToolbarViewModelStub::"
       "LikePanelCloseArgs error"},
      {4, R"({"panel_type":2})", "dislike 2", nullptr},
      {4, R"({"panel_type":"x"})", nullptr,
       "parser json to TV::Chat::ChatAItemToolbarViewModelStub::"
       "DislikePanelCloseArgs error"},
      {5, "{}", nullptr, "can not find struct_name by action_id:5"},
  };
  for (const auto& c : cases) {
    // Names the row in each failure below, so the individual checks need not repeat it.
    SCOPED_TRACE(std::to_string(c.action) + " " + c.text);
    TestToolbarViewModel vm;
    // Several rows expect the same line, for example the `content_index` key error, so only the
    // growth during this row counts.
    const size_t lines = c.log_line ? log.Count(c.log_line) : 0;
    EXPECT_EQ(wrapper->HandleVmAction(&vm, c.action, c.text),
              c.seen != nullptr);
    if (c.seen) {
      EXPECT_EQ(vm.seen, std::vector<std::string>{c.seen});
    } else {
      EXPECT_TRUE(vm.seen.empty());
      EXPECT_EQ(log.Count(c.log_line), lines + 1);
    }
  }
}

// The tables of one generated adapter, read through its own lookups.
TEST(ChatAdapterTest, ToolbarTablesThroughTheAdaptersLookups) {
  kevda::test::LogCaptureForTest log;
  Chat::ChatAItemToolbarViewModelWrapper wrapper;
  const char* const records[] = {"ActiveArgs", "DeactiveArgs",
                                 "ButtonClickArgs", "LikePanelCloseArgs",
                                 "DislikePanelCloseArgs"};
  const char* const states[] = {"buttons", "copy_text", "like_data",
                                "dislike_data", "toast"};
  // Both tables have five rows numbered from 0, so one loop covers the action ids and the state
  // ids.
  for (int32_t id = 0; id < 5; ++id) {
    EXPECT_EQ(wrapper.GetStructNameByActionId(id), records[id]) << id;
    EXPECT_EQ(wrapper.GetBasicTypeValueName(id), states[id]) << id;
  }
  // An id past the end and a negative one both give an empty name instead of failing.
  EXPECT_EQ(wrapper.GetStructNameByActionId(5), "");
  EXPECT_EQ(wrapper.GetStructNameByActionId(-1), "");
  EXPECT_EQ(wrapper.GetBasicTypeValueName(5), "");
  EXPECT_EQ(log.Count("can not find value_name, please check idl,state_id:5"),
            1u);
  // The record named by the table is read and handed over; a text that is
  // not that record reaches nothing.
  TestToolbarViewModel vm;
  // Here the caller supplies the record name itself, skipping the lookup by action id.
  EXPECT_TRUE(
      wrapper.HandleVmActionInternal(&vm, 2, "ButtonClickArgs", R"({"id":3})"));
  // The text is a valid object, but it lacks the required `panel_type`, so the action is refused
  // and `seen` keeps only the click.
  EXPECT_FALSE(wrapper.HandleVmActionInternal(&vm, 3, "LikePanelCloseArgs",
                                              R"({"id":3})"));
  EXPECT_EQ(vm.seen, std::vector<std::string>{"click 3"});
}

// Each adapter's lines name it as their source, also the lines of the
// readers and checks that the adapters share.
TEST(ChatAdapterTest, AdapterLinesNameTheirViewModel) {
  const struct {
    int32_t type;
    int32_t action;
    const char* text;
    const char* line;  // a text of a line the refusal writes
    const char* source;
  } cases[] = {
      {9, 0, R"({"conversation_id":"c","msg_id":"m","content_index":1})",
       "parser json key error,key name:item_index",
       "kevda_chat_a_item_toolbar_view_model"},
      {9, 0, R"({"conversation_id":"c","msg_id":"m","content_index":1})",
       "parser json to TV::Chat::ChatAItemToolbarViewModelStub::ActiveArgs "
       "error",
       "kevda_chat_a_item_toolbar_view_model"},
      {6, 1, "", "json parser failed", "kevda_chat_a_item_view_model"},
      {7, 2, "{}", "can not find struct_name by action_id:2",
       "kevda_chat_a_markdown_view_model"},
      {45, 0, "{}", "can not find struct_name by action_id:0",
       "kevda_ai_pic_edit_view_model"},
      // An acronym stays one word.
      {40, 99, "{}", "can not find struct_name by action_id:99",
       "kevda_asr_temporary_msg_view_model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new capture for each row, so the lines counted below come from this one action.
    kevda::test::LogCaptureForTest log;
    // The same toolbar view model is passed to adapters of other types. This works because every
    // row is refused before a record is handed over; a row that is accepted should use a view
    // model of the adapter's own type.
    TestToolbarViewModel vm;
    EXPECT_FALSE(
        ViewModelWrappers().at(c.type)->HandleVmAction(&vm, c.action, c.text));
    std::istringstream text(log.Text());
    size_t found = 0;
    for (std::string line; std::getline(text, line);) {
      if (line.find(c.line) == std::string::npos)
        continue;
      ++found;
      // The colon closes the source name, so a longer name that merely starts the same way does
      // not match.
      EXPECT_NE(line.find(std::string("[IDL][") + c.source + ":"),
                std::string::npos)
          << line;
    }
    // Catches a line logged twice, and also a line that is missing, in which case the check inside
    // the loop would not have run at all.
    EXPECT_EQ(found, 1u);
  }
}

TEST(ChatAdapterTest, ToolbarStatesAsThePageReadsThem) {
  IViewModelWrapper* wrapper = ViewModelWrappers().at(9);
  // The pages outlive the view model, which releases their descriptors.
  Page buttons, copy, like, dislike, toast, unknown;
  TestToolbarViewModel vm;
  // State ids 0 to 4 follow the order of the adapter's table, and each state gets its own page so
  // that their texts do not mix.
  wrapper->ObserveState(&vm, 1, 0, &OnState, DescriptorOf(buttons));
  wrapper->ObserveState(&vm, 1, 1, &OnState, DescriptorOf(copy));
  wrapper->ObserveState(&vm, 1, 2, &OnState, DescriptorOf(like));
  wrapper->ObserveState(&vm, 1, 3, &OnState, DescriptorOf(dislike));
  wrapper->ObserveState(&vm, 1, 4, &OnState, DescriptorOf(toast));
  wrapper->ObserveState(&vm, 1, 5, &OnState, DescriptorOf(unknown));
  EXPECT_TRUE(unknown.texts.empty());
  EXPECT_EQ(unknown.released, 1);
  ASSERT_EQ(buttons.texts.size(), 1u);
  // The text is parsed and written again in compact form, so its spacing does not matter. The
  // state's name is the outer key, and the record's own `buttons` member lies inside it.
  EXPECT_EQ(Parse(buttons.texts[0]).ToCompactString(),
            R"({"buttons":{"buttons":[]}})");
  Chat::Button copy_button;
  // 2^32 + 2, so the page should see an id of 2.
  copy_button.id = 0x100000002;
  copy_button.enable = true;
  // `enable` is left unset and goes out as false.
  Chat::Button share;
  share.id = 5;
  vm.SetButtons({copy_button, share});
  ASSERT_EQ(buttons.texts.size(), 2u);
  EXPECT_EQ(Parse(buttons.texts[1]).ToCompactString(),
            R"({"buttons":{"buttons":[{"id":2,"enable":true},)"
            R"({"id":5,"enable":false}]}})");
  // Still one text: setting the buttons sent nothing to the page that observes `copy_text`.
  ASSERT_EQ(copy.texts.size(), 1u);
  EXPECT_EQ(Parse(copy.texts[0]).ToCompactString(), R"({"copy_text":""})");
  ASSERT_EQ(like.texts.size(), 1u);
  ASSERT_EQ(dislike.texts.size(), 1u);
  EXPECT_EQ(Parse(like.texts[0]).ToCompactString(),
            R"({"like_data":{"is_selected":false}})");
  EXPECT_EQ(Parse(dislike.texts[0]).ToCompactString(),
            R"({"dislike_data":{"is_selected":false}})");
  ASSERT_EQ(toast.texts.size(), 1u);
  // A toast that was not set is still sent on observing, with type 0.
  EXPECT_EQ(Parse(toast.texts[0]).ToCompactString(), R"({"toast":{"type":0}})");
}

}  // namespace
}  // namespace tv
