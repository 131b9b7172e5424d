// The chat page's interfaces (chat, recommendation, picture edit, web) as the
// generated stubs give them, through fakes that record which operation ran:
// the order of the pure operations, which path each method id takes, the
// first action id each view model refuses and the states it starts with.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/state.h"
#include "kevda/framework/mvvm/view_model.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/ai_pic_edit/ai_pic_edit_type_models.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/chat/chat_view_models.h"
#include "quenmark/generated/recommend/recommend_type_models.h"
#include "quenmark/generated/web/web_type_models.h"
#include "quenmark/generated/web/web_view_models.h"

namespace tv {
namespace chat_page_interfaces_test {
namespace {

// The place of a virtual function in its class's table, read from the
// Itanium ABI form of a pointer to member function; -1 for one that is not
// virtual. Only places relative to each other are compared.
template <typename F>
std::ptrdiff_t VirtualSlot(F member) {
  // In this ABI such a pointer is two words. For a virtual function, ptr tells the place in the
  // table and adj the shift of the object pointer; for any other, ptr is the function's address.
  struct Repr {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  };
  static_assert(sizeof(F) == sizeof(Repr), "Itanium pointer to member");
  Repr repr;
  // Copying the bytes avoids reading the member pointer through an unrelated type, which the
  // language does not allow.
  std::memcpy(&repr, &member, sizeof repr);
#if defined(__arm__) || defined(__aarch64__)
  // ARM marks a virtual function in the low bit of adj, because code addresses there may use their
  // own low bit. ptr is then the plain byte offset: with 8-byte pointers, 16 is slot 2.
  if (!(repr.adj & 1))
    return -1;
  return static_cast<std::ptrdiff_t>(repr.ptr / sizeof(void*));
#else
  // Elsewhere the mark is the low bit of ptr itself, which holds the offset plus one. With 8-byte
  // pointers, 17 gives (17 - 1) / 8, slot 2.
  if (!(repr.ptr & 1))
    return -1;
  return static_cast<std::ptrdiff_t>((repr.ptr - 1) / sizeof(void*));
#endif
}

// The slots, listed in the order the interface gives the operations, follow
// each other with nothing between them.
void ExpectConsecutiveSlots(const std::vector<std::ptrdiff_t>& slots) {
  // An empty list would pass the loop without checking a thing.
  ASSERT_FALSE(slots.empty());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Stops at the first operation that is not virtual, as its -1 would make the comparison with
    // its neighbour meaningless.
    ASSERT_GE(slots[i], 0) << "operation " << i << " is not virtual";
    // The first slot has no predecessor, so its absolute place is free. The list 4, 5, 6 passes,
    // while 4, 6, 7 fails once, at operation 1.
    if (i > 0) {
      EXPECT_EQ(slots[i], slots[i - 1] + 1) << "operation " << i;
    }
  }
}

// Pastes the operation's name into its argument, result and function names, so Name must match the
// generated spelling exactly; override turns a mismatch into a compile error. The body notes the
// id in ran and answers with a default result.
#define RECORD_SYNC(Name, id)                              \
  Name##Result OnInvokeCall##Name(Name##Args&&) override { \
    ran.push_back(id);                                     \
    return Name##Result();                                 \
  }
// The callback is called before the function returns, so a test can count completions right after
// the call without running a loop.
#define RECORD_ASYNC(Name, id)                                      \
  void OnInvokeAsyncCall##Name(                                     \
      kevda::AsyncCall<Name##Args, Name##Result&&> call) override { \
    ran.push_back(id);                                              \
    call.callback(Name##Result());                                  \
  }
// Works only in a class that defines Self. An override takes the slot of the function it
// overrides, so the places measured on the fake are those of the stub.
#define SYNC_SLOT(Name) VirtualSlot(&Self::OnInvokeCall##Name)
#define ASYNC_SLOT(Name) VirtualSlot(&Self::OnInvokeAsyncCall##Name)

// The ids given to the macros are the method ids that ExpectEachIdTakesOnlyItsPath calls with.
// They are a numbering apart from the slot order, which puts the synchronous operations first.
class FakeChat : public Chat::ChatBizModelStub {
 public:
  using Self = FakeChat;
  // Ids of the operations that ran, in the order they ran, repeats included.
  std::vector<int> ran;

  // A member of the class because the overrides are protected, so their addresses can't be taken
  // from outside.
  static std::vector<std::ptrdiff_t> SlotsInInterfaceOrder() {
    // By id this is 7 to 18, then 0 to 6, 19 and 20. A new operation has to be added at its place
    // in the interface, not simply at the end.
    return {SYNC_SLOT(GetConversationMessages),
            SYNC_SLOT(GetConversationInfo),
            SYNC_SLOT(GetConversationMessage),
            SYNC_SLOT(GetMessageContent),
            SYNC_SLOT(GetContentEntities),
            SYNC_SLOT(GetMessageEntity),
            SYNC_SLOT(GetMessageReplaceEntities),
            SYNC_SLOT(GetConversationLastMessage),
            SYNC_SLOT(SetIsTemporaryMode),
            SYNC_SLOT(GetIsTemporaryMode),
            SYNC_SLOT(SetEnableSensitiveAtomic),
            SYNC_SLOT(GetIsEnableSensitiveAtomic),
            ASYNC_SLOT(GenerateMessage),
            ASYNC_SLOT(RegenerateMessage),
            ASYNC_SLOT(DeleteConversation),
            ASYNC_SLOT(DeleteMessage),
            ASYNC_SLOT(StopGenerateMessage),
            ASYNC_SLOT(SetMessageSuitable),
            ASYNC_SLOT(LoadMoreMessage),
            ASYNC_SLOT(LoadLatestPageMessage),
            ASYNC_SLOT(OpenConversation)};
  }

