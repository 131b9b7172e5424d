// The generated adapters of the input box's view models (types 42, 43, 44
// and 48) through the exported view-model functions, against recording view
// models: what each action text reaches or why it is refused, and the JSON
// of every state (43 and 44 have none: the observation is released at once).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/chat/chat_view_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/adapter_texts_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Chat {
namespace chat_input_adapters_test {
namespace test = ::tv::test;
namespace {

constexpr char kKeyError[] = "parser json key error,key name:";

std::vector<std::string>* g_seen = nullptr;
void Note(std::string what) {
  if (g_seen)
    g_seen->push_back(std::move(what));
}

class RecordingStrip : public ChatInputRecommendViewModelStub {
 protected:
  void HandleRefreshHotRecommend(RefreshHotRecommendArgs&& a) override {
    Note("refresh " + std::to_string(a.count));
  }
  void HandleClickInputRecommend(ClickInputRecommendArgs&& a) override {
    Note("click " + std::to_string(a.index) + " " + a.recommend_text + " " +
         a.recommend_id + " " + std::to_string(a.recommend_type));
  }
  void HandleShowTemporaryChatIfNeed(ShowTemporaryChatIfNeedArgs&&) override {
    Note("temporary");
  }
  void HandleClosekKyboard(ClosekKyboardArgs&&) override { Note("close"); }
};

class RecordingTextInput : public ChatInputTextInputViewModelStub {
 protected:
  void HandleInputFocusChanged(InputFocusChangedArgs&& a) override {
    Note("focus " + std::to_string(a.new_state));
  }
  void HandleInputTextChanged(InputTextChangedArgs&& a) override {
    Note("text " + std::to_string(a.has_text) + " " + a.text + " " +
         std::to_string(a.is_not_confirmed_input));
  }
};

class RecordingPowerButtons : public ChatInputPowerButtonsViewModelStub {
 protected:
  void HandleSearchTypeChanged(SearchTypeChangedArgs&& a) override {
    Note("search " + std::to_string(a.search_type));
  }
};

class RecordingQuickView : public ChatInputBoxQuickViewViewModelStub {
 public:
  RecordingQuickView() {
    ChatInputBoxQuickViewPinneditems pinned;
    ChatInputBoxQuickViewItem item;
    item.item_type = 4;
    item.item_id = "s<1>";
    item.title = "Draw \"it\"";
    item.pinned = true;
    pinned.chat_input_box_quick_view_pinned_items.push_back(item);
    quick_view_pannied_items_->SetValue(pinned);
  }

 protected:
  void HandleUserPinSkill(UserPinSkillArgs&& a) override {
    Note("pin " + a.skill_id + " " + std::to_string(a.is_cancel_top));
  }
  void HandleUserQuickBarShowCount(UserQuickBarShowCountArgs&& a) override {
    Note("count " + std::to_string(a.show_count));
  }
};

class ChatInputAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<42, RecordingStrip>()));
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<43, RecordingTextInput>()));
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<44, RecordingPowerButtons>()));
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<48, RecordingQuickView>()));
    scoped_.Init("");
    for (int type : {42, 43, 44, 48}) {
      handles_[type] = KEVDAViewModelOf(type, 3);
      ASSERT_NE(handles_[type], nullptr) << type;
    }
  }
  void TearDown() override {
    for (auto& [type, handle] : handles_)
      EXPECT_TRUE(KEVDAViewModelRelease(handle));
    EXPECT_TRUE(test::ScopedMainLooper::Drain());
    g_seen = nullptr;
  }
  static void Drain() { ASSERT_TRUE(test::ScopedMainLooper::Drain()); }

  kevda::test::LogCaptureForTest log_;
  std::vector<std::string> seen_;
  // Outlive the handles: a release reaches its observers' recorders.
  std::vector<std::unique_ptr<test::Recorder>> recorders_;
  std::map<int, void*> handles_;
  test::ScopedMainLooper main_;
  test::ScopedTestRuntime scoped_;
};

