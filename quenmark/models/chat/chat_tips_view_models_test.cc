// The three tips view models over the real kChat, the conversation services
// and the API peer: the security notice, the new-context mark and the tip
// under an interrupted answer with its reload, each made and driven on
// kevda's main looper as the provider makes it.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/view_model.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "quenmark/models/chat/chat_a_security_tips_view_model_impl.h"
#include "quenmark/models/chat/chat_abnormal_interrupted_tips_view_model_impl.h"
#include "quenmark/models/chat/chat_new_context_tips_view_model_impl.h"
#include "quenmark/models/chat/chat_type_models_fixture_for_test.h"

namespace tv::Chat {
namespace chat_tips_view_models_test {
namespace {

using test::OnMainLooper;

constexpr char kDetail[] = "/api/user/agent/conversation/v1/detail";
constexpr char kContinue[] = "/api/user/agent/conversation/continue";
constexpr char kInterruptedSource[] =
    "chat_abnormal_interrupted_tips_view_model_impl";
// The conversation service's line as a detail page's answer comes back,
// whoever still waits for it.
constexpr char kDetailAnswered[] = "load conversation data detail success:";

// kChat as the application binds it, but for a reload a test marks to fail:
// that one the model answers with no result, so the caller's job ends with
// an error instead of a result.
class ReloadFailingChat : public ChatBizModelImpl {
 public:
  static bool& FailReload() {
    static bool fail = false;
    return fail;
  }

 protected:
  void OnInvokeAsyncCall(
      int method_id,
      kevda::TypedActionArgs&& args,
      ResultCallback done,
      std::shared_ptr<base::CancellationToken> token) override {
    if (method_id == kMethodLoadLatestPageMessage && FailReload()) {
      done(nullptr);
      return;
    }
    ChatBizModelImpl::OnInvokeAsyncCall(method_id, std::move(args),
                                        std::move(done), std::move(token));
  }
};

// The states the page observes, written down as they are published after
// the observation.
struct SecurityTips : ChatASecurityTipsViewModelImpl {
  void Watch() {
    tips_->Observe(1, [this](const std::string& t) { seen.push_back(t); });
    seen.clear();  // the value at observation
  }
  std::string tips() const { return tips_->GetValue(); }
  std::vector<std::string> seen;
};
struct NewContextTips : ChatNewContextTipsViewModelImpl {
  void Watch() {
    type_->Observe(1, [this](const NewContextTipsType& t) {
      seen.push_back(static_cast<int64_t>(t));
    });
    seen.clear();
  }
  int64_t type() const { return static_cast<int64_t>(type_->GetValue()); }
  std::vector<int64_t> seen;
};
struct InterruptedTipsProbe : ChatAbnormalInterruptedTipsViewModelImpl {
  void Watch() {
    tips_->Observe(
        1, [this](const InterruptedTips& t) { tips.push_back(t.type); });
    toast_->Observe(1,
                    [this](const ChatToast& t) { toasts.push_back(t.type); });
    tips.clear();
    toasts.clear();
  }
  std::vector<int64_t> tips;
  std::vector<int64_t> toasts;
};

// One detail record of conversation `conv`; answers carry even indexes.
std::string RecordJson(const std::string& conv, int64_t index, int status) {
  const bool answer = index % 2 == 0;
  return R"({"conversationId":")" + conv + R"(","id":"s)" +
         std::to_string(index) + R"(","speaker":")" +
         (answer ? "ai" : "human") + R"(","index":)" + std::to_string(index) +
         R"(,"status":)" + std::to_string(status) +
         R"(,"speechesV2":[{"traceID":"t","content":[{"type":"text","text":"old"}]}]})";
}

// A detail page of a question and its answer in `answer_status`.
std::string DetailBody(const std::string& conv, int answer_status) {
  return R"({"agentId":"naQivTmsDa","chatModelId":"m1","hasMore":false,)"
         R"("endConv":false,"chatModelExtInfo":{"supportFunctions":[]},)"
         R"("convs":[)" +
         RecordJson(conv, 2, answer_status) + "," + RecordJson(conv, 1, 0) +
         "]}";
}

class ChatTipsTest : public test::ChatTypeModelsTest {
 protected:
  explicit ChatTipsTest(bool with_chat = true)
      : ChatTypeModelsTest(with_chat, [with_chat](ModelBindings& bindings) {
          if (with_chat)
            bindings.BindTypeModel(RegisterTypeModel<ReloadFailingChat>());
        }) {
    ReloadFailingChat::FailReload() = false;
  }
  ~ChatTipsTest() override {
    OnMainLooper([&] { view_models_.clear(); });
  }