 protected:
  // The order of these lines has no effect on the slots, which the stub fixes; only the number
  // beside each name matters.
  RECORD_ASYNC(GenerateMessage, 0)
  RECORD_ASYNC(RegenerateMessage, 1)
  RECORD_ASYNC(DeleteConversation, 2)
  RECORD_ASYNC(DeleteMessage, 3)
  RECORD_ASYNC(StopGenerateMessage, 4)
  RECORD_ASYNC(SetMessageSuitable, 5)
  RECORD_ASYNC(LoadMoreMessage, 6)
  RECORD_SYNC(GetConversationMessages, 7)
  RECORD_SYNC(GetConversationInfo, 8)
  RECORD_SYNC(GetConversationMessage, 9)
  RECORD_SYNC(GetMessageContent, 10)
  RECORD_SYNC(GetContentEntities, 11)
  RECORD_SYNC(GetMessageEntity, 12)
  RECORD_SYNC(GetMessageReplaceEntities, 13)
  RECORD_SYNC(GetConversationLastMessage, 14)
  RECORD_SYNC(SetIsTemporaryMode, 15)
  RECORD_SYNC(GetIsTemporaryMode, 16)
  RECORD_SYNC(SetEnableSensitiveAtomic, 17)
  RECORD_SYNC(GetIsEnableSensitiveAtomic, 18)
  RECORD_ASYNC(LoadLatestPageMessage, 19)
  RECORD_ASYNC(OpenConversation, 20)
};

// Here the two kinds alternate in the ids, so id order and slot order clearly part: the slots run
// 2, 4, 5, 0, 1, 3.
class FakeRecommend : public Recommend::RecommendBizModelStub {
 public:
  using Self = FakeRecommend;
  std::vector<int> ran;

  static std::vector<std::ptrdiff_t> SlotsInInterfaceOrder() {
    return {SYNC_SLOT(ClearRecommendPromptSugs),
            SYNC_SLOT(ClearGetRecommendPromptHints),
            SYNC_SLOT(CancelGetRecommendHotWords),
            ASYNC_SLOT(GetRecommendHotWords),
            ASYNC_SLOT(GetRecommendPromptSugs),
            ASYNC_SLOT(GetRecommendPromptHints)};
  }

 protected:
  RECORD_ASYNC(GetRecommendHotWords, 0)
  RECORD_ASYNC(GetRecommendPromptSugs, 1)
  RECORD_SYNC(ClearRecommendPromptSugs, 2)
  RECORD_ASYNC(GetRecommendPromptHints, 3)
  RECORD_SYNC(ClearGetRecommendPromptHints, 4)
  RECORD_SYNC(CancelGetRecommendHotWords, 5)
};

// The three synchronous operations already have the lowest ids, so slot order and id order agree
// here.
class FakeAiPicEditList : public AiPicEdit::AiPicEditListBizModelStub {
 public:
  using Self = FakeAiPicEditList;
  std::vector<int> ran;

  static std::vector<std::ptrdiff_t> SlotsInInterfaceOrder() {
    return {SYNC_SLOT(EnterAIEditMode), SYNC_SLOT(ExitAIEditMode),
            SYNC_SLOT(GetAIEditMode), ASYNC_SLOT(GetAiPicEditListInPage)};
  }

 protected:
  RECORD_SYNC(EnterAIEditMode, 0)
  RECORD_SYNC(ExitAIEditMode, 1)
  RECORD_SYNC(GetAIEditMode, 2)
  RECORD_ASYNC(GetAiPicEditListInPage, 3)
};

// The smallest case: one synchronous operation followed by one asynchronous, so a single pair of
// slots is compared.
class FakeWeb : public Web::WebBizModelStub {
 public:
  using Self = FakeWeb;
  std::vector<int> ran;

  static std::vector<std::ptrdiff_t> SlotsInInterfaceOrder() {
    return {SYNC_SLOT(IsTrustedDomain), ASYNC_SLOT(CheckUrlCompliance)};
  }

 protected:
  RECORD_SYNC(IsTrustedDomain, 0)
  RECORD_ASYNC(CheckUrlCompliance, 1)
};

// Every method synchronous: the asynchronous dispatcher is the framework's,
// which takes nothing.
class FakeChatInput : public Chat::ChatInputBizModelStub {
 public:
  // This fake has no Self and no slot list, so it takes part in the path test but not in the order
  // test.
  std::vector<int> ran;