TEST_F(ChatInputAdaptersTest, ActionTextsAcceptedOrRefused) {
  const struct {
    int type;
    int action;
    const char* text;
    const char* reached;    // what the view model was given; null: refused
    const char* key_error;  // the key refused, or null
  } cases[] = {
      {42, 0, R"({"count":4})", "refresh 4", nullptr},
      {42, 0, R"({"count":"x"})", nullptr, "count"},
      {42, 1,
       R"({"index":2,"recommend_text":"wea<b>","recommend_id":"g3","recommend_type":1})",
       "click 2 wea<b> g3 1", nullptr},
      {42, 1, R"({"index":2,"recommend_text":"t","recommend_id":"g"})", nullptr,
       "recommend_type"},
      {42, 2, "{}", "temporary", nullptr},
      {42, 3, "{}", "close", nullptr},
      {42, 4, "{}", nullptr, nullptr},
      {43, 0, R"({"new_state":1})", "focus 1", nullptr},
      {43, 1,
       R"({"has_text":true,"text":"天气","is_not_confirmed_input":true})",
       "text 1 天气 1", nullptr},
      {43, 1, R"({"has_text":"yes","text":"a","is_not_confirmed_input":false})",
       nullptr, "has_text"},
      {43, 2, "{}", nullptr, nullptr},
      {44, 0, R"({"search_type":0})", "search 0", nullptr},
      {44, 0, "[]", nullptr, nullptr},
      {44, 1, "{}", nullptr, nullptr},
      {48, 0, R"({"skill_id":"s1","is_cancel_top":true})", "pin s1 1", nullptr},
      {48, 0, R"({"skill_id":"s1"})", nullptr, "is_cancel_top"},
      {48, 1, R"({"show_count":-3})", "count -3", nullptr},
      {48, 2, "{}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.action) + " " +
                 c.text);
    seen_.clear();
    const size_t refusals = log_.Count("HandleVmActionInternal error;");
    const size_t key_errors = log_.Count(kKeyError);
    const size_t named =
        c.key_error ? log_.Count(std::string(kKeyError) + c.key_error) : 0;
    KEVDAViewModelHandle(handles_[c.type], c.action, c.text);
    Drain();
    if (c.reached) {
      EXPECT_EQ(seen_, (std::vector<std::string>{c.reached}));
    } else {
      EXPECT_TRUE(seen_.empty());
    }
    EXPECT_EQ(log_.Count("HandleVmActionInternal error;"),
              refusals + (c.reached ? 0 : 1));
    EXPECT_EQ(log_.Count(kKeyError), key_errors + (c.key_error ? 1 : 0));
    if (c.key_error) {
      EXPECT_EQ(log_.Count(std::string(kKeyError) + c.key_error), named + 1);
    }
  }
}

TEST_F(ChatInputAdaptersTest, StatesAreWrittenInTheirJsonForms) {
  const struct {
    int type;
    int state;
    const char* json;  // null: released at once
  } cases[] = {
      {42, 0,
       R"({"input_recommend_list":{"type":2,)"
       R"("input_recommend_items":[]}})"},
      {42, 1, R"({"is_temporary_chat":false})"},
      {42, 2, nullptr},
      {43, 0, nullptr},
      {44, 0, nullptr},
      {48, 0,
       R"({"quick_view_pannied_items":{"chat_input_box_quick_view_pinned_items":[)"
       R"({"item_type":{"_value":"4","_type":"int32"},"item_id":"s<1>",)"
       R"("image_url":"","title":"Draw \"it\"","sub_title":"","disable":false,)"
       R"("selected":false,"pinned":true,)"
       R"("pinned_index":{"_value":"0","_type":"int64"}}]}})"},
      {48, 1,
       R"({"quick_view_skill_items":{"chat_input_box_quick_view_skill_items":[]}})"},
      {48, 2,
       R"({"quick_view_all_items":{"chat_input_box_quick_view_all_items":[]}})"},
      {48, 3,
       R"({"user_pin_result":{"success":false,"msg":"","skill_id":""}})"},
      {48, 4, R"({"user_pin_push_call_back":{"received_push":false}})"},
      {48, 5, nullptr},
  };
  std::vector<std::unique_ptr<test::Recorder>>& recorders = recorders_;
  for (const auto& c : cases) {
    recorders.push_back(std::make_unique<test::Recorder>());
    KEVDAViewModelObserveState(handles_[c.type], c.state,
                               &test::Recorder::OnText,
                               recorders.back()->Descriptor());
  }
  Drain();
  for (size_t i = 0; i < recorders.size(); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].type) + "/" +
                 std::to_string(cases[i].state));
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
}

}  // namespace
}  // namespace chat_input_adapters_test
}  // namespace tv::Chat