  template <typename T>
  T* Make() {
    T* raw = nullptr;
    OnMainLooper([&] {
      auto view_model = std::make_shared<T>();
      kevda::ViewModelInternalApi::PerformCreate(*view_model, nullptr);
      view_model->Watch();
      raw = view_model.get();
      view_models_.push_back(std::move(view_model));
    });
    return raw;
  }
  template <typename Args>
  void Act(kevda::ViewModel* view_model, int32_t action, Args args) {
    OnMainLooper([&] { view_model->Handle(action, std::move(args)); });
  }
  template <typename Args>
  Args BindOf(const std::string& conv, const std::string& msg) {
    Args args;
    args.c_id = conv;
    args.msg_id = msg;
    return args;
  }

  // An answer of `conv` whose one content holds a text and a security
  // notice.
  void AddAnswerWithNotice(const std::string& conv,
                           const std::string& id,
                           const std::string& notice) {
    OnMainLooper([&] {
      kevda::ChatConversation* conversation =
          kevda::ChatConversationManager::GetInstance()
              ->GetOrCreateConversation(conv);
      std::unique_ptr<kevda::ChatMessage> message =
          kevda::MakeChatMessage(conv, id);
      message->SetSpeaker("ai");
      std::unique_ptr<kevda::MutableMessageContent> content =
          kevda::MutableMessageContent::Create(conv);
      for (const std::string& json :
           {std::string(R"({"type":"text","msg":"an answer"})"),
            R"({"type":"security","msg":")" + notice + R"("})"}) {
        std::unique_ptr<kevda::BaseEntityObject> object =
            kevda::BaseEntityObject::CreateFromJson(json);
        content->Append(kevda::ChatMessageEntity::From(object.get()));
      }
      content->Seal(kevda::ChatMessageState::kFinished);
      message->AppendContent(std::move(content));
      conversation->AppendChatMessage(std::move(message));
    });
  }

  void ServeDetail(const std::string& conv, int status, int delay_ms) {
    base::json::JsonValue script(base::json::kJsonObject);
    base::json::JsonValue reply(base::json::kJsonObject);
    reply.SetJsonObject("delay_ms", delay_ms);
    reply.SetJsonObject("status", status);
    base::json::JsonValue body;
    const std::string text = DetailBody(conv, 0);
    ASSERT_EQ(body.ParseFromJson(text, text.size()), 0);
    reply.SetJsonObject("body", std::move(body));
    script.SetJsonObject(kDetail, std::move(reply));
    api_->peer.Script(script.ToStyledString());
  }

  size_t Requests(const std::string& path) {
    size_t n = 0;
    for (const auto& request : api_->peer.Requests()) {
      if (request["path"].AsString() == path)
        ++n;
    }
    return n;
  }

  template <typename Probe, typename Value>
  bool WaitFor(Probe* probe,
               std::vector<Value> Probe::*seen,
               const std::vector<Value>& expected) {
    return base::threading::test::WaitUntil(
        [&] {
          bool done = false;
          OnMainLooper([&] { done = probe->*seen == expected; });
          return done;
        },
        20000);
  }

