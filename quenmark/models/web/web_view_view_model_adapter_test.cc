// The generated adapter of view-model type 47 (the embedded web view) through
// the exported view-model functions, against a recording view model: what
// each action text makes of the argument record, what is refused with which
// lines, and the JSON of the observed states.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/web/web_view_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Web {
namespace web_view_view_model_adapter_test {
namespace test = ::tv::test;
namespace {

constexpr char kKeyError[] = "parser json key error,key name:";

std::vector<std::string>* g_seen = nullptr;
void Note(std::string what) {
  if (g_seen)
    g_seen->push_back(std::move(what));
}

class RecordingWebView : public WebViewViewModelStub {
 protected:
  void HandleBindWebView(BindWebViewArgs&& a) override {
    Note("bind " + std::to_string(a.native_id));
    // A bound view shows an alert, so that its JSON form can be seen.
    AlertState alert;
    alert.id = a.native_id;
    alert.visible = true;
    alert.title = "t";
    alert_state_->SetValue(alert);
    LoadingState loading;
    loading.visible = true;
    loading.text = "x";
    loading_state_->SetValue(loading);
  }
  void HandleUnbindWebView(UnbindWebViewArgs&&) override { Note("unbind"); }
  void HandleClearState(ClearStateArgs&&) override { Note("clear"); }
  void HandlePerformAlertAction(PerformAlertActionArgs&& a) override {
    Note("alert " + std::to_string(a.id) + "/" +
         std::to_string(static_cast<uint64_t>(a.action)));
  }
};

class WebViewAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    ASSERT_TRUE(scoped_.bindings().BindViewModel(
        RegisterViewModel<47, RecordingWebView>()));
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

TEST_F(WebViewAdapterTest, ActionTextsAcceptedOrRefused) {
  const char* const kBindError =
      "parser json to TV::Web::WebViewViewModelStub::BindWebViewArgs error";
  const char* const kUnbindError =
      "parser json to TV::Web::WebViewViewModelStub::UnbindWebViewArgs error";
  const char* const kClearError =
      "parser json to TV::Web::WebViewViewModelStub::ClearStateArgs error";
  const char* const kAlertError =
      "parser json to TV::Web::WebViewViewModelStub::PerformAlertActionArgs "
      "error";
  const struct {
    int action;
    const char* text;
    const char* reached;    // what the view model was given; null: refused
    const char* key_error;  // the key refused, or null
    const char* line;       // another line the case writes, or null
  } cases[] = {
      {0, R"({"native_id":"12345"})", "bind 12345", nullptr, nullptr},
      {0, R"({"native_id":12345})", "bind 12345", nullptr, nullptr},
      {0, R"({"native_id":-4})", "bind -4", nullptr, nullptr},
      {0, R"({"native_id":"-9223372036854775808"})",
       "bind -9223372036854775808", nullptr, nullptr},
      {0, R"({"native_id":"abc"})", nullptr, "native_id", kBindError},
      {0, R"({"native_id":"9223372036854775808"})", nullptr, "native_id",
       kBindError},
      {0, R"({"native_id":true})", nullptr, "native_id", kBindError},
      {0, R"({"native_id":{"_value":"1","_type":"int64"}})", nullptr,
       "native_id", kBindError},
      {0, R"({})", nullptr, "native_id", kBindError},
      {1, "{}", "unbind", nullptr, nullptr},
      {1, R"({"any":[1]})", "unbind", nullptr, nullptr},
      {1, "", nullptr, nullptr, kUnbindError},
      {1, "7", nullptr, nullptr, kUnbindError},
      {2, "{}", "clear", nullptr, nullptr},
      {2, "[]", nullptr, nullptr, kClearError},
      // The record's default action (1) never stands in for a missing key.
      {3, R"({"id":5})", nullptr, "action", kAlertError},
      {3, R"({"id":5,"action":"4294967295"})", "alert 5/4294967295", nullptr,
       nullptr},
      {3, R"({"id":5,"action":"4294967296"})", nullptr, "action", kAlertError},
      {3, R"({"id":"-2","action":2})", "alert -2/2", nullptr, nullptr},
      // "id" fails first, so "action" is not read.
      {3, R"({"id":null,"action":"x"})", nullptr, "id", kAlertError},
      {4, "{}", nullptr, nullptr, "can not find struct_name by action_id:4"},
  };
  void* handle = KEVDAViewModelOf(47, 3);
  ASSERT_NE(handle, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.action) + " " + c.text);
    seen_.clear();
    const size_t refusals = log_.Count("HandleVmActionInternal error;");
    const size_t key_errors = log_.Count(kKeyError);
    const std::string key_line =
        std::string(kKeyError) + (c.key_error ? c.key_error : "");
    const size_t this_key = c.key_error ? log_.Count(key_line) : 0;
    const size_t lines = c.line ? log_.Count(c.line) : 0;
    KEVDAViewModelHandle(handle, c.action, c.text);
    Drain();
    if (c.reached) {
      EXPECT_EQ(seen_, (std::vector<std::string>{c.reached}));
      EXPECT_EQ(log_.Count("HandleVmActionInternal error;"), refusals);
    } else {
      EXPECT_TRUE(seen_.empty());
      EXPECT_EQ(log_.Count("HandleVmActionInternal error;"), refusals + 1);
    }
    // Reading stops at the first bad key.
    EXPECT_EQ(log_.Count(kKeyError), key_errors + (c.key_error ? 1 : 0));
    if (c.key_error) {
      EXPECT_EQ(log_.Count(key_line), this_key + 1);
    }
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), lines + 1);
    }
  }
  EXPECT_TRUE(KEVDAViewModelRelease(handle));
}