 protected:
  // The names repeat the generated ones letter for letter, odd spellings such as GetInputFocusSate
  // included, because the macro builds the overridden function's name from them.
  RECORD_SYNC(InputFocusChanged, 0)
  RECORD_SYNC(SetFirstAutoShowKeyboard, 1)
  RECORD_SYNC(GetInputFocusSate, 2)
  RECORD_SYNC(InputTextChanged, 3)
  RECORD_SYNC(HasInputText, 4)
  RECORD_SYNC(GetInputText, 5)
  RECORD_SYNC(InputSearchStateChanged, 6)
  RECORD_SYNC(GetInputSearchState, 7)
  RECORD_SYNC(HasFirstFocusOccurred, 8)
  RECORD_SYNC(SetConversationId, 9)
  RECORD_SYNC(GetConversationId, 10)
  RECORD_SYNC(SetChatModelId, 11)
  RECORD_SYNC(GetChatModelId, 12)
  RECORD_SYNC(SetIsProjectSession, 13)
  RECORD_SYNC(IsProjectSession, 14)
  RECORD_SYNC(SetIsTemporarySession, 15)
  RECORD_SYNC(IsTemporarySession, 16)
  RECORD_SYNC(SetHasAttachment, 17)
  RECORD_SYNC(HasAttachment, 18)
  RECORD_SYNC(HotRecommendDisplayChanged, 19)
  RECORD_SYNC(GetHotRecommendDisplay, 20)
  RECORD_SYNC(RecommendClicked, 21)
  RECORD_SYNC(CloseChatInputKeyboard, 22)
  RECORD_SYNC(SetHasMessage, 23)
  RECORD_SYNC(GetHasMessage, 24)
  RECORD_SYNC(SetIsOldSkill, 25)
  RECORD_SYNC(GetIsOldSkill, 26)
  RECORD_SYNC(SetIsAtuoShowKeyborad, 27)
  RECORD_SYNC(GetIsAtuoShowKeyborad, 28)
  RECORD_SYNC(SetIsFirstAtuoShowKeyborad, 29)
  RECORD_SYNC(GetIsFirstAtuoShowKeyborad, 30)
  RECORD_SYNC(GetEnablePromptSug, 31)
  RECORD_SYNC(SetEnablePromptSug, 32)
};

#undef RECORD_SYNC
#undef RECORD_ASYNC
#undef SYNC_SLOT
#undef ASYNC_SLOT

// Each check is relative to the interface's own first operation, so functions that the base
// classes put earlier in the table do not matter.
TEST(ChatPageInterfacesTest, PureOperationsSynchronousFirstEachInIdOrder) {
  {
    SCOPED_TRACE("kChat: 7-18, then 0-6 and 19");
    // A failure gives only an index in the list, counted from 0. For this interface, operation 12
    // is GenerateMessage, the first of the asynchronous ones.
    ExpectConsecutiveSlots(FakeChat::SlotsInInterfaceOrder());
  }
  {
    SCOPED_TRACE("kRecommend: 2, 4, 5, then 0, 1, 3");
    ExpectConsecutiveSlots(FakeRecommend::SlotsInInterfaceOrder());
  }
  {
    SCOPED_TRACE("kAiPicEditList: 0-2, then 3");
    ExpectConsecutiveSlots(FakeAiPicEditList::SlotsInInterfaceOrder());
  }
  {
    SCOPED_TRACE("kWeb: 0, then 1");
    ExpectConsecutiveSlots(FakeWeb::SlotsInInterfaceOrder());
  }
}

// Sibling records that differ in a key or a width: the adapters read and
// write each by its own name and type.
TEST(ChatPageInterfacesTest, SiblingRecordsKeepTheirOwnKeysAndWidths) {
  using std::is_same_v;
  // The question item names its message `id`, the answer item `msg_id`.
  static_assert(
      is_same_v<decltype(Chat::ChatQTextItemViewModelStub::BindArgs::id),
                std::string>);
  // All checks in this test are made by the compiler: a changed type stops the build, and nothing
  // is left to fail at run time. is_same_v wants the exact type, so a change of sign alone is
  // enough.
  static_assert(
      is_same_v<decltype(Chat::ChatAItemViewModelStub::BindArgs::msg_id),
                std::string>);
  // The markdown item has unsigned 32-bit values for the content index and the entity id, where
  // the security tips below have signed 64-bit ones for the same two names.
  static_assert(
      is_same_v<
          decltype(Chat::ChatAMarkdownViewModelStub::BindArgs::content_index),
          uint32_t>);
  static_assert(
      is_same_v<decltype(Chat::ChatAMarkdownViewModelStub::BindArgs::entity_id),
                uint32_t>);
  // The toolbar takes the same index as a signed 32-bit value, a third form of this field.
  static_assert(is_same_v<decltype(Chat::ChatAItemToolbarViewModelStub::
                                       ActiveArgs::content_index),
                          int32_t>);
  static_assert(is_same_v<decltype(Chat::ChatASecurityTipsViewModelStub::
                                       BindArgs::content_index),
                          int64_t>);
  static_assert(
      is_same_v<
          decltype(Chat::ChatASecurityTipsViewModelStub::BindArgs::entity_id),
          int64_t>);
  static_assert(
      is_same_v<decltype(Chat::ChatAbnormalInterruptedTipsViewModelStub::
                             BindArgs::c_id),
                std::string>);
  // The click carries the id as unsigned 32 bits, while the Button record further down holds its
  // id as signed 64 bits, so a conversion lies between the two.
  static_assert(
      is_same_v<
          decltype(Chat::ChatAItemToolbarViewModelStub::ButtonClickArgs::id),
          uint32_t>);
  static_assert(is_same_v<decltype(Chat::Entity::type), int32_t>);
  static_assert(is_same_v<decltype(Chat::Button::id), int64_t>);
  static_assert(is_same_v<decltype(Chat::Conversation::state), int64_t>);
  // The same operation name exists on the view model and on the business model, but the flag is
  // is_cancel_top in one and is_cancel_pin in the other.
  static_assert(is_same_v<decltype(Chat::ChatInputBoxQuickViewViewModelStub::
                                       UserPinSkillArgs::is_cancel_top),
                          bool>);
  static_assert(is_same_v<decltype(Chat::ChatInputQuickBarBizModelStub::
                                       UserPinSkillArgs::is_cancel_pin),
                          bool>);
  // The shown content's index is unsigned all the way: 32 bits from the
  // item, widened without sign in the store, the answer and the event.
  static_assert(
      is_same_v<decltype(Chat::ChatMsgItemContentBizModelStub::
                             SetSelectedContentIndexArgs::content_index),
                uint32_t>);
  static_assert(
      is_same_v<decltype(Chat::ChatMsgItemContentBizModelStub::
                             SetSelectedContentIndexArgs::total_count),
                uint32_t>);
  // The index goes in as 32 bits and comes out as 64. Both types are unsigned, so the largest
  // 32-bit value stays 4294967295 and does not turn into -1.
  static_assert(
      is_same_v<decltype(Chat::ChatMsgItemContentBizModelStub::
                             GetSelectedContentIndexResult::content_index),
                uint64_t>);
  static_assert(
      is_same_v<decltype(Chat::ChatMsgItemContentBizModelStub::
                             ChatItemContentChangedEvent::content_index),
                uint64_t>);
}

enum class Path { kSync, kAsync };

// One signature for all argument types, so that Make<A> fits a table column as a plain function
// pointer.
template <typename A>
std::unique_ptr<kevda::TypedActionArgs> Make() {
  return std::make_unique<A>();
}

// One row for each method id: the path that must work, and how to build its arguments.
struct MethodCase {
  int id;
  Path path;
  // A factory instead of a record, because each row is dispatched twice and each dispatch takes
  // its argument by move.
  std::unique_ptr<kevda::TypedActionArgs> (*args)();
};

// Each id, with its own argument record, reaches its operation on its own
// path only: the synchronous path answers null for an asynchronous id, and
// the asynchronous path drops the completion of a synchronous id uncalled.
template <typename Fake>
void ExpectEachIdTakesOnlyItsPath(const std::vector<MethodCase>& cases,
                                  int method_count) {
  for (const MethodCase& c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.id));
    // A new model for each row, so ran starts empty and holds nothing from the row before.
    auto model = std::make_shared<Fake>();
    // Its use count shows how many copies of the completion are alive: one reference is this
    // variable and one is the capture in done.
    auto held = std::make_shared<int>(0);
    int completions = 0;
    auto done = [&completions,
                 held](std::unique_ptr<kevda::TypedActionResult> result) {
      // Adds 1 only for a result that is not null, so a completion called with null would not
      // count.
      completions += result != nullptr;
    };
    if (c.path == Path::kSync) {
      // The wrong path is tried first, so the empty ran below shows that the operation was not
      // reached by it.
      model->AsyncCall(c.id, std::move(*c.args()), done, nullptr);
      EXPECT_EQ(completions, 0);
      // Two means only held and done remain. A model that kept the completion would hold a third
      // reference.
      EXPECT_EQ(held.use_count(), 2) << "the dropped completion is released";
      EXPECT_TRUE(model->ran.empty());
      EXPECT_NE(model->Call(c.id, std::move(*c.args())), nullptr);
    } else {
      // The same order for an asynchronous id: the synchronous path has to answer null and run
      // nothing before the right path is tried.
      EXPECT_EQ(model->Call(c.id, std::move(*c.args())), nullptr);
      EXPECT_TRUE(model->ran.empty());
      model->AsyncCall(c.id, std::move(*c.args()), done, nullptr);
      // Can be checked at once because the fake answers inside the call; with the count starting
      // from 0, it also shows that the completion ran only once.
      EXPECT_EQ(completions, 1);
    }
    // Compares the whole list, so an operation that ran twice or a neighbour that ran instead
    // fails too.
    EXPECT_EQ(model->ran, std::vector<int>{c.id});
  }
  auto model = std::make_shared<Fake>();
  // Ids start at 0, so the number of methods is also the first unknown id. The argument is the
  // bare base record, which fits no operation, so the id has to be refused before the record is
  // used.
  EXPECT_EQ(model->Call(method_count, kevda::TypedActionArgs()), nullptr);
  int completions = 0;
  // This completion counts each call, even one with a null result, so zero means it was not
  // called.
  model->AsyncCall(
      method_count, kevda::TypedActionArgs(),
      [&](std::unique_ptr<kevda::TypedActionResult>) { ++completions; },
      nullptr);
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(model->ran.empty());
}

