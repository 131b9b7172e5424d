/*
 * Drives the chat input model through its proxy and checks both what it stores and what it fires.
 * A table of cases runs each on a fresh model, comparing the recorded events and a one-line dump
 * of the getters with the expected text. Two further tests send platform sign-ins: one checks that
 * the first-keyboard flag rises again, the other that a sign-in after a model was freed still
 * reaches the bound model. Model calls, subscriptions and the event list are all handled on the
 * main looper.
 */
#include "quenmark/models/chat/chat_input_biz_model_impl.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/platform/desktop/desktop_account_service.h"
#include "quenmark/models/chat/chat_input_models_fixture_for_test.h"

namespace tv::Chat {
namespace chat_input_biz_model_impl_test {
namespace {

using Stub = ChatInputBizModelStub;
using Strings = std::vector<std::string>;
using test::OnMainLooper;

// Subscribers append one short string per event to events_, so a case can compare kind, payload,
// order and number of events in a single check.
class ChatInputModelTest : public test::ChatInputModelsTest {
 protected:
  // A model of its own per case, its events written down.
  void Fresh() {
    OnMainLooper([&] {
      // The old subscriptions go before the model they were made on, and the old model goes before
      // the new one is built, so nothing from an earlier case can write into this one.
      scope_.reset();
      model_.reset();
      model_ = std::make_shared<ChatInputBizModelImpl>();
      model_->SetType("kChatInput");
      // Runs before the subscriptions below. Init adds the account listener, which may already
      // report a signed-in user, but that only sets a flag that starts true.
      model_->Init();
      scope_ = std::make_unique<kevda::AsyncScope>();
      ChatInputBizModelProxy p(model_.get());
      p.SubscribeInputFocusChangedEvent(
          *scope_, [this](const Stub::InputFocusChangedEvent& e) {
            events_.push_back("focus " + std::to_string(e.new_state));
          });
      p.SubscribeInputTextChangedEvent(
          *scope_, [this](const Stub::InputTextChangedEvent& e) {
            // The two digits are has_text and is_not_confirmed_input: a confirmed "hi" is written
            // as text 'hi' 10, and a clearing as text '' 00.
            events_.push_back("text '" + e.text + "' " +
                              std::to_string(e.has_text) +
                              std::to_string(e.is_not_confirmed_input));
          });
      p.SubscribeInputSearchStateChangedEvent(
          *scope_, [this](const Stub::InputSearchStateChangedEvent& e) {
            events_.push_back("search " + std::to_string(e.search_state));
          });
      p.SubscribeHotRecommendDisplayChangedEvent(
          *scope_, [this](const Stub::HotRecommendDisplayChangedEvent& e) {
            events_.push_back("hot " + std::to_string(e.display));
          });
      p.SubscribeRecommendClickedEvent(
          *scope_, [this](const Stub::RecommendClickedEvent& e) {
            events_.push_back("clicked " + e.recommend_id + " " +
                              e.recommend_text + " " + std::to_string(e.index) +
                              " " + std::to_string(e.recommend_type));
          });
      p.SubscribeHasAttachmentChangedEvent(
          *scope_, [this](const Stub::HasAttachmentChangedEvent& e) {
            events_.push_back("attachment " + std::to_string(e.value));
          });
      p.SubscribeCloseChatInputKeyboardEvent(
          *scope_, [this](const Stub::CloseChatInputKeyboardEvent&) {
            events_.push_back("close keyboard");
          });
      p.SubscribeTemporarySessionChangedEvent(
          *scope_, [this](const Stub::TemporarySessionChangedEvent& e) {
            events_.push_back("temporary " + std::to_string(e.value));
          });
      p.SubscribeOldSkillHideChangedEvent(
          *scope_, [this](const Stub::OldSkillHideChangedEvent& e) {
            events_.push_back("old skill " + std::to_string(e.value));
          });
      // Drops what earlier use of this fixture left, so the list starts empty for the case.
      events_.clear();
    });
  }
  // The subscriptions capture this and write to events_. Releasing them in the destructor body
  // ends them while events_ still exists, since members are destroyed only after the body has run.
  ~ChatInputModelTest() override {
    OnMainLooper([&] {
      scope_.reset();
      model_.reset();
    });
  }

