#include "quenmark/src/platform/Desktop/view_model_adapter_support.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/framework/src/runtime/log_capture_for_test.h"
#include "quenmark/src/generated/chat/chat_view_model_json.h"
#include "quenmark/src/generated/chat/chat_view_model_wrappers.h"
#include "quenmark/src/module_runtime/load_time_objects.h"

namespace tv {
namespace {

using base::json::JsonValue;

JsonValue Parse(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text, text.size()), base::json::kJsonParseOk)
      << text;
  return value;
}

// One member text read into each integer width: accepted or not, and the
// number stored.
struct IntegerCase {
  const char* member;
  bool int32_ok;
  int32_t int32_value;
  bool uint32_ok;
  uint32_t uint32_value;
  bool int64_ok;
  int64_t int64_value;
};

TEST(ViewModelJsonReadTest, IntegersFromJsonIntegersAndDecimalTexts) {
  const IntegerCase cases[] = {
      {"3", true, 3, true, 3, true, 3},
      {"\"3\"", true, 3, true, 3, true, 3},
      {"\" 3\"", true, 3, true, 3, true, 3},
      {"\"3.9\"", true, 3, true, 3, true, 3},
      {"\"12abc\"", true, 12, true, 12, true, 12},
      {"3.5", false, 0, false, 0, false, 0},
      {"\"abc\"", false, 0, false, 0, false, 0},
      {"\"-\"", false, 0, false, 0, false, 0},
      {"\"\"", false, 0, false, 0, false, 0},
      {"null", false, 0, false, 0, false, 0},
      {"true", false, 0, false, 0, false, 0},
      {"{\"_value\":\"3\",\"_type\":\"int32\"}", false, 0, false, 0, false, 0},
      {"4294967297", true, 1, true, 1, true, 4294967297},
      {"\"-1\"", true, -1, true, 4294967295u, true, -1},
      {"\"4294967296\"", false, 0, false, 0, true, 4294967296},
      {"\"2147483648\"", false, 0, true, 2147483648u, true, 2147483648},
      {"\"99999999999999999999\"", false, 0, false, 0, false, 0},
  };
  for (const IntegerCase& c : cases) {
    JsonValue object = Parse(std::string("{\"k\":") + c.member + "}");
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    EXPECT_EQ(vm_json::ReadMember(object, "k", i32), c.int32_ok) << c.member;
    EXPECT_EQ(vm_json::ReadMember(object, "k", u32), c.uint32_ok) << c.member;
    EXPECT_EQ(vm_json::ReadMember(object, "k", i64), c.int64_ok) << c.member;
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
  JsonValue object =
      Parse(R"({"b":true,"sb":"true","d":0.25,"sd":" 1e2x","di":2,"inf":"inf",)"
            R"("s":"x","n":null,"l":["a",3,"b"],"u":18446744073709551615,)"
            R"("e":"-1","ei":-4294967296})");
  bool b = false;
  EXPECT_TRUE(vm_json::ReadMember(object, "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(vm_json::ReadMember(object, "sb", b));
  double d = 0;
  EXPECT_TRUE(vm_json::ReadMember(object, "d", d));
  EXPECT_EQ(d, 0.25);
  EXPECT_TRUE(vm_json::ReadMember(object, "sd", d));
  EXPECT_EQ(d, 100.0);
  EXPECT_TRUE(vm_json::ReadMember(object, "di", d));
  EXPECT_EQ(d, 2.0);
  EXPECT_FALSE(vm_json::ReadMember(object, "inf", d));
  std::string s;
  EXPECT_TRUE(vm_json::ReadMember(object, "s", s));
  EXPECT_FALSE(vm_json::ReadMember(object, "n", s));
  EXPECT_FALSE(vm_json::ReadMember(object, "missing", s));
  std::vector<std::string> list{"old"};
  EXPECT_TRUE(vm_json::ReadMember(object, "l", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  uint64_t u = 0;
  EXPECT_TRUE(vm_json::ReadMember(object, "u", u));
  EXPECT_EQ(u, UINT64_MAX);
  int64_t i = 0;
  EXPECT_FALSE(vm_json::ReadMember(object, "u", i));
  int64_t e = 0;
  EXPECT_TRUE(vm_json::ReadEnumMember(object, "e", e));
  EXPECT_EQ(e, 4294967295);
  EXPECT_TRUE(vm_json::ReadEnumMember(object, "ei", e));
  EXPECT_EQ(e, -4294967296);
  EXPECT_EQ(log.Count("parser json key error,key name:missing"), 1u);
  EXPECT_EQ(log.Count("parser json key error,key name:sb"), 1u);
}

TEST(ViewModelJsonWriteTest, NumbersEnumsAndLists) {
  EXPECT_EQ(vm_json::ValueToJson(0.1).ToCompactString(),
            R"({"_value":"0.100000","_type":"double"})");
  EXPECT_EQ(vm_json::ValueToJson(1.5f).ToCompactString(),
            R"({"_value":"1.500000","_type":"float"})");
  EXPECT_EQ(vm_json::ValueToJson(int64_t{-5}).ToCompactString(),
            R"({"_value":"-5","_type":"int64"})");
  EXPECT_EQ(vm_json::ValueToJson(std::vector<double>{0.5, 2}).ToCompactString(),
            "[0.5,2.0]");
  EXPECT_EQ(vm_json::ValueToJson(std::vector<std::string>{}).ToCompactString(),
            "[]");
  Chat::Message message;
  message.state = 0x100000005;  // only the low 32 bits go out in a record
  JsonValue written = Chat::RecordToJson(message);
  EXPECT_EQ(written["state"].ToCompactString(), "5");
  EXPECT_EQ(written["server_index"]["_type"].AsString(), "int64");
}

// A markdown view model as the page sees it, with its text and actions kept
// for the test.
class TestMarkdownViewModel : public Chat::ChatAMarkdownViewModelStub {
 public:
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

struct Page {
  std::vector<std::string> texts;
  int released = 0;
};

void OnState(const char* json, void* ctx) {
  static_cast<Page*>(ctx)->texts.emplace_back(json);
}
void OnRelease(void* ctx) {
  ++static_cast<Page*>(ctx)->released;
}

ArcDescriptor* DescriptorOf(Page& page) {
  return new ArcDescriptor{nullptr, &page, &OnRelease};
}

TEST(ChatAdapterTest, TheChatAdaptersAreRegisteredAtLoad) {
  for (int32_t type : {4, 6, 7})
    EXPECT_NE(ViewModelWrappers().count(type), 0u) << type;
  EXPECT_FALSE(RegistryViewModelInstance(
      7, Chat::ChatAMarkdownViewModelWrapperInstance()));
  EXPECT_EQ(ViewModelWrappers().at(7),
            Chat::ChatAMarkdownViewModelWrapperInstance());
}

TEST(ChatAdapterTest, MarkdownActionsTable) {
  kevda::test::LogCaptureForTest log;
  IViewModelWrapper* wrapper = Chat::ChatAMarkdownViewModelWrapperInstance();
  TestMarkdownViewModel vm;
  const std::string bind_error =
      "parser json to TV::Chat::ChatAMarkdownViewModelStub::BindArgs error";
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
    EXPECT_GE(log.Count(c.log_line), 1u) << c.log_line;
    handled += c.accepted;
  }
  EXPECT_EQ(vm.seen.size(), handled);
  EXPECT_EQ(vm.seen.front(), "c/m/1/2");
}

TEST(ChatAdapterTest, MarkdownStateGoesToThePageAndReleasesOnce) {
  kevda::test::LogCaptureForTest log;
  base::log::SetLogLevel(6);
  IViewModelWrapper* wrapper = Chat::ChatAMarkdownViewModelWrapperInstance();
  Page first, second, unknown, no_callback;
  {
    TestMarkdownViewModel vm;
    wrapper->ObserveState(&vm, 77, 1, &OnState, DescriptorOf(first));
    wrapper->ObserveState(&vm, 77, 1, &OnState, DescriptorOf(second));
    wrapper->ObserveState(&vm, 77, 9, &OnState, DescriptorOf(unknown));
    wrapper->ObserveState(&vm, 77, 1, nullptr, DescriptorOf(no_callback));
    EXPECT_EQ(unknown.released, 1);
    EXPECT_EQ(no_callback.released, 1);
    EXPECT_TRUE(unknown.texts.empty());
    // A streamed edit may end inside a character.
    vm.SetText("secret answer \xE4\xBD");
    ASSERT_EQ(first.texts.size(), 2u);
    ASSERT_EQ(second.texts.size(), 2u);
    JsonValue state = Parse(first.texts.back());
    EXPECT_EQ(state["markdown"]["markdown"].AsString(),
              "secret answer \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(state["markdown"]["version"]["_value"].AsString(), "2");
    EXPECT_EQ(first.released, 0);
  }
  EXPECT_EQ(first.released, 1);
  EXPECT_EQ(second.released, 1);
  EXPECT_EQ(log.Count("state_name:markdown,state_value_size:"), 4u);
  EXPECT_EQ(log.Count("secret answer"), 0u);
}

}  // namespace
}  // namespace tv