  std::vector<std::shared_ptr<kevda::ViewModel>> view_models_;
};

using InterruptedStub = ChatAbnormalInterruptedTipsViewModelStub;

// What the page sees of one tip from Bind on, by how the reload ends.
TEST_F(ChatTipsTest, InterruptedTipReloadsOnceAndEndsEveryWayItCan) {
  enum class Ending { kSuccess, kServerError, kModelError, kUnbind, kRebind };
  struct Case {
    const char* name;
    Ending ending;
    int clicks;
    std::vector<int64_t> tips;  // from Bind on
    std::vector<int64_t> toasts;
    size_t detail_loads;
  };
  const std::vector<Case> cases = {
      {"two clicks, one reload", Ending::kSuccess, 2, {0, 1, 0}, {}, 1},
      {"server answers 500", Ending::kServerError, 1, {0, 1, 0}, {3, 0}, 1},
      {"the model answers with an error",
       Ending::kModelError,
       1,
       {0, 1, 0},
       {3, 0},
       0},
      {"unbind while reloading", Ending::kUnbind, 1, {0, 1}, {}, 1},
      {"bind while reloading", Ending::kRebind, 1, {0, 1, 0}, {}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A conversation of its own: the service refuses a second latest-page
    // load of one conversation within ten seconds.
    const std::string conv = "ci" + std::to_string(++n);
    AddPair(conv, "q", "a", 1);
    const size_t loads_before = Requests(kDetail);
    const size_t clicks_before = LogCount(kInterruptedSource, "click tips: 1");
    const size_t answers_before = LogCount("", kDetailAnswered);
    ReloadFailingChat::FailReload() = c.ending == Ending::kModelError;
    const bool slow = c.ending == Ending::kUnbind ||
                      c.ending == Ending::kRebind || c.clicks > 1;
    ServeDetail(conv, c.ending == Ending::kServerError ? 500 : 200,
                slow ? 600 : 0);

    auto* tip = Make<InterruptedTipsProbe>();
    Act(tip, InterruptedStub::kActionBind,
        BindOf<InterruptedStub::BindArgs>(conv, "a"));
    for (int i = 0; i < c.clicks; ++i)
      Act(tip, InterruptedStub::kActionClick, InterruptedStub::ClickArgs());
    if (c.ending == Ending::kUnbind)
      Act(tip, InterruptedStub::kActionUnbind, InterruptedStub::UnbindArgs());
    if (c.ending == Ending::kRebind)
      Act(tip, InterruptedStub::kActionBind,
          BindOf<InterruptedStub::BindArgs>(conv, "a"));

    EXPECT_TRUE(WaitFor(tip, &InterruptedTipsProbe::tips, c.tips));
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return Requests(kDetail) - loads_before == c.detail_loads; },
        20000));
    // A cancelled reload's answer, when it comes, reaches nobody: the
    // service has had every answer, and the main looper has run what they
    // posted.
    if (slow) {
      EXPECT_TRUE(base::threading::test::WaitUntil(
          [&] {
            return LogCount("", kDetailAnswered) - answers_before ==
                   c.detail_loads;
          },
          20000));
      EXPECT_TRUE(base::threading::test::RunLooperUntilIdle(
          base::threading::LooperThread::MainLooper()));
    }
    OnMainLooper([&] {
      EXPECT_EQ(tip->tips, c.tips);
      EXPECT_EQ(tip->toasts, c.toasts);
    });
    EXPECT_EQ(LogCount(kInterruptedSource, "click tips: 1") - clicks_before,
              static_cast<size_t>(c.clicks - 1));
  }
}

// The tip is alive again after a failed reload: the next click reloads.
TEST_F(ChatTipsTest, InterruptedTipTakesAClickAfterAFailedReload) {
  AddPair("cf", "q", "a", 1);
  ReloadFailingChat::FailReload() = true;
  auto* tip = Make<InterruptedTipsProbe>();
  Act(tip, InterruptedStub::kActionBind,
      BindOf<InterruptedStub::BindArgs>("cf", "a"));
  Act(tip, InterruptedStub::kActionClick, InterruptedStub::ClickArgs());
  ReloadFailingChat::FailReload() = false;
  ServeDetail("cf", 200, 0);
  Act(tip, InterruptedStub::kActionClick, InterruptedStub::ClickArgs());
  EXPECT_TRUE(WaitFor(tip, &InterruptedTipsProbe::tips, {0, 1, 0, 1, 0}));
  EXPECT_EQ(Requests(kDetail), 1u);
  EXPECT_EQ(LogCount(kInterruptedSource, "result: 1, msg: "), 1u);
}

