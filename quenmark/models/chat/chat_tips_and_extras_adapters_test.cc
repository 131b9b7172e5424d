// The generated adapters of the tips (types 15 and 17), the picture-edit
// entry (46), the web view (47) and the picture-edit list (45, which no view
// model stands behind): what each action text makes of the argument record,
// what is refused with which lines, and the JSON of the observed states.
// Types 15, 17 and 47 are reached through the exported view-model functions
// against recording view models, type 46 through them against the real one
// over kAiPicEditList.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/ai_pic_edit/ai_pic_edit_type_models.h"
#include "quenmark/generated/ai_pic_edit/ai_pic_edit_view_model_wrappers.h"
#include "quenmark/generated/ai_pic_edit/ai_pic_edit_view_models.h"
#include "quenmark/generated/chat/chat_view_models.h"
#include "quenmark/generated/web/web_view_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/adapter_texts_for_test.h"
#include "quenmark/models/ai_pic_edit/ai_pic_edit_models_registration.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Chat {
namespace chat_tips_and_extras_adapters_test {
namespace {

constexpr char kKeyError[] = "parser json key error,key name:";

void OnMain(base::OnceClosure work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

// What the recording view models were given, in order.
std::vector<std::string>* g_seen = nullptr;
void Note(std::string what) {
  if (g_seen)
    g_seen->push_back(std::move(what));
}

class RecordingSecurityTips : public ChatASecurityTipsViewModelStub {
 protected:
  void HandleBind(BindArgs&& a) override {
    Note("bind " + a.c_id + "/" + a.msg_id + "/" +
         std::to_string(a.content_index) + "/" + std::to_string(a.entity_id));
  }
  void HandleUnbind(UnbindArgs&&) override { Note("unbind"); }
};

class RecordingInterruptedTips
    : public ChatAbnormalInterruptedTipsViewModelStub {
 public:
  RecordingInterruptedTips() {
    // A tip in its loading form and a toast, as the page may observe them.
    InterruptedTips tips;
    tips.type = 1;
    tips_->SetValue(tips);
    ChatToast toast;
    toast.type = 3;
    toast_->SetValue(toast);
  }

 protected:
  void HandleBind(BindArgs&& a) override {
    Note("bind [" + a.c_id + "]/[" + a.msg_id + "]");
  }
  void HandleUnbind(UnbindArgs&&) override { Note("unbind"); }
  void HandleClick(ClickArgs&&) override { Note("click"); }
};

class RecordingWebView : public Web::WebViewViewModelStub {
 public:
  RecordingWebView() {
    Web::AlertState alert;
    alert.id = -7;
    alert.title = "T";
    alert_state_->SetValue(alert);
  }

 protected:
  void HandleBindWebView(BindWebViewArgs&& a) override {
    Note("bind web " + std::to_string(a.native_id));
  }
  void HandleUnbindWebView(UnbindWebViewArgs&&) override { Note("unbind web"); }
  void HandleClearState(ClearStateArgs&&) override { Note("clear"); }
  void HandlePerformAlertAction(PerformAlertActionArgs&& a) override {
    Note("alert " + std::to_string(a.id) + " " + std::to_string(a.action));
  }
};

// Stands in for the view model type 45 never has, to observe its adapter.
class PicEditListStandIn : public kevda::ViewModel {
 public:
  PicEditListStandIn() {
    AiPicEdit::AiPicEditVMTemplateData data;
    AiPicEdit::AiPicEditVMTemplate item;
    item.templateDesc = "Sketch";
    item.templateID = "s1";
    item.aiPicEditVMTemplateType = 4294967295u;
    item.templateInfo.imageUrl = "https://p/s1.png";
    item.templateInfo.prompt = "draw \"it\"";
    item.templateAction = 2;
    data.imageTemplate.push_back(item);
    CreateTypedState<AiPicEdit::AiPicEditVMTemplateData>(0, data);
    AiPicEdit::AiPicEditVMData edit;
    edit.is_editing = true;
    edit.url = "u";
    edit.width = 1080;
    edit.height = -1;
    CreateTypedState<AiPicEdit::AiPicEditVMData>(1, edit);
  }

 protected:
  bool OnHandle(int32_t, kevda::TypedActionArgs&&) override {
    Note("reached 45");
    return true;
  }
};

class ChatExtrasAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<15, RecordingSecurityTips>()));
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<17, RecordingInterruptedTips>()));
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<47, RecordingWebView>()));
    AiPicEdit::RegisterAiPicEditModels(scoped_.bindings());
    scoped_.Init("");
  }
  void TearDown() override {
    EXPECT_TRUE(test::ScopedMainLooper::Drain());
    g_seen = nullptr;
  }
  static void Drain() { ASSERT_TRUE(test::ScopedMainLooper::Drain()); }

  kevda::test::LogCaptureForTest log_;
  std::vector<std::string> seen_;
  test::ScopedMainLooper main_;
  test::ScopedTestRuntime scoped_;
};