TEST_F(WebViewAdapterTest, StatesAreWrittenInTheirJsonForms) {
  void* handle = KEVDAViewModelOf(47, 3);
  ASSERT_NE(handle, nullptr);
  const struct {
    int state;
    std::vector<const char*> json;  // every text in order; empty: none
  } cases[] = {
      {0, {R"({"toast_text":""})"}},
      {2, {R"({"pop_self":false})"}},
      {3, {R"({"nav_url":""})"}},
      {4,
       {R"({"loading_state":{"visible":false,"text":""}})",
        R"({"loading_state":{"visible":true,"text":"x"}})"}},
      {5,
       {R"({"alert_state":{"id":{"_value":"0","_type":"int64"},"visible":false,)"
        R"("title":"","content":"","positive_btn_text":"","negative_btn_text":""}})",
        R"({"alert_state":{"id":{"_value":"-7","_type":"int64"},"visible":true,)"
        R"("title":"t","content":"","positive_btn_text":"","negative_btn_text":""}})"}},
      {6, {}},
  };
  std::vector<std::unique_ptr<test::Recorder>> recorders;
  for (const auto& c : cases) {
    recorders.push_back(std::make_unique<test::Recorder>());
    KEVDAViewModelObserveState(handle, c.state, &test::Recorder::OnText,
                               recorders.back()->Descriptor());
  }
  KEVDAViewModelHandle(handle, 0, R"({"native_id":-7})");
  Drain();
  for (size_t i = 0; i < recorders.size(); ++i) {
    SCOPED_TRACE(cases[i].state);
    std::vector<std::string> texts = recorders[i]->Texts();
    if (cases[i].json.empty()) {
      EXPECT_TRUE(texts.empty());
      EXPECT_EQ(recorders[i]->releases, 1);
      continue;
    }
    ASSERT_EQ(texts.size(), cases[i].json.size());
    for (size_t j = 0; j < texts.size(); ++j) {
      base::json::JsonValue got, want;
      ASSERT_EQ(got.ParseFromJson(texts[j], texts[j].size()), 0) << texts[j];
      ASSERT_EQ(want.ParseFromJson(cases[i].json[j], strlen(cases[i].json[j])),
                0);
      EXPECT_EQ(got.ToCompactString(), want.ToCompactString());
    }
  }
  EXPECT_TRUE(KEVDAViewModelRelease(handle));
  Drain();
}

}  // namespace
}  // namespace web_view_view_model_adapter_test
}  // namespace tv::Web