TEST(ChatPageInterfacesTest, MethodIdsTakeOnlyTheirOwnPath) {
  kevda::test::LogCaptureForTest log;
  using C = Chat::ChatBizModelStub;
  // Each row must pair an id with that operation's own argument record and with the path given by
  // its macro in FakeChat. The closing 21 is one past the last id, 20.
  ExpectEachIdTakesOnlyItsPath<FakeChat>(
      {
          {0, Path::kAsync, Make<C::GenerateMessageArgs>},
          {1, Path::kAsync, Make<C::RegenerateMessageArgs>},
          {2, Path::kAsync, Make<C::DeleteConversationArgs>},
          {3, Path::kAsync, Make<C::DeleteMessageArgs>},
          {4, Path::kAsync, Make<C::StopGenerateMessageArgs>},
          {5, Path::kAsync, Make<C::SetMessageSuitableArgs>},
          {6, Path::kAsync, Make<C::LoadMoreMessageArgs>},
          {7, Path::kSync, Make<C::GetConversationMessagesArgs>},
          {8, Path::kSync, Make<C::GetConversationInfoArgs>},
          {9, Path::kSync, Make<C::GetConversationMessageArgs>},
          {10, Path::kSync, Make<C::GetMessageContentArgs>},
          {11, Path::kSync, Make<C::GetContentEntitiesArgs>},
          {12, Path::kSync, Make<C::GetMessageEntityArgs>},
          {13, Path::kSync, Make<C::GetMessageReplaceEntitiesArgs>},
          {14, Path::kSync, Make<C::GetConversationLastMessageArgs>},
          {15, Path::kSync, Make<C::SetIsTemporaryModeArgs>},
          {16, Path::kSync, Make<C::GetIsTemporaryModeArgs>},
          {17, Path::kSync, Make<C::SetEnableSensitiveAtomicArgs>},
          {18, Path::kSync, Make<C::GetIsEnableSensitiveAtomicArgs>},
          {19, Path::kAsync, Make<C::LoadLatestPageMessageArgs>},
          {20, Path::kAsync, Make<C::OpenConversationArgs>},
      },
      21);

  using R = Recommend::RecommendBizModelStub;
  // Ids 2, 4 and 5 are synchronous among asynchronous neighbours, so a dispatcher that split the
  // ids at a single boundary would fail here.
  ExpectEachIdTakesOnlyItsPath<FakeRecommend>(
      {
          {0, Path::kAsync, Make<R::GetRecommendHotWordsArgs>},
          {1, Path::kAsync, Make<R::GetRecommendPromptSugsArgs>},
          {2, Path::kSync, Make<R::ClearRecommendPromptSugsArgs>},
          {3, Path::kAsync, Make<R::GetRecommendPromptHintsArgs>},
          {4, Path::kSync, Make<R::ClearGetRecommendPromptHintsArgs>},
          {5, Path::kSync, Make<R::CancelGetRecommendHotWordsArgs>},
      },
      6);

  using P = AiPicEdit::AiPicEditListBizModelStub;
  // The last id is the only asynchronous one, so the refusal of id 4 is checked just behind it.
  ExpectEachIdTakesOnlyItsPath<FakeAiPicEditList>(
      {
          {0, Path::kSync, Make<P::EnterAIEditModeArgs>},
          {1, Path::kSync, Make<P::ExitAIEditModeArgs>},
          {2, Path::kSync, Make<P::GetAIEditModeArgs>},
          {3, Path::kAsync, Make<P::GetAiPicEditListInPageArgs>},
      },
      4);

  using W = Web::WebBizModelStub;
  // With one method on each path, both ids are covered and 2 is the first unknown one.
  ExpectEachIdTakesOnlyItsPath<FakeWeb>(
      {
          {0, Path::kSync, Make<W::IsTrustedDomainArgs>},
          {1, Path::kAsync, Make<W::CheckUrlComplianceArgs>},
      },
      2);

  using I = Chat::ChatInputBizModelStub;
  // Only a sample of the 33 methods, with the first id and the last among them. The count must
  // still be the full 33, since the check for an unknown id uses it.
  ExpectEachIdTakesOnlyItsPath<FakeChatInput>(
      {
          {0, Path::kSync, Make<I::InputFocusChangedArgs>},
          {2, Path::kSync, Make<I::GetInputFocusSateArgs>},
          {22, Path::kSync, Make<I::CloseChatInputKeyboardArgs>},
          {27, Path::kSync, Make<I::SetIsAtuoShowKeyboradArgs>},
          {32, Path::kSync, Make<I::SetEnablePromptSugArgs>},
      },
      33);
}