TEST_F(ChatExtrasAdaptersTest, ActionTextsAcceptedOrRefused) {
  const std::string kSecurity =
      "parser json to TV::Chat::ChatASecurityTipsViewModelStub::";
  const std::string kInterrupted =
      "parser json to TV::Chat::ChatAbnormalInterruptedTipsViewModelStub::";
  const std::string kWeb = "parser json to TV::Web::WebViewViewModelStub::";
  const struct {
    int type;
    int action;
    const char* text;
    const char* reached;    // what the view model was given; null: refused
    const char* key_error;  // the key refused, or null
    std::string line;       // another line the case writes, or empty
  } cases[] = {
      // 64-bit indexes, whole, as integers or decimal text.
      {15, 0,
       R"({"c_id":"c","msg_id":"m","content_index":2,"entity_id":4294967296})",
       "bind c/m/2/4294967296", nullptr, ""},
      {15, 0,
       R"({"c_id":"c","msg_id":"m","content_index":"-2","entity_id":"4294967296"})",
       "bind c/m/-2/4294967296", nullptr, ""},
      // A text that only starts with a number is no number.
      {15, 0,
       R"({"c_id":"c","msg_id":"m","content_index":" -2x","entity_id":"4294967296"})",
       nullptr, "content_index", kSecurity + "BindArgs error"},
      {15, 0,
       R"({"c_id":"c","msg_id":"m","content_index":2,"entity_id":{"_value":"1","_type":"int64"}})",
       nullptr, "entity_id", kSecurity + "BindArgs error"},
      {15, 0, R"({"c_id":"c","msg_id":"m","content_index":2})", nullptr,
       "entity_id", kSecurity + "BindArgs error"},
      {15, 0,
       R"({"c_id":1,"msg_id":"m","content_index":2,"entity_id":"9223372036854775808"})",
       nullptr, "c_id", kSecurity + "BindArgs error"},
      {15, 1, R"({"any":[1]})", "unbind", nullptr, ""},
      {15, 1, "null", nullptr, nullptr, kSecurity + "UnbindArgs error"},
      {15, 2, "{}", nullptr, nullptr,
       "can not find struct_name by action_id:2"},
      // Empty texts are texts.
      {17, 0, R"({"c_id":"","msg_id":""})", "bind []/[]", nullptr, ""},
      {17, 0, R"({"c_id":"c","msg_id":5})", nullptr, "msg_id",
       kInterrupted + "BindArgs error"},
      {17, 0, R"({"msg_id":"m"})", nullptr, "c_id",
       kInterrupted + "BindArgs error"},
      {17, 1, "{}", "unbind", nullptr, ""},
      {17, 2, R"({"x":1})", "click", nullptr, ""},
      {17, 2, "[]", nullptr, nullptr, kInterrupted + "ClickArgs error"},
      {17, 2, "{not json", nullptr, nullptr, kInterrupted + "ClickArgs error"},
      {17, 3, "{}", nullptr, nullptr,
       "can not find struct_name by action_id:3"},
      // Every action of type 46 is refused before its text is read.
      {46, 0, "{}", nullptr, nullptr,
       "can not find struct_name by action_id:0"},
      {46, 5, "not json", nullptr, nullptr,
       "can not find struct_name by action_id:5"},
      {47, 0, R"({"native_id":"12345"})", "bind web 12345", nullptr, ""},
      {47, 0, R"({"native_id":12345})", "bind web 12345", nullptr, ""},
      {47, 0, R"({"native_id":"-12"})", "bind web -12", nullptr, ""},
      {47, 0, R"({"native_id":"-12abc"})", nullptr, "native_id",
       kWeb + "BindWebViewArgs error"},
      {47, 0, R"({"native_id":"abc"})", nullptr, "native_id",
       kWeb + "BindWebViewArgs error"},
      {47, 0, R"({"native_id":"9223372036854775808"})", nullptr, "native_id",
       kWeb + "BindWebViewArgs error"},
      {47, 0, R"({"native_id":true})", nullptr, "native_id",
       kWeb + "BindWebViewArgs error"},
      {47, 0, R"({"native_id":{"_value":"1","_type":"int64"}})", nullptr,
       "native_id", kWeb + "BindWebViewArgs error"},
      {47, 1, "{}", "unbind web", nullptr, ""},
      {47, 2, "7", nullptr, nullptr, kWeb + "ClearStateArgs error"},
      {47, 3, R"({"id":1,"action":"4294967295"})", "alert 1 4294967295",
       nullptr, ""},
      {47, 3, R"({"id":1,"action":"4294967296"})", nullptr, "action",
       kWeb + "PerformAlertActionArgs error"},
      {47, 3, R"({"id":1})", nullptr, "action",
       kWeb + "PerformAlertActionArgs error"},
      {47, 4, "{}", nullptr, nullptr,
       "can not find struct_name by action_id:4"},
  };
  void* handles[] = {KEVDAViewModelOf(15, 3), KEVDAViewModelOf(17, 3),
                     KEVDAViewModelOf(46, 3), KEVDAViewModelOf(47, 3)};
  auto handle_of = [&](int type) {
    return handles[type == 15 ? 0 : type == 17 ? 1 : type == 46 ? 2 : 3];
  };
  for (void* handle : handles)
    ASSERT_NE(handle, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.action) + " " +
                 c.text);
    seen_.clear();
    const size_t refusals = log_.Count("HandleVmActionInternal error;");
    const size_t key_errors = log_.Count(kKeyError);
    const size_t lines = c.line.empty() ? 0 : log_.Count(c.line);
    const size_t named =
        c.key_error ? log_.Count(std::string(kKeyError) + c.key_error) : 0;
    KEVDAViewModelHandle(handle_of(c.type), c.action, c.text);
    Drain();
    if (c.reached) {
      EXPECT_EQ(seen_, (std::vector<std::string>{c.reached}));
    } else {
      EXPECT_TRUE(seen_.empty());
    }
    EXPECT_EQ(log_.Count("HandleVmActionInternal error;"),
              refusals + (c.reached ? 0 : 1));
    // Reading stops at the first bad key.
    EXPECT_EQ(log_.Count(kKeyError), key_errors + (c.key_error ? 1 : 0));
    if (c.key_error) {
      EXPECT_EQ(log_.Count(std::string(kKeyError) + c.key_error), named + 1);
    }
    if (!c.line.empty()) {
      EXPECT_EQ(log_.Count(c.line), lines + 1);
    }
  }
  for (void* handle : handles)
    EXPECT_TRUE(KEVDAViewModelRelease(handle));
}

