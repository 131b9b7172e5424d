// The example feature's three view models through the exported view-model
// functions, on the real runtime with the built string table: the states
// each action leaves, the texts in English and Chinese, the image pick
// against a stand-in of the platform channel, and what a released page
// leaves behind.
#include "quenmark/models/example/example_view_model_impl.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/localization/localization_service.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/example/example_channel_stand_in_for_test.h"
#include "quenmark/models/example/example_fixture_for_test.h"
#include "quenmark/models/example/example_view_model_for_test.h"

namespace tv::Example::test {
namespace example_view_model_impl_test {
namespace {

using Stub = ExampleViewModelStub;

int64_t g_now_ns = 1'000'000'000'000;
int64_t TestNow() {
  return g_now_ns;
}

// The expected text of the 22 values, formatted by the C library itself.
std::string FormattedEnglish() {
  char text[2048];
  std::snprintf(
      text, sizeof(text),
      "String: %s, Integer: %d, Long integer: %ld, Long long integer: %lld, "
      "Octal: %o, Long octal: %lo, Long long octal: %llo, Hexadecimal: %x, "
      "Long hexadecimal: %lx, Long long hexadecimal: %llx, Uppercase "
      "hexadecimal: %X, Long uppercase hexadecimal: %lX, Long long uppercase "
      "hexadecimal: %llX, Unsigned: %u, Long unsigned: %lu, Long long "
      "unsigned: %llu, Float: %f, Double: %lf, Scientific notation: %e, "
      "Scientific notation double: %le, Uppercase scientific notation: %E, "
      "Uppercase scientific notation double: %lE",
      "Hello, World", -123, -1234567890L, -1234567890123456789LL, 255u,
      0xFFFFul, 0x7FFFFFFFFFFFFFFFull, 255u, 0xFFFFul, 0x7FFFFFFFFFFFFFFFull,
      255u, 0xFFFFul, 0x7FFFFFFFFFFFFFFFull, 4294967295u, 4294967295ul,
      18446744073709551615ull, static_cast<double>(3.1415926f), 3.1415926535898,
      static_cast<double>(31415.926f), 31415.926535898,
      static_cast<double>(31415.926f), 31415.926535898);
  return text;
}

base::json::JsonValue Parse(const std::string& text) {
  base::json::JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text, text.size()), 0) << text;
  return json;
}

class ExampleViewModelTest : public ExampleRuntimeTest {
 protected:
  ExampleViewModelTest() {
    ChannelScript::Reset();
    ExampleViewModelTestPeer::SetClock(&TestNow);
  }
  ~ExampleViewModelTest() override {
    // The pages a failed case left open go with the runtime, and their
    // observers release descriptors of the recorders: before those go.
    runtime_.UnInit();
    ExampleViewModelTestPeer::SetClock(nullptr);
    Drain();
    ChannelScript::Reset();
  }

  static void Drain() { ASSERT_TRUE(tv::test::ScopedMainLooper::Drain()); }

  static void SetLanguage(const std::string& tag) {
    auto* service = dynamic_cast<kevda::LocalizationServiceImpl*>(
        kevda::QueryLocalizationService());
    ASSERT_NE(service, nullptr);
    service->SetCurrentLanguageTag(tag);
    Drain();
  }

  // A page of `type`, with every state in `states` observed.
  void* Open(int type, const std::vector<int>& states) {
    void* handle = KEVDAViewModelOf(type, 3);
    EXPECT_NE(handle, nullptr);
    for (int state : states) {
      recorders_.push_back(std::make_unique<tv::test::Recorder>());
      KEVDAViewModelObserveState(handle, state, &tv::test::Recorder::OnText,
                                 recorders_.back()->Descriptor());
    }
    Drain();
    return handle;
  }
  // The last value written of observed state number `index` under `key`.
  base::json::JsonValue Last(size_t index, const char* key) {
    std::vector<std::string> texts = recorders_.at(index)->Texts();
    EXPECT_FALSE(texts.empty()) << key;
    return texts.empty() ? base::json::JsonValue() : Parse(texts.back())[key];
  }
  std::vector<std::string> Titles(size_t index) {
    std::vector<std::string> out;
    for (const std::string& text : recorders_.at(index)->Texts())
      out.push_back(Parse(text)["title"].AsString());
    return out;
  }
  // Releases the page and waits until its observers have let their
  // descriptors go.
  void Release(void* handle) {
    EXPECT_TRUE(KEVDAViewModelRelease(handle));
    Drain();
  }
  void Act(void* handle, int action, const std::string& text) {
    KEVDAViewModelHandle(handle, action, text.c_str());
    Drain();
  }
  bool WaitForMessages(size_t index, size_t count) {
    return base::threading::test::WaitUntil(
        [&] {
          Drain();
          return Last(index, "messages")["messages"].Size() == count;
        },
        10000);
  }
  static int64_t LiveCount() {
    int64_t count = -1;
    OnMain([&] { count = ExampleViewModelImpl::live_count(); });
    return count;
  }