// ---------------------------------------------------------------------------
// View models

class Recorder {
 public:
  // A common base without template parameters, so that one table and one loop can handle view
  // models made from different stubs.
  virtual ~Recorder() = default;
  // Returns what the stub's OnHandle returns: true when the action id was taken, false when it was
  // refused.
  virtual bool Dispatch(int32_t action_id, kevda::TypedActionArgs&& args) = 0;
  virtual kevda::ViewModel& view_model() = 0;
  // Ids of the actions whose handlers ran, in order; the RECORD handlers fill it.
  std::vector<int> handled;
};

// Joins a generated stub with the Recorder side. The concrete fakes derive from it and add only
// their handlers.
template <typename Stub>
class Recording : public Stub, public Recorder {
 public:
  bool Dispatch(int32_t action_id, kevda::TypedActionArgs&& args) override {
    // this-> is needed because Stub is a template parameter, and a plain name would not be looked
    // up in such a base.
    return this->OnHandle(action_id, std::move(args));
  }
  kevda::ViewModel& view_model() override { return *this; }
};

// Works like the recording macros above, but for view-model actions: it overrides the Handle
// function of that name, drops the record and notes the id in handled.
#define RECORD(Name, id)                     \
  void Handle##Name(Name##Args&&) override { \
    handled.push_back(id);                   \
  }

// The handlers are private here, as in the fakes below. The stub can still call them, since access
// to a virtual call is checked where the function is named, in the stub.
class FakeChatList : public Recording<Chat::ChatListViewModelStub> {
  RECORD(Active, 0)
  RECORD(Deactive, 1)
  RECORD(LoadEarlierMore, 2)
};
// UnBind has a capital B here, while the menus and tips below have Unbind. Each follows its own
// stub, and the macro compiles only with the right one.
class FakeChatQTextItem : public Recording<Chat::ChatQTextItemViewModelStub> {
  RECORD(Bind, 0)
  RECORD(UnBind, 1)
  RECORD(SetChecked, 2)
};
class FakeChatAItem : public Recording<Chat::ChatAItemViewModelStub> {
  RECORD(Bind, 0)
  RECORD(UnBind, 1)
  RECORD(SetChecked, 2)
};
class FakeChatAMarkdown : public Recording<Chat::ChatAMarkdownViewModelStub> {
  RECORD(Bind, 0)
  RECORD(UnBind, 1)
};
// Five actions, the most of these fakes, so the first id refused is 5.
class FakeChatAItemToolbar
    : public Recording<Chat::ChatAItemToolbarViewModelStub> {
  RECORD(Active, 0)
  RECORD(Deactive, 1)
  RECORD(ButtonClick, 2)
  RECORD(LikePanelClose, 3)
  RECORD(DislikePanelClose, 4)
};
class FakeChatQMenu : public Recording<Chat::ChatQMenuViewModelStub> {
  RECORD(Bind, 0)
  RECORD(Unbind, 1)
  RECORD(ButtonClick, 2)
};
class FakeChatAMenu : public Recording<Chat::ChatAMenuViewModelStub> {
  RECORD(Bind, 0)
  RECORD(Unbind, 1)
  RECORD(ButtonClick, 2)
};
class FakeChatListEdit : public Recording<Chat::ChatListEditViewModelStub> {
  RECORD(Active, 0)
  RECORD(Deactive, 1)
  RECORD(ExitEdit, 2)
};
class FakeChatASecurityTips
    : public Recording<Chat::ChatASecurityTipsViewModelStub> {
  RECORD(Bind, 0)
  RECORD(Unbind, 1)
};
class FakeChatNewContextTips
    : public Recording<Chat::ChatNewContextTipsViewModelStub> {
  RECORD(Bind, 0)
  RECORD(Unbind, 1)
};
class FakeChatAbnormalInterruptedTips
    : public Recording<Chat::ChatAbnormalInterruptedTipsViewModelStub> {
  RECORD(Bind, 0)
  RECORD(Unbind, 1)
  RECORD(Click, 2)
};
// ClosekKyboard is the generated spelling; a corrected name would not match a function to
// override.
class FakeChatInputRecommend
    : public Recording<Chat::ChatInputRecommendViewModelStub> {
  RECORD(RefreshHotRecommend, 0)
  RECORD(ClickInputRecommend, 1)
  RECORD(ShowTemporaryChatIfNeed, 2)
  RECORD(ClosekKyboard, 3)
};
class FakeChatInputTextInput
    : public Recording<Chat::ChatInputTextInputViewModelStub> {
  RECORD(InputFocusChanged, 0)
  RECORD(InputTextChanged, 1)
};
class FakeChatInputPowerButtons
    : public Recording<Chat::ChatInputPowerButtonsViewModelStub> {
  RECORD(SearchTypeChanged, 0)
};
// Takes no actions, so id 0 is already refused. It is the case that leaves last_args null.
class FakeChatAiPicEditOutside
    : public Recording<Chat::ChatAiPicEditOutsideViewModelStub> {};
class FakeWebView : public Recording<Web::WebViewViewModelStub> {
  RECORD(BindWebView, 0)
  RECORD(UnbindWebView, 1)
  RECORD(ClearState, 2)
  RECORD(PerformAlertAction, 3)
};
class FakeChatInputBoxQuickView
    : public Recording<Chat::ChatInputBoxQuickViewViewModelStub> {
  RECORD(UserPinSkill, 0)
  RECORD(UserQuickBarShowCount, 1)
};

#undef RECORD