// Bind publishes the resting tip every time; a click while unbound only
// logs.
TEST_F(ChatTipsTest, InterruptedTipBindAlwaysPublishesAndUnboundClickIsInert) {
  auto* tip = Make<InterruptedTipsProbe>();
  Act(tip, InterruptedStub::kActionClick, InterruptedStub::ClickArgs());
  Act(tip, InterruptedStub::kActionBind,
      BindOf<InterruptedStub::BindArgs>("cx", "a"));
  Act(tip, InterruptedStub::kActionBind,
      BindOf<InterruptedStub::BindArgs>("cx", "a"));
  Act(tip, InterruptedStub::kActionUnbind, InterruptedStub::UnbindArgs());
  Act(tip, InterruptedStub::kActionClick, InterruptedStub::ClickArgs());
  OnMainLooper([&] {
    EXPECT_EQ(tip->tips, (std::vector<int64_t>{0, 0}));
    EXPECT_TRUE(tip->toasts.empty());
  });
  EXPECT_EQ(LogCount(kInterruptedSource, "click tips: 0"), 2u);
  EXPECT_EQ(Requests(kDetail), 0u);
}

// A click on the tip under an answer the server left unfinished: the page
// loads, the service continues the answer over the stream and the answer
// completes in its place.
TEST_F(ChatTipsTest, InterruptedTipReloadContinuesAnUnfinishedAnswer) {
  const std::string conv = "cu";
  AddPair(conv, "q", "a", 1);
  base::json::JsonValue script(base::json::kJsonObject);
  base::json::JsonValue detail(base::json::kJsonObject);
  base::json::JsonValue body;
  const std::string text = DetailBody(conv, /*answer_status=*/1);
  ASSERT_EQ(body.ParseFromJson(text, text.size()), 0);
  detail.SetJsonObject("body", std::move(body));
  script.SetJsonObject(kDetail, std::move(detail));
  script.SetJsonObject(kContinue, tv::test::AnswerReply());
  api_->peer.Script(script.ToStyledString());

  auto* tip = Make<InterruptedTipsProbe>();
  Act(tip, InterruptedStub::kActionBind,
      BindOf<InterruptedStub::BindArgs>(conv, "a"));
  Act(tip, InterruptedStub::kActionClick, InterruptedStub::ClickArgs());
  EXPECT_TRUE(WaitFor(tip, &InterruptedTipsProbe::tips, {0, 1, 0}));
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return Requests(kContinue) == 1; }, 20000));
  std::string answer_text;
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] {
        bool finished = false;
        OnMainLooper([&] {
          kevda::ChatConversation* conversation =
              kevda::ChatConversationManager::GetInstance()->GetConversation(
                  conv);
          kevda::IChatMessage* last =
              conversation ? conversation->GetLastChatMessage() : nullptr;
          if (!last || last->GetContentCount() == 0)
            return;
          kevda::IChatMessageContent* content = last->GetContent(0);
          answer_text.clear();
          for (uint64_t i = 0; content && i < content->EntityCount(); ++i) {
            auto* entity = dynamic_cast<const kevda::IChatTextEntity*>(
                content->GetEntity(i));
            if (entity)
              answer_text += entity->GetText();
          }
          finished = last->GetState() == kevda::ChatMessageState::kFinished;
        });
        return finished && answer_text.find("Hello") != std::string::npos;
      },
      20000))
      << answer_text;
  OnMainLooper([&] { EXPECT_TRUE(tip->toasts.empty()); });
}

using SecurityStub = ChatASecurityTipsViewModelStub;