TEST_F(ChatExtrasAdaptersTest, StatesAreWrittenInTheirJsonForms) {
  base::log::SetLogLevel(6);
  void* security = KEVDAViewModelOf(15, 3);
  void* tip = KEVDAViewModelOf(17, 3);
  void* entry = KEVDAViewModelOf(46, 3);
  void* web = KEVDAViewModelOf(47, 3);
  const struct {
    void* handle;
    int state;
    const char* json;  // null: nothing registered
  } cases[] = {
      {security, 0, R"({"tips":""})"},
      {security, 1, nullptr},
      {tip, 0, R"({"tips":{"type":1}})"},
      {tip, 1, R"({"toast":{"type":3}})"},
      {tip, 2, nullptr},
      {entry, 0,
       R"({"edit_state":{"is_editing":false,"url":"",)"
       R"("width":{"_value":"0","_type":"int32"},)"
       R"("height":{"_value":"0","_type":"int32"},)"
       R"("index":{"_value":"0","_type":"int32"}}})"},
      {entry, 1, nullptr},
      {web, 0, R"({"toast_text":""})"},
      {web, 1, R"({"nav_scheme":""})"},
      {web, 2, R"({"pop_self":false})"},
      {web, 3, R"({"nav_url":""})"},
      {web, 4, R"({"loading_state":{"visible":false,"text":""}})"},
      {web, 5,
       R"({"alert_state":{"id":{"_value":"-7","_type":"int64"},"visible":false,)"
       R"("title":"T","content":"","positive_btn_text":"",)"
       R"("negative_btn_text":""}})"},
      {web, 6, nullptr},
  };
  std::vector<std::unique_ptr<test::Recorder>> recorders;
  for (const auto& c : cases) {
    recorders.push_back(std::make_unique<test::Recorder>());
    KEVDAViewModelObserveState(c.handle, c.state, &test::Recorder::OnText,
                               recorders.back()->Descriptor());
  }
  Drain();
  for (size_t i = 0; i < recorders.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> texts = recorders[i]->Texts();
    if (!cases[i].json) {
      EXPECT_TRUE(texts.empty());
      EXPECT_EQ(recorders[i]->releases, 1);
      continue;
    }
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(tv::test::CompactJson(texts[0]),
              tv::test::CompactJson(cases[i].json));
  }

  // The entry follows kAiPicEditList: a picture entered, then left.
  OnMain([] {
    std::optional<AiPicEdit::AiPicEditListBizModelProxy> model =
        AiPicEdit::AiPicEditListBizModelProxy::Create();
    ASSERT_TRUE(model);
    AiPicEdit::AiPicEditListBizModelStub::EnterAIEditModeArgs enter;
    enter.url = "https://img.test/p.png?sig=secret";
    enter.width = 1080;
    enter.height = 720;
    enter.index = -1;
    model->EnterAIEditMode(std::move(enter));
    model->ExitAIEditMode({});
  });
  Drain();
  std::vector<std::string> texts = recorders[5]->Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(
      tv::test::CompactJson(texts[1]),
      tv::test::CompactJson(R"({"edit_state":{"is_editing":true,)"
                            R"("url":"https://img.test/p.png?sig=secret",)"
                            R"("width":{"_value":"1080","_type":"int32"},)"
                            R"("height":{"_value":"720","_type":"int32"},)"
                            R"("index":{"_value":"-1","_type":"int32"}}})"));
  EXPECT_EQ(texts[2], texts[0]);
  // The signed address's query stays out of the log.
  EXPECT_EQ(log_.Count("secret"), 0u);
  EXPECT_EQ(log_.Count("enter ai edit mode https://img.test/p.png?***(10)"
                       "width: 1080height: 720"),
            1u);

  for (void* handle : {security, tip, entry, web})
    EXPECT_TRUE(KEVDAViewModelRelease(handle));
  Drain();
}