// Returns the common base, so that the makers of all fakes share one function pointer type in the
// table.
template <typename Fake>
std::shared_ptr<Recorder> MakeViewModel() {
  return std::make_shared<Fake>();
}

struct ViewModelCase {
  // Only names the case in failure messages; nothing is looked up by it.
  int type_id;
  std::shared_ptr<Recorder> (*make)();
  // As the ids start at 0, this is also the number of actions: the toolbar handles 0 to 4 and has
  // 5 here.
  int first_refused;
  // The record of the last action it takes; null for one that takes none.
  std::unique_ptr<kevda::TypedActionArgs> (*last_args)();
};

TEST(ChatPageInterfacesTest, EachViewModelRefusesFromItsFirstUnknownAction) {
  kevda::test::LogCaptureForTest log;
  // When a stub gains an action, its row needs both changes: the next number, and the argument
  // record of the new last action.
  const ViewModelCase cases[] = {
      {4, MakeViewModel<FakeChatList>, 3,
       Make<Chat::ChatListViewModelStub::LoadEarlierMoreArgs>},
      {5, MakeViewModel<FakeChatQTextItem>, 3,
       Make<Chat::ChatQTextItemViewModelStub::SetCheckedArgs>},
      {6, MakeViewModel<FakeChatAItem>, 3,
       Make<Chat::ChatAItemViewModelStub::SetCheckedArgs>},
      {7, MakeViewModel<FakeChatAMarkdown>, 2,
       Make<Chat::ChatAMarkdownViewModelStub::UnBindArgs>},
      {9, MakeViewModel<FakeChatAItemToolbar>, 5,
       Make<Chat::ChatAItemToolbarViewModelStub::DislikePanelCloseArgs>},
      {12, MakeViewModel<FakeChatQMenu>, 3,
       Make<Chat::ChatQMenuViewModelStub::ButtonClickArgs>},
      {13, MakeViewModel<FakeChatAMenu>, 3,
       Make<Chat::ChatAMenuViewModelStub::ButtonClickArgs>},
      {14, MakeViewModel<FakeChatListEdit>, 3,
       Make<Chat::ChatListEditViewModelStub::ExitEditArgs>},
      {15, MakeViewModel<FakeChatASecurityTips>, 2,
       Make<Chat::ChatASecurityTipsViewModelStub::UnbindArgs>},
      {16, MakeViewModel<FakeChatNewContextTips>, 2,
       Make<Chat::ChatNewContextTipsViewModelStub::UnbindArgs>},
      {17, MakeViewModel<FakeChatAbnormalInterruptedTips>, 3,
       Make<Chat::ChatAbnormalInterruptedTipsViewModelStub::ClickArgs>},
      {42, MakeViewModel<FakeChatInputRecommend>, 4,
       Make<Chat::ChatInputRecommendViewModelStub::ClosekKyboardArgs>},
      {43, MakeViewModel<FakeChatInputTextInput>, 2,
       Make<Chat::ChatInputTextInputViewModelStub::InputTextChangedArgs>},
      {44, MakeViewModel<FakeChatInputPowerButtons>, 1,
       Make<Chat::ChatInputPowerButtonsViewModelStub::SearchTypeChangedArgs>},
      {46, MakeViewModel<FakeChatAiPicEditOutside>, 0, nullptr},
      {47, MakeViewModel<FakeWebView>, 4,
       Make<Web::WebViewViewModelStub::PerformAlertActionArgs>},
      {48, MakeViewModel<FakeChatInputBoxQuickView>, 2,
       Make<Chat::ChatInputBoxQuickViewViewModelStub::
                UserQuickBarShowCountArgs>},
  };
  for (const ViewModelCase& c : cases) {
    SCOPED_TRACE("view-model type " + std::to_string(c.type_id));
    std::shared_ptr<Recorder> vm = c.make();
    std::vector<int> expected;
    // Together with the refusals below this pins the boundary from both sides: for type 4, action
    // 2 must be taken, and 3 and 4 refused.
    if (c.last_args) {
      EXPECT_TRUE(vm->Dispatch(c.first_refused - 1, std::move(*c.last_args())));
      expected.push_back(c.first_refused - 1);
    }
    // Refused whatever the record, and no handler runs.
    for (int id : {c.first_refused, c.first_refused + 1}) {
      // A bare base record belongs to no action, so the id must be refused before the record is
      // read as some particular type.
      EXPECT_FALSE(vm->Dispatch(id, kevda::TypedActionArgs()));
      if (c.last_args) {
        // Now with a record that a real action accepts, which shows that the id alone causes the
        // refusal.
        EXPECT_FALSE(vm->Dispatch(id, std::move(*c.last_args())));
      }
    }
    // Exactly one entry, the accepted action, or none for the view model without actions. A
    // refused id that still reached a handler would show up here.
    EXPECT_EQ(vm->handled, expected);
  }
}

// The value of a state, or null when the view model has no state of that id
// and value type.
template <typename T>
const T* StateValue(kevda::ViewModel& vm, int32_t state_id) {
  // Null comes back in two cases: no state has this id, or the state holds another type, which the
  // dynamic_cast finds. A test that names id and type therefore checks both at once.
  kevda::ViewModel::StateHolder* holder =
      kevda::ViewModelInternalApi::GetState(vm, state_id);
  auto* state =
      holder ? dynamic_cast<kevda::State<T>*>(holder->state.get()) : nullptr;
  // This is the address of what GetValue refers to, not of a copy, so it is for use while the view
  // model is alive.
  return state ? &state->GetValue() : nullptr;
}

// Unlike MakeViewModel it keeps the concrete type, so the result can be passed on directly as a
// kevda::ViewModel.
template <typename Fake>
std::shared_ptr<Fake> MakeFake() {
  return std::make_shared<Fake>();
}