TEST_F(ChatTipsTest, SecurityTipsTakeTheNoticeOfASecurityEntityOnly) {
  AddAnswerWithNotice("cs", "a", "Check facts with a second source.");
  auto* tips = Make<SecurityTips>();
  auto bind = [&](const std::string& msg, int64_t content, int64_t entity) {
    SecurityStub::BindArgs args = BindOf<SecurityStub::BindArgs>("cs", msg);
    args.content_index = content;
    args.entity_id = entity;
    Act(tips, SecurityStub::kActionBind, std::move(args));
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string tips;
  };
  const std::vector<Step> steps = {
      {"the security entity", [&] { bind("a", 0, 1); },
       "Check facts with a second source."},
      {"a text entity leaves the text", [&] { bind("a", 0, 0); },
       "Check facts with a second source."},
      {"a missing entity leaves it too", [&] { bind("a", 3, 9); },
       "Check facts with a second source."},
      {"an empty message id is refused", [&] { bind("", 0, 1); },
       "Check facts with a second source."},
      {"unbind empties it",
       [&] {
         Act(tips, SecurityStub::kActionUnbind, SecurityStub::UnbindArgs());
       },
       ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    OnMainLooper([&] { EXPECT_EQ(tips->tips(), step.tips); });
  }
  OnMainLooper([&] {
    EXPECT_EQ(tips->seen, (std::vector<std::string>{
                              "Check facts with a second source.", ""}));
  });
  EXPECT_EQ(LogCount("chat_a_security_tips_view_model_impl",
                     "NOTREACHED() hit.bind error"),
            1u);
}

using NewContextStub = ChatNewContextTipsViewModelStub;

TEST_F(ChatTipsTest, NewContextTipsFollowTheLastMessageOfTheirConversation) {
  AddPair("cn", "q1", "a1", 1);
  AddPair("other", "q1", "a1", 1);
  auto* mark = Make<NewContextTips>();
  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t type;
  };
  const std::vector<Step> steps = {
      {"bound to the last message",
       [&] {
         Act(mark, NewContextStub::kActionBind,
             BindOf<NewContextStub::BindArgs>("cn", "a1"));
       },
       1},
      {"bound again to the same message",
       [&] {
         Act(mark, NewContextStub::kActionBind,
             BindOf<NewContextStub::BindArgs>("cn", "a1"));
       },
       1},
      {"a later message",
       [&] {
         Add("cn", {"q2", true, "s-q2", 3});
       },
       2},
      {"another conversation's removal",
       [&] {
         OnMainLooper([] {
           kevda::ChatConversationManager::GetInstance()
               ->GetConversation("other")
               ->RemoveChatMessages({"a1"});
         });
       },
       2},
      {"the later message removed",
       [&] {
         OnMainLooper([] {
           kevda::ChatConversationManager::GetInstance()
               ->GetConversation("cn")
               ->RemoveChatMessages({"q2"});
         });
       },
       1},
      {"another conversation's insert",
       [&] {
         Add("other", {"q3", true, "s-q3", 3});
       },
       1},
      {"unbound, later changes pass by",
       [&] {
         Act(mark, NewContextStub::kActionUnbind, NewContextStub::UnbindArgs());
         Add("cn", {"q4", true, "s-q4", 5});
       },
       1},
      {"an empty conversation id is refused",
       [&] {
         Act(mark, NewContextStub::kActionBind,
             BindOf<NewContextStub::BindArgs>("", "q4"));
         Add("cn", {"q5", true, "s-q5", 7});
       },
       1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    OnMainLooper([&] { EXPECT_EQ(mark->type(), step.type); });
  }
  OnMainLooper([&] { EXPECT_EQ(mark->seen, (std::vector<int64_t>{1, 2, 1})); });
  EXPECT_EQ(LogCount("chat_new_context_tips_view_model_impl",
                     "NOTREACHED() hit.bind error"),
            1u);
}

class ChatTipsWithoutChatTest : public ChatTipsTest {
 protected:
  ChatTipsWithoutChatTest() : ChatTipsTest(/*with_chat=*/false) {}
};

// Without kChat nothing changes, and each view model says why once.
TEST_F(ChatTipsWithoutChatTest, NoStateChangesAndTheMissingModelIsLogged) {
  auto* security = Make<SecurityTips>();
  SecurityStub::BindArgs security_bind =
      BindOf<SecurityStub::BindArgs>("c", "a");
  security_bind.entity_id = 1;
  Act(security, SecurityStub::kActionBind, std::move(security_bind));
  auto* mark = Make<NewContextTips>();
  Act(mark, NewContextStub::kActionBind,
      BindOf<NewContextStub::BindArgs>("c", "a"));
  auto* tip = Make<InterruptedTipsProbe>();
  Act(tip, InterruptedStub::kActionBind,
      BindOf<InterruptedStub::BindArgs>("c", "a"));
  Act(tip, InterruptedStub::kActionClick, InterruptedStub::ClickArgs());
  OnMainLooper([&] {
    EXPECT_TRUE(security->seen.empty());
    EXPECT_EQ(mark->type(), 0);
    EXPECT_EQ(tip->tips, (std::vector<int64_t>{0}));
    EXPECT_TRUE(tip->toasts.empty());
  });
  for (const char* source :
       {"chat_a_security_tips_view_model_impl",
        "chat_new_context_tips_view_model_impl", kInterruptedSource}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(LogCount(source, "NOTREACHED() hit.model is null"), 1u);
  }
}

}  // namespace
}  // namespace chat_tips_view_models_test
}  // namespace tv::Chat