// Type 45 has an adapter and no view model: the exports never reach it;
// called directly it refuses every action and writes both records.
TEST_F(ChatExtrasAdaptersTest, ThePictureEditListAdapterStandsIdle) {
  ASSERT_EQ(ViewModelWrappers().count(45), 1u);
  IViewModelWrapper* adapter = ViewModelWrappers()[45];
  EXPECT_EQ(adapter, AiPicEdit::AiPicEditViewModelWrapperInstance());
  EXPECT_EQ(KEVDAViewModelOf(45, 3), nullptr);

  auto list = std::make_shared<PicEditListStandIn>();
  bool accepted = true;
  OnMain([&] { accepted = adapter->HandleVmAction(list.get(), 0, "{}"); });
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(log_.Count("can not find struct_name by action_id:0"), 1u);

  const struct {
    int state;
    const char* json;
  } cases[] = {
      {0,
       R"({"data":{"imageTemplate":[{"templateDesc":"Sketch","templateID":"s1",)"
       R"("aiPicEditVMTemplateType":{"_value":"4294967295","_type":"uint32"},)"
       R"("templateInfo":{"imageUrl":"https://p/s1.png","prompt":"draw \"it\""},)"
       R"("templateAction":{"_value":"2","_type":"uint32"}}],)"
       R"("textTemplate":[],"success":false}})"},
      {1, R"({"edit_state":{"is_editing":true,"url":"u",)"
          R"("width":{"_value":"1080","_type":"int32"},)"
          R"("height":{"_value":"-1","_type":"int32"},)"
          R"("index":{"_value":"0","_type":"int32"}}})"},
  };
  // Each observer lives in the stand-in's state until the stand-in goes.
  std::vector<std::unique_ptr<test::Recorder>> recorders;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    recorders.push_back(std::make_unique<test::Recorder>());
    test::Recorder* recorder = recorders.back().get();
    OnMain([&] {
      adapter->ObserveState(list.get(), 1, c.state, &test::Recorder::OnText,
                            recorder->Descriptor());
    });
    Drain();
    std::vector<std::string> texts = recorder->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(tv::test::CompactJson(texts[0]), tv::test::CompactJson(c.json));
  }
  OnMain([&] { list.reset(); });
  Drain();
}

}  // namespace
}  // namespace chat_tips_and_extras_adapters_test
}  // namespace tv::Chat