TEST(ChatPageInterfacesTest, ListAndItemStatesStartWithTheirInitialValues) {
  kevda::test::LogCaptureForTest log;
  {
    SCOPED_TRACE("type 4");
    auto vm = MakeFake<FakeChatList>();
    // ASSERT and not EXPECT, because the next line dereferences the pointer and must not run when
    // it is null.
    ASSERT_NE(StateValue<bool>(*vm, 0), nullptr);
    EXPECT_FALSE(*StateValue<bool>(*vm, 0));
    const auto* list = StateValue<Chat::MessageMetadataList>(*vm, 1);
    ASSERT_NE(list, nullptr);
    // The one flag in this list that starts as true: earlier messages are assumed to exist before
    // any have been loaded.
    EXPECT_TRUE(list->has_earlier_more);
    EXPECT_TRUE(list->metadata_list.empty());
    EXPECT_TRUE(list->conversation_id.empty());
    const auto* edit = StateValue<Chat::SelectEditMode>(*vm, 2);
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->is_editing);
    EXPECT_EQ(edit->edit_type, 0);
    // -1 stands for no item, since 0 would be the first one.
    EXPECT_EQ(edit->item_index, -1);
    // The field is a plain 64-bit integer and not the enum, hence the cast.
    EXPECT_EQ(edit->message_type,
              static_cast<int64_t>(Chat::EditMessageType::kNone));
    ASSERT_NE(StateValue<bool>(*vm, 3), nullptr);
    ASSERT_NE(StateValue<Chat::ChatToast>(*vm, 4), nullptr);
    EXPECT_EQ(StateValue<Chat::ChatToast>(*vm, 4)->type, 0);
    // The states end at id 4. Since the lookup also depends on the type, this line rules out a
    // bool at id 5 and nothing more.
    EXPECT_EQ(StateValue<bool>(*vm, 5), nullptr);
  }
  {
    SCOPED_TRACE("type 5");
    auto vm = MakeFake<FakeChatQTextItem>();
    ASSERT_NE(StateValue<std::string>(*vm, 0), nullptr);
    const auto* box = StateValue<Chat::ChatCheckBoxState>(*vm, 1);
    ASSERT_NE(box, nullptr);
    // Joined with ||, so the expectation holds only if all three are false. The box thus starts
    // hidden, unchecked and disabled.
    EXPECT_FALSE(box->show_checkbox || box->checked || box->enable);
    EXPECT_EQ(Chat::ChatQTextItemViewModelStub::BindArgs().item_index, -1);
  }
  {
    SCOPED_TRACE("type 6");
    auto vm = MakeFake<FakeChatAItem>();
    ASSERT_NE(StateValue<Chat::Entities>(*vm, 0), nullptr);
    EXPECT_TRUE(StateValue<Chat::Entities>(*vm, 0)->entities.empty());
    const auto* info = StateValue<Chat::MessageContentInfo>(*vm, 2);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->current_content_index, 0u);
    EXPECT_EQ(info->total_content_count, 0u);
    // The plain flags lie around the content info at 2 and the check box at 5, so their ids are
    // listed and not counted through.
    for (int32_t id : {1, 3, 4, 6}) {
      ASSERT_NE(StateValue<bool>(*vm, id), nullptr) << id;
      EXPECT_FALSE(*StateValue<bool>(*vm, id)) << id;
    }
    ASSERT_NE(StateValue<Chat::ChatCheckBoxState>(*vm, 5), nullptr);
    EXPECT_EQ(StateValue<bool>(*vm, 7), nullptr);
  }
  {
    SCOPED_TRACE("type 7");
    auto vm = MakeFake<FakeChatAMarkdown>();
    ASSERT_NE(StateValue<bool>(*vm, 0), nullptr);
    // Empty text together with version 0 is the state before any content has arrived.
    const auto* markdown = StateValue<Chat::MarkdownData>(*vm, 1);
    ASSERT_NE(markdown, nullptr);
    EXPECT_TRUE(markdown->markdown.empty());
    EXPECT_EQ(markdown->version, 0);
    ASSERT_NE(StateValue<Chat::ReplaceDataList>(*vm, 2), nullptr);
  }
  {
    SCOPED_TRACE("type 14");
    auto vm = MakeFake<FakeChatListEdit>();
    const auto* selected = StateValue<Chat::SelectedData>(*vm, 0);
    ASSERT_NE(selected, nullptr);
    // The selection has an edit mode of its own inside it, and it starts like state 2 of the list:
    // not editing, with item index -1.
    EXPECT_EQ(selected->edit_mode.item_index, -1);
    EXPECT_FALSE(selected->edit_mode.is_editing);
    EXPECT_TRUE(selected->items.empty());
    EXPECT_EQ(StateValue<Chat::SelectedData>(*vm, 1), nullptr);
  }
}