  // What the getters answer, in one line.
  std::string Stored() {
    std::string out;
    OnMainLooper([&] {
      ChatInputBizModelProxy p(model_.get());
      // Flags print as 0 or 1 because to_string turns a bool into an int. The expected strings
      // depend on this exact order and spacing, so a new field must be added to kInitial and to
      // each spelled-out case.
      out =
          "focus=" + std::to_string(p.GetInputFocusSate({})->new_state) +
          " text='" + p.GetInputText({})->text +
          "' has_text=" + std::to_string(p.HasInputText({})->has_text) +
          " search=" + std::to_string(p.GetInputSearchState({})->search_state) +
          " attachment=" + std::to_string(p.HasAttachment({})->value) +
          " occurred=" + std::to_string(p.HasFirstFocusOccurred({})->occurred) +
          " first_kb=" +
          std::to_string(p.GetIsFirstAtuoShowKeyborad({})->value) +
          " auto_kb=" + std::to_string(p.GetIsAtuoShowKeyborad({})->value) +
          " temporary=" + std::to_string(p.IsTemporarySession({})->value) +
          " project=" + std::to_string(p.IsProjectSession({})->value) +
          " hot=" + std::to_string(p.GetHotRecommendDisplay({})->display) +
          " sug=" + std::to_string(p.GetEnablePromptSug({})->value);
    });
    return out;
  }

  // Runs all the steps of a case in one main-looper task, with a proxy that lives only for that
  // task.
  void On(const std::function<void(ChatInputBizModelProxy&)>& steps) {
    OnMainLooper([&] {
      ChatInputBizModelProxy p(model_.get());
      steps(p);
    });
  }

  // Builds the arguments as a consistent pair: has_text follows from the text, so an empty text
  // means has_text is false. The model itself does not derive it.
  static Stub::InputTextChangedArgs Text(const std::string& text,
                                         bool composing = false) {
    Stub::InputTextChangedArgs args;
    args.has_text = !text.empty();
    args.text = text;
    args.is_not_confirmed_input = composing;
    return args;
  }
  // For the argument types whose single flag is named value; focus, search and display use other
  // field names and are filled in by hand.
  template <typename Args>
  static Args Flag(bool value) {
    Args args;
    args.value = value;
    return args;
  }