  tv::test::ScopedPlatformChannels channels_{
      StandInExampleChannel::Factories()};
  std::vector<std::unique_ptr<tv::test::Recorder>> recorders_;
};

constexpr char kSend1[] =
    R"({"conversation_id":"c1","msg_id":"m1","message":"first","timestamp":"5"})";
constexpr char kSend2[] =
    R"({"conversation_id":"c2","msg_id":"m2","message":"second","timestamp":6})";

TEST_F(ExampleViewModelTest, TextsFollowTheLanguage) {
  const struct {
    const char* tag;
    const char* title;
    const char* send;
    const char* pick;
    const char* panel_title;
    const char* switch_env;
    const char* basic_info;
  } cases[] = {
      {"en", "No message", "Send Message", "Pick Image",
       "DebugAssistant（With ViewModel）", "Switch Env", "Basic Info"},
      {"zh-CN", "当前无新消息", "发送消息", "选择图片",
       "调试助手（接入了独立ViewModel）", "切换环境", "基本信息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    SetLanguage(c.tag);
    recorders_.clear();
    void* page =
        Open(1, {Stub::kStateTitle, Stub::kStateSendButtonText,
                 Stub::kStatePickImageButtonText, Stub::kStateFormattedContent,
                 Stub::kStateSendButtonEnabled, Stub::kStateMessages,
                 Stub::kStateBackgroundImagePath});
    EXPECT_EQ(Last(0, "title").AsString(), c.title);
    EXPECT_EQ(Last(1, "send_button_text").AsString(), c.send);
    EXPECT_EQ(Last(2, "pick_image_button_text").AsString(), c.pick);
    const std::string formatted = Last(3, "formatted_content").AsString();
    if (std::string(c.tag) == "en") {
      EXPECT_EQ(formatted, FormattedEnglish());
    } else {
      EXPECT_EQ(formatted.rfind("字符串：Hello, World，整数：-123，", 0), 0u)
          << formatted;
      EXPECT_NE(formatted.find("长长无符号：18446744073709551615，"),
                std::string::npos);
    }
    EXPECT_TRUE(Last(4, "send_button_enabled").AsBoolean());
    base::json::JsonValue messages = Last(5, "messages");
    EXPECT_EQ(messages["conversation_id"].AsString(), "");
    EXPECT_TRUE(messages["messages"].IsArray());
    EXPECT_EQ(messages["messages"].Size(), 0u);
    EXPECT_EQ(Last(6, "background_image_path").AsString(), "");

    void* panel = Open(2, {0, 1, 2, 3});
    EXPECT_EQ(Last(7, "current_env").AsString(), "");
    EXPECT_EQ(Last(8, "title").AsString(), c.panel_title);
    EXPECT_EQ(Last(9, "switch_env_button_text").AsString(), c.switch_env);
    EXPECT_EQ(Last(10, "basic_info_button_text").AsString(), c.basic_info);
    Release(page);
    Release(panel);
  }
  SetLanguage("zh-CN");
}

TEST_F(ExampleViewModelTest, ASendJoinsTheListTwoSecondsLater) {
  // The loopers' clock, moved on by the case: the send joins at its due
  // time to the millisecond, without the case waiting for it.
  base::threading::test::ManualClock clock;
  SetLanguage("en");
  void* page = Open(1, {Stub::kStateTitle, Stub::kStateSendButtonEnabled,
                        Stub::kStateMessages});
  Act(page, Stub::kActionSendMessage, kSend1);
  EXPECT_EQ(Last(0, "title").AsString(), "Sending message 1 (1/1)");
  EXPECT_FALSE(Last(1, "send_button_enabled").AsBoolean());
  EXPECT_EQ(Last(2, "messages")["messages"].Size(), 0u);
  clock.Advance(
      std::chrono::milliseconds(ExampleViewModelImpl::kSendDelayMs - 1));
  Drain();
  EXPECT_EQ(Last(2, "messages")["messages"].Size(), 0u);
  EXPECT_FALSE(Last(1, "send_button_enabled").AsBoolean());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitForMessages(2, 1));
  EXPECT_EQ(Last(0, "title").AsString(), "Message Count: 1");
  EXPECT_TRUE(Last(1, "send_button_enabled").AsBoolean());
  base::json::JsonValue messages = Last(2, "messages");
  EXPECT_EQ(messages["conversation_id"].AsString(), "c1");
  EXPECT_EQ(messages["messages"][0]["content"].AsString(), "first");
  EXPECT_EQ(messages["messages"][0]["msg_id"].AsString(), "m1");

  // DeleteMessage never takes a message off the list.
  Act(page, Stub::kActionDeleteMessage, R"({"msg_id":"m1","forever":true})");
  EXPECT_EQ(Last(2, "messages")["messages"].Size(), 1u);
  Release(page);
  SetLanguage("zh-CN");
}

// A second send within 2000 ms drops the first, which never joins.
TEST_F(ExampleViewModelTest, ASecondSendReplacesTheOneStillWaiting) {
  // The send timer falls due by this clock, so the case moves time on
  // instead of waiting for it.
  base::threading::test::ManualClock clock;
  SetLanguage("en");
  void* page = Open(1, {Stub::kStateTitle, Stub::kStateMessages});
  Act(page, Stub::kActionSendMessage, kSend1);
  Act(page, Stub::kActionSendMessage, kSend2);
  // The second send sets the same title (the list is still empty), which
  // is no change to pass on.
  EXPECT_EQ(Titles(0), (std::vector<std::string>{"No message",
                                                 "Sending message 1 (1/1)"}));
  clock.Advance(std::chrono::milliseconds(ExampleViewModelImpl::kSendDelayMs));
  ASSERT_TRUE(WaitForMessages(1, 1));
  base::json::JsonValue messages = Last(1, "messages");
  EXPECT_EQ(messages["conversation_id"].AsString(), "c2");
  EXPECT_EQ(messages["messages"][0]["msg_id"].AsString(), "m2");
  EXPECT_EQ(Last(0, "title").AsString(), "Message Count: 1");
  // Nothing more comes: the first send is gone for good, also once its
  // time has long passed.
  clock.Advance(
      std::chrono::milliseconds(2 * ExampleViewModelImpl::kSendDelayMs));
  Drain();
  EXPECT_EQ(Last(1, "messages")["messages"].Size(), 1u);
  Release(page);
  SetLanguage("zh-CN");
}

// The send timer belongs to the view model; its task must not keep a
// released page's view model alive.
TEST_F(ExampleViewModelTest, AReleasedPageWithASendWaitingIsFreed) {
  EXPECT_EQ(LiveCount(), 0);
  void* page = Open(1, {});
  EXPECT_EQ(LiveCount(), 1);
  Act(page, Stub::kActionSendMessage, kSend1);
  Release(page);
  Drain();
  EXPECT_EQ(LiveCount(), 0);
}

// Each page subscribes to the badge event for "example" and the live count
// at its creation; the tick counts the targets in order, so a target of
// the test's own, sorted after the pages', tells how many there are.
TEST_F(ExampleViewModelTest, BadgeTargetsCountThePagesAlive) {
  // Installed before the model exists, so that its timer ticks on it.
  base::threading::test::ManualClock clock;
  const auto period =
      std::chrono::milliseconds(ExampleBizModelImpl::kTickIntervalMs);
  auto ticked = [&](size_t n, const std::vector<int32_t>& counts) {
    clock.Advance(period);
    return WaitOnMain([&] { return counts.size() >= n; });
  };
  ExampleBizModelImpl* model = Model();
  ASSERT_NE(model, nullptr);
  void* first = Open(1, {});   // "example1"
  void* second = Open(1, {});  // "example2"
  std::vector<int32_t> counts;
  auto scope = std::make_shared<std::optional<kevda::AsyncScope>>();
  OnMain([&] {
    scope->emplace();
    ExampleBizModelProxy(model).SubscribeBadgeInfoChangedEvent(
        **scope, kevda::EventTarget(std::string("example3")),
        [&](const ExampleBizModelStub::BadgeInfoChangedEvent& e) {
          counts.push_back(e.badge_count);
        });
  });
  ASSERT_TRUE(ticked(1, counts));
  Release(first);
  ASSERT_TRUE(ticked(2, counts));
  // The second page keeps "example2" after the first has gone.
  OnMain([&] { EXPECT_EQ(counts, (std::vector<int32_t>{2, 1})); });
  Release(second);
  ASSERT_TRUE(ticked(3, counts));
  OnMain([&] {
    scope->reset();
    EXPECT_EQ(counts, (std::vector<int32_t>{2, 1, 0}));
  });
}

TEST_F(ExampleViewModelTest, DeleteStoresTheMessagesConfigValue) {
  base::threading::test::ManualClock clock;
  const auto wait =
      std::chrono::milliseconds(ExampleBizModelImpl::kAnswerDelayMs);
  ExampleBizModelImpl* model = Model();
  ASSERT_NE(model, nullptr);
  void* page = Open(1, {});
  Act(page, Stub::kActionDeleteMessage,
      R"({"msg_id":"m9","forever":false,"deleted_at":"12.5"})");
  // The store is written when the model's wait ends.
  clock.Advance(wait);
  auto found =
      std::make_shared<std::optional<ExampleBizModelStub::GetConfigResult>>();
  auto scope = std::make_shared<std::optional<kevda::AsyncScope>>();
  OnMain([&] {
    scope->emplace();
    ExampleBizModelStub::GetConfigArgs get;
    get.key = "m9";
    ExampleBizModelProxy(model)
        .GetConfig(**scope, get)
        ->OnResult([found](const ExampleBizModelStub::GetConfigResult& r) {
          *found = r;
        });
  });
  clock.Advance(wait);
  ASSERT_TRUE(WaitOnMain([&] { return found->has_value(); }));
  EXPECT_TRUE((*found)->found);
  EXPECT_EQ((*found)->value.value_a, 4);
  EXPECT_EQ((*found)->value.text, "");
  EXPECT_EQ((*found)->value.value_b, 0);
  EXPECT_EQ((*found)->value.value_c, 0);
  EXPECT_TRUE((*found)->value.flag);
  Release(page);
  OnMain([&] { scope->reset(); });
}

TEST_F(ExampleViewModelTest, PickImageAsksForThePermissionOnlyWhenNeeded) {
  const struct {
    const char* what;
    std::optional<bool> granted;
    std::optional<int64_t> request_answer;
    std::optional<std::vector<std::string>> picked;
    std::vector<std::string> calls;
    const char* background;
    const char* log_line;
  } cases[] = {
      {"granted",
       true,
       0x10,
       std::vector<std::string>{"/a.png", "/b.png", "/c.png"},
       {"grant 16", "pick 1 1", "share /a.png"},
       "/a.png",
       nullptr},
      {"asked and granted",
       false,
       0x11,
       std::vector<std::string>{"/d.png"},
       {"grant 16", "request 16", "pick 1 1", "share /d.png"},
       "/d.png",
       nullptr},
      {"state failed, asked",
       std::nullopt,
       0x10,
       std::vector<std::string>{"/e.png"},
       {"grant 16", "request 16", "pick 1 1", "share /e.png"},
       "/e.png",
       nullptr},
      {"asked, not granted",
       false,
       0x01,
       std::vector<std::string>{"/f.png"},
       {"grant 16", "request 16"},
       "",
       nullptr},
      {"asked, refused",
       false,
       std::nullopt,
       std::vector<std::string>{"/g.png"},
       {"grant 16", "request 16"},
       "",
       "request permission: error = "},
      {"picked nothing",
       true,
       0x10,
       std::vector<std::string>{},
       {"grant 16", "pick 1 1"},
       "",
       nullptr},
      {"pick failed",
       true,
       0x10,
       std::nullopt,
       {"grant 16", "pick 1 1"},
       "",
       "pick image: error = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelScript::Reset();
    ChannelScript::Get().granted = c.granted;
    ChannelScript::Get().request_answer = c.request_answer;
    ChannelScript::Get().picked = c.picked;
    g_now_ns += 1'000'000'000;
    recorders_.clear();
    void* page = Open(1, {Stub::kStateBackgroundImagePath});
    const size_t lines = c.log_line ? env_.log().Count(c.log_line) : 0;
    Act(page, Stub::kActionPickImage, "{}");
    EXPECT_EQ(ChannelScript::Get().calls, c.calls);
    EXPECT_EQ(Last(0, "background_image_path").AsString(), c.background);
    if (c.log_line) {
      EXPECT_EQ(env_.log().Count(c.log_line), lines + 1);
    }
    Release(page);
  }
}

// A pick within 200 ms of the last accepted one, from any example page, is
// ignored and does not count as accepted.
TEST_F(ExampleViewModelTest, PicksCloserThan200msAreIgnored) {
  void* first = Open(1, {});
  void* second = Open(1, {});
  const struct {
    void* page;
    int64_t advance_ms;
    bool picks;
  } steps[] = {
      {first, 1000, true}, {second, 199, false}, {first, 0, false},
      {first, 1, true},  // 200 ms after the accepted one, not the ignored
      {second, 200, true},
  };
  size_t picks = 0;
  for (const auto& step : steps) {
    g_now_ns += step.advance_ms * 1'000'000;
    Act(step.page, Stub::kActionPickImage, "{}");
    picks += step.picks ? 1 : 0;
    size_t seen = 0;
    for (const std::string& call : ChannelScript::Get().calls)
      seen += call == "grant 16" ? 1 : 0;
    EXPECT_EQ(seen, picks) << step.advance_ms;
  }
  Release(first);
  Release(second);
}

TEST_F(ExampleViewModelTest, AfterDisposalAPendingPickChangesNothing) {
  ChannelScript::Get().hold_pick = true;
  g_now_ns += 1'000'000'000;
  void* page = Open(1, {Stub::kStateBackgroundImagePath});
  Act(page, Stub::kActionPickImage, "{}");
  ASSERT_TRUE(ChannelScript::Get().held_pick);
  Release(page);
  Drain();
  OnMain([] {
    StandInExampleChannel::Answer(std::move(ChannelScript::Get().held_pick));
  });
  EXPECT_EQ(ChannelScript::Get().calls,
            (std::vector<std::string>{"grant 16", "pick 1 1"}));
  EXPECT_EQ(Last(0, "background_image_path").AsString(), "");
}

TEST_F(ExampleViewModelTest, PanelAndItemActionsChangeNothing) {
  SetLanguage("en");
  void* panel = Open(2, {0, 1, 2, 3});
  void* item = Open(3, {0});
  const size_t panel_texts =
      recorders_[0]->Texts().size() + recorders_[1]->Texts().size() +
      recorders_[2]->Texts().size() + recorders_[3]->Texts().size();
  Act(panel, 0, "{}");
  Act(panel, 1, "{}");
  Act(item, 0, R"({"message_id":""})");
  Act(item, 0, R"({"message_id":"m1"})");
  EXPECT_EQ(recorders_[0]->Texts().size() + recorders_[1]->Texts().size() +
                recorders_[2]->Texts().size() + recorders_[3]->Texts().size(),
            panel_texts);
  EXPECT_EQ(Last(0, "current_env").AsString(), "");
  EXPECT_EQ(Last(1, "title").AsString(), "DebugAssistant（With ViewModel）");
  EXPECT_EQ(recorders_[4]->Texts().size(), 1u);
  EXPECT_EQ(Last(4, "text").AsString(), "");
  EXPECT_EQ(env_.log().Count("HandleVmActionInternal error;"), 0u);
  Release(panel);
  Release(item);
  SetLanguage("zh-CN");
}

// The three view models live on kevda's main looper: an action reaching
// one from another thread ends the process, naming the view model and the
// handler.
TEST(ExampleViewModelDeathTest, AnActionOffTheMainLooperEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* said;
  };
  const Case cases[] = {
      {"page",
       [] {
         auto vm = std::make_shared<ExampleViewModelImpl>();
         ExampleViewModelStub::DeleteMessageArgs args;
         args.msg_id = "m1";
         vm->Handle(ExampleViewModelStub::kActionDeleteMessage,
                    std::move(args));
       },
       "ExampleViewModelImpl::HandleDeleteMessage called on thread .* off "
       "its looper"},
      {"debug panel",
       [] {
         auto vm = std::make_shared<ExampleDebugPanelViewModelImpl>();
         vm->Handle(ExampleDebugPanelViewModelStub::kActionOpenSwitchEnvPage,
                    ExampleDebugPanelViewModelStub::OpenSwitchEnvPageArgs());
       },
       "ExampleDebugPanelViewModelImpl::HandleOpenSwitchEnvPage called on "
       "thread .* off its looper"},
      {"message item",
       [] {
         auto vm = std::make_shared<ExampleMessageItemViewModelImpl>();
         vm->Handle(ExampleMessageItemViewModelStub::kActionBindMessageId,
                    ExampleMessageItemViewModelStub::BindMessageIdArgs());
       },
       "ExampleMessageItemViewModelImpl::HandleBindMessageId called on "
       "thread .* off its looper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          // The main looper on a thread of its own; this one is the test's.
          base::threading::test::LooperEnvironment loopers;
          c.act();
        },
        c.said);
  }
}

}  // namespace
}  // namespace example_view_model_impl_test
}  // namespace tv::Example::test