TEST(ChatPageInterfacesTest,
     MenuTipsAndInputStatesStartWithTheirInitialValues) {
  kevda::test::LogCaptureForTest log;
  {
    SCOPED_TRACE("type 9: copy_text before the marks");
    auto vm = MakeFake<FakeChatAItemToolbar>();
    ASSERT_NE(StateValue<Chat::AToolbarButtons>(*vm, 0), nullptr);
    EXPECT_TRUE(StateValue<Chat::AToolbarButtons>(*vm, 0)->buttons.empty());
    // A string at 1 and the like mark at 2. Had the two changed places, both lookups would give
    // null because of their types.
    ASSERT_NE(StateValue<std::string>(*vm, 1), nullptr);
    ASSERT_NE(StateValue<Chat::ChatLikeData>(*vm, 2), nullptr);
    EXPECT_FALSE(StateValue<Chat::ChatLikeData>(*vm, 2)->is_selected);
    ASSERT_NE(StateValue<Chat::ChatDislikeData>(*vm, 3), nullptr);
    EXPECT_FALSE(StateValue<Chat::ChatDislikeData>(*vm, 3)->is_selected);
    ASSERT_NE(StateValue<Chat::ChatToast>(*vm, 4), nullptr);
    // Checks the default of an argument record, not a state: an Active built without an index
    // names no item.
    EXPECT_EQ(Chat::ChatAItemToolbarViewModelStub::ActiveArgs().item_index, -1);
  }
  {
    SCOPED_TRACE("type 12");
    auto vm = MakeFake<FakeChatQMenu>();
    ASSERT_NE(StateValue<Chat::QMenuButtons>(*vm, 0), nullptr);
    ASSERT_NE(StateValue<std::string>(*vm, 1), nullptr);
    ASSERT_NE(StateValue<Chat::ChatToast>(*vm, 2), nullptr);
    EXPECT_EQ(Chat::ChatQMenuViewModelStub::BindArgs().item_index, -1);
  }
  {
    SCOPED_TRACE("type 13: the marks before copy_text");
    auto vm = MakeFake<FakeChatAMenu>();
    const auto* buttons = StateValue<Chat::AMenuButtons>(*vm, 0);
    ASSERT_NE(buttons, nullptr);
    // Joined with &&, so both lists must be empty; a failure does not tell which one was not.
    EXPECT_TRUE(buttons->top_buttons.empty() && buttons->buttons.empty());
    // The answer menu has the two marks at 1 and 2 and the string at 3, so ids can't be carried
    // over from the toolbar, which has the string first.
    ASSERT_NE(StateValue<Chat::ChatLikeData>(*vm, 1), nullptr);
    ASSERT_NE(StateValue<Chat::ChatDislikeData>(*vm, 2), nullptr);
    ASSERT_NE(StateValue<std::string>(*vm, 3), nullptr);
    ASSERT_NE(StateValue<Chat::ChatToast>(*vm, 4), nullptr);
    EXPECT_EQ(Chat::ChatAMenuViewModelStub::BindArgs().item_index, -1);
  }
  {
    SCOPED_TRACE("types 15, 16, 17");
    auto security = MakeFake<FakeChatASecurityTips>();
    ASSERT_NE(StateValue<std::string>(*security, 0), nullptr);
    auto fresh = MakeFake<FakeChatNewContextTips>();
    // This state holds the enum itself, so it is looked up by the enum type; the interrupted tips
    // below keep their type as a number inside a record.
    ASSERT_NE(StateValue<Chat::NewContextTipsType>(*fresh, 0), nullptr);
    EXPECT_EQ(*StateValue<Chat::NewContextTipsType>(*fresh, 0),
              Chat::NewContextTipsType::kUnknown);
    auto interrupted = MakeFake<FakeChatAbnormalInterruptedTips>();
    ASSERT_NE(StateValue<Chat::InterruptedTips>(*interrupted, 0), nullptr);
    EXPECT_EQ(StateValue<Chat::InterruptedTips>(*interrupted, 0)->type, 0);
    ASSERT_NE(StateValue<Chat::ChatToast>(*interrupted, 1), nullptr);
  }
  {
    SCOPED_TRACE("type 42");
    auto vm = MakeFake<FakeChatInputRecommend>();
    const auto* list = StateValue<Chat::InputRecommendItems>(*vm, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, static_cast<int64_t>(Chat::RecommendType::kHidden));
    // Not the same check as the line above: that one ties the start value to kHidden, this one
    // ties it to the number 2, so renumbering the enum would be noticed.
    EXPECT_EQ(list->type, 2);
    EXPECT_TRUE(list->input_recommend_items.empty());
    ASSERT_NE(StateValue<bool>(*vm, 1), nullptr);
    // A refresh built without a count asks for the strip's four hot words.
    EXPECT_EQ(
        Chat::ChatInputRecommendViewModelStub::RefreshHotRecommendArgs().count,
        4);
  }
  {
    SCOPED_TRACE("types 43 and 44 have no states");
    auto text = MakeFake<FakeChatInputTextInput>();
    auto power = MakeFake<FakeChatInputPowerButtons>();
    for (int32_t id : {0, 1}) {
      // Asks for the state directly, since StateValue would also give null for a state of another
      // type. Null here means that the id has no state at all.
      EXPECT_EQ(kevda::ViewModelInternalApi::GetState(*text, id), nullptr);
      EXPECT_EQ(kevda::ViewModelInternalApi::GetState(*power, id), nullptr);
    }
  }
  {
    SCOPED_TRACE("type 46");
    auto vm = MakeFake<FakeChatAiPicEditOutside>();
    const auto* edit = StateValue<Chat::AiPicEditOutsideVMData>(*vm, 0);
    // All fields are at their zero values, the index included: it starts at 0 here, not at -1 like
    // the item indexes above.
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->is_editing);
    EXPECT_TRUE(edit->url.empty());
    EXPECT_EQ(edit->width, 0);
    EXPECT_EQ(edit->height, 0);
    EXPECT_EQ(edit->index, 0);
  }
  {
    SCOPED_TRACE("type 47");
    auto vm = MakeFake<FakeWebView>();
    for (int32_t id : {0, 1, 3})
      ASSERT_NE(StateValue<std::string>(*vm, id), nullptr) << id;
    // The bool sits at 2 between the strings at 0, 1 and 3, which is why the loop above skips that
    // id.
    ASSERT_NE(StateValue<bool>(*vm, 2), nullptr);
    const auto* loading = StateValue<Web::LoadingState>(*vm, 4);
    ASSERT_NE(loading, nullptr);
    EXPECT_FALSE(loading->visible);
    const auto* alert = StateValue<Web::AlertState>(*vm, 5);
    ASSERT_NE(alert, nullptr);
    // An alert id of 0 together with visible false is the state before any alert has been shown.
    EXPECT_EQ(alert->id, 0);
    EXPECT_FALSE(alert->visible);
  }
  {
    SCOPED_TRACE("type 48");
    auto vm = MakeFake<FakeChatInputBoxQuickView>();
    ASSERT_NE(StateValue<Chat::ChatInputBoxQuickViewPinneditems>(*vm, 0),
              nullptr);
    ASSERT_NE(StateValue<Chat::ChatInputBoxQuickViewSkillItems>(*vm, 1),
              nullptr);
    ASSERT_NE(StateValue<Chat::ChatInputBoxQuickViewAllItems>(*vm, 2), nullptr);
    const auto* pin =
        StateValue<Chat::ChatInputBoxQuickViewPinSkillResult>(*vm, 3);
    ASSERT_NE(pin, nullptr);
    // False before any pin has been tried, so this value alone does not mean that a pin failed.
    EXPECT_FALSE(pin->success);
    ASSERT_NE(
        StateValue<Chat::ChatInputBoxQuickViewUserPinPushCallback>(*vm, 4),
        nullptr);
  }
}

}  // namespace
}  // namespace chat_page_interfaces_test
}  // namespace tv