  std::shared_ptr<ChatInputBizModelImpl> model_;
  std::vector<std::string> events_;  // main looper only
};

// The getters' answers on an untouched model. Only first_kb starts as 1. Cases that end where they
// began compare with this too.
constexpr char kInitial[] =
    "focus=0 text='' has_text=0 search=0 attachment=0 occurred=0 first_kb=1 "
    "auto_kb=0 temporary=0 project=0 hot=0 sug=0";

TEST_F(ChatInputModelTest, CallsStoreTheirValuesAndFireTheirEvents) {
  struct Case {
    const char* name;
    std::function<void(ChatInputBizModelProxy&)> steps;
    Strings events;
    std::string stored;
  };
  // Each entry holds a name for the trace, the calls to make, the events expected in order, and
  // the final Stored() line.
  const std::vector<Case> cases = {
      {"a new model", [](auto&) {}, {}, kInitial},
      {"the same text twice fires once",
       [](auto& p) {
         p.InputTextChanged(Text("hi"));
         // Equal to the stored text, so the model returns before it fires.
         p.InputTextChanged(Text("hi"));
       },
       {"text 'hi' 10"},
       "focus=0 text='hi' has_text=1 search=0 attachment=0 occurred=0 "
       "first_kb=1 auto_kb=0 temporary=0 project=0 hot=0 sug=0"},
      {"composing changes nothing until confirmed",
       [](auto& p) {
         // Neither call may reach the stored text; if the first did, the dump would show 'ni'
         // instead of the initial state.
         p.InputTextChanged(Text("ni", true));
         p.InputTextChanged(Text("ni", true));
       },
       {},
       kInitial},
      {"the confirmed text after composing fires",
       [](auto& p) {
         p.InputTextChanged(Text("n", true));
         // Fires because the stored text is still empty: the composed "n" was never kept.
         p.InputTextChanged(Text("你"));
       },
       {"text '你' 10"},
       "focus=0 text='你' has_text=1 search=0 attachment=0 occurred=0 "
       "first_kb=1 auto_kb=0 temporary=0 project=0 hot=0 sug=0"},
      {"clearing fires the empty text",
       [](auto& p) {
         p.InputTextChanged(Text("ab"));
         // An empty text differs from the stored "ab", so it fires, and it takes both text and
         // has_text back to their initial values.
         p.InputTextChanged(Text(""));
       },
       {"text 'ab' 10", "text '' 00"},
       kInitial},
      {"an attachment twice fires once, its removal again",
       [](auto& p) {
         p.SetHasAttachment(Flag<Stub::SetHasAttachmentArgs>(true));
         p.SetHasAttachment(Flag<Stub::SetHasAttachmentArgs>(true));
         // Differs from the stored true, so it fires again and the dump ends at the initial state.
         p.SetHasAttachment(Flag<Stub::SetHasAttachmentArgs>(false));
       },
       {"attachment 1", "attachment 0"},
       kInitial},
      {"focus and search fire every time",
       [](auto& p) {
         Stub::InputFocusChangedArgs focus;
         focus.new_state = 1;
         p.InputFocusChanged(focus);
         // The same state again is still announced, unlike repeated text.
         p.InputFocusChanged(focus);
         Stub::InputSearchStateChangedArgs search;
         search.search_state = 3;
         p.InputSearchStateChanged(search);
         p.InputSearchStateChanged(search);
       },
       {"focus 1", "focus 1", "search 3", "search 3"},
       "focus=1 text='' has_text=0 search=3 attachment=0 occurred=0 "
       "first_kb=1 auto_kb=0 temporary=0 project=0 hot=0 sug=0"},
      {"the first keyboard is recorded whatever interrupt says",
       [](auto& p) {
         Stub::SetFirstAutoShowKeyboardArgs args;
         // Even false sets occurred to 1, while first_kb stays 1: the two flags are independent.
         args.interrupt = false;
         p.SetFirstAutoShowKeyboard(args);
       },
       {},
       "focus=0 text='' has_text=0 search=0 attachment=0 occurred=1 "
       "first_kb=1 auto_kb=0 temporary=0 project=0 hot=0 sug=0"},
      {"flags that fire only on a change",
       [](auto& p) {
         p.SetIsTemporarySession(Flag<Stub::SetIsTemporarySessionArgs>(true));
         p.SetIsTemporarySession(Flag<Stub::SetIsTemporarySessionArgs>(true));
         // False is already the starting value, so this must fire nothing; only the true that
         // follows gives an event.
         p.SetIsOldSkill(Flag<Stub::SetIsOldSkillArgs>(false));
         p.SetIsOldSkill(Flag<Stub::SetIsOldSkillArgs>(true));
       },
       {"temporary 1", "old skill 1"},
       "focus=0 text='' has_text=0 search=0 attachment=0 occurred=0 "
       "first_kb=1 auto_kb=0 temporary=1 project=0 hot=0 sug=0"},
      {"the hot-word display fires every time",
       [](auto& p) {
         Stub::HotRecommendDisplayChangedArgs args;
         // Equal to the starting value, yet both calls fire, which shows that this method does not
         // compare.
         args.display = false;
         p.HotRecommendDisplayChanged(args);
         p.HotRecommendDisplayChanged(args);
       },
       {"hot 0", "hot 0"},
       kInitial},
      {"silent setters",
       [](auto& p) {
         // These four change the dump but must leave the event list empty.
         p.SetIsProjectSession(Flag<Stub::SetIsProjectSessionArgs>(true));
         p.SetIsAtuoShowKeyborad(Flag<Stub::SetIsAtuoShowKeyboradArgs>(true));
         p.SetIsFirstAtuoShowKeyborad(
             Flag<Stub::SetIsFirstAtuoShowKeyboradArgs>(false));
         p.SetEnablePromptSug(Flag<Stub::SetEnablePromptSugArgs>(true));
       },
       {},
       "focus=0 text='' has_text=0 search=0 attachment=0 occurred=0 "
       "first_kb=0 auto_kb=1 temporary=0 project=1 hot=0 sug=1"},
      {"relays keep nothing",
       [](auto& p) {
         // Distinct values per field, so a swapped field would show in the recorded string. The
         // dump must stay at its initial state.
         Stub::RecommendClickedArgs args;
         args.recommend_id = "r1";
         args.recommend_text = "weather";
         args.index = 3;
         args.recommend_type = 1;
         p.RecommendClicked(args);
         p.CloseChatInputKeyboard({});
       },
       {"clicked r1 weather 3 1", "close keyboard"},
       kInitial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model per case keeps the order of the table from mattering; a fatal failure in the
    // setup ends the test.
    ASSERT_NO_FATAL_FAILURE(Fresh());
    On(c.steps);
    Strings events;
    // Copied on the main looper because events_ may be touched only there; the comparison then
    // uses the copy.
    OnMainLooper([&] { events = events_; });
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(Stored(), c.stored);
  }
}

// Lowers the flag, signs a user in and waits for the flag to come back.
TEST_F(ChatInputModelTest, SignInRaisesTheFirstKeyboardFlagAgain) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  On([](auto& p) {
    p.SetIsFirstAtuoShowKeyborad(
        Flag<Stub::SetIsFirstAtuoShowKeyboradArgs>(false));
  });
  // Makes sure the flag is really down. It starts as 1, so without this check the wait below could
  // succeed with no sign-in at all.
  ASSERT_EQ(Stored().find("first_kb=0") != std::string::npos, true);
  OnMainLooper([] {
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "user-2";
    info["token"] = "token-2";
    kevda::PlatformLoginSucceeded(info);
  });
  // Polls because the test does not assume that the sign-in has reached the model by the time the
  // call above returns.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return Stored().find("first_kb=1") != std::string::npos; }, 20000));
  // At least one rather than exactly one: other live models log the same line, and Init may log it
  // too when a user is already signed in.
  EXPECT_GE(LogCount("chat_input_biz_model_impl",
                     "ChatInputBizModelImpl::OnLoginSucceeded() "
                     "is_first_auto_show_key_board_ : true"),
            1u);
}

TEST_F(ChatInputModelTest, FreedModelHearsNoLaterSignIn) {
  // The provider frees its models without UnInit: a sign-in after that must
  // not reach the freed model (ASan reports the use otherwise).
  OnMainLooper([] {
    ASSERT_TRUE(ChatInputBizModelProxy::Create());  // the bound one, made
    // The local pointer is dropped at the end of the lambda without UnInit, so the destructor
    // alone has to take the listener off.
    auto model = std::make_shared<ChatInputBizModelImpl>();
    model->SetType("kChatInput");
    model->Init();
  });
  // Counted after both models are set up, so a line logged during Init for a user already signed
  // in is not mistaken for the sign-in below.
  const size_t before =
      LogCount("chat_input_biz_model_impl", "OnLoginSucceeded()");
  OnMainLooper([] {
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "user-3";
    info["token"] = "token-3";
    kevda::PlatformLoginSucceeded(info);
  });
  // The bound kChatInput still hears it.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] {
        return LogCount("chat_input_biz_model_impl", "OnLoginSucceeded()") >
               before;
      },
      20000));
}

}  // namespace
}  // namespace chat_input_biz_model_impl_test
}  // namespace tv::Chat
