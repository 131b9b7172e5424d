/*
 * Runs small scripts of set, get and clear steps against the content index model through its
 * generated proxy. All calls are made on the main looper, because the model refuses them
 * elsewhere. Each case compares the indexes read back and the number of events received, and some
 * also compare the text of the last event.
 */
#include "quenmark/models/chat/chat_msg_item_content_biz_model_impl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/chat/chat_type_models_fixture_for_test.h"

namespace tv::Chat {
namespace chat_msg_item_content_biz_model_impl_test {
namespace {

using Stub = ChatMsgItemContentBizModelStub;
using test::OnMainLooper;

class ChatMsgItemContentTest : public test::ChatTypeModelsTest {};

// One step on the model: set (conversation, message, index), get, or
// clear (conversation).
struct Step {
  char op;  // 's', 'g', 'c'
  const char* conv;
  const char* msg;
  uint32_t index;     // for 's'
  // Read for a get only. A conversation or message with nothing stored is expected to give 0.
  uint64_t expected;  // for 'g'
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // One event for each set, repeats included, and none for a clear: "conversations apart" has two
  // sets and one clear and expects 2.
  size_t events;
  // Null skips the comparison, leaving only the count to be checked.
  const char* last_event = nullptr;  // "conversation/message/index"
};

TEST_F(ChatMsgItemContentTest, StoresAndReportsTheShownContent) {
  const Case cases[] = {
      {"never reported", {{'g', "c1", "a", 0, 0}}, 0},
      {"another message of a reported conversation",
       {{'s', "c1", "a", 2, 0}, {'g', "c1", "b", 0, 0}},
       1},
      {"the last report stands",
       {{'s', "c1", "a", 2, 0}, {'s', "c1", "a", 1, 0}, {'g', "c1", "a", 0, 1}},
       2},
      {"the same index twice still reports twice",
       {{'s', "c1", "a", 3, 0}, {'s', "c1", "a", 3, 0}, {'g', "c1", "a", 0, 3}},
       2},
      // The widest index reads back whole, never as "none".
      {"index 4294967295 kept",
       {{'s', "c1", "a", 4294967295u, 0}, {'g', "c1", "a", 0, 4294967295u}},
       1,
       "c1/a/4294967295"},
      {"clear then read",
       {{'s', "c1", "a", 2, 0}, {'c', "c1", "", 0, 0}, {'g', "c1", "a", 0, 0}},
       1},
      {"clear of an unknown conversation", {{'c', "c9", "", 0, 0}}, 0},
      {"conversations apart",
       {{'s', "c1", "a", 2, 0},
        {'s', "c2", "a", 5, 0},
        {'c', "c2", "", 0, 0},
        {'g', "c1", "a", 0, 2},
        {'g', "c2", "a", 0, 0}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    OnMainLooper([&] {
      // Each case starts from conversations with nothing stored.
      auto client = ChatMsgItemContentBizModelProxy::Create();
      ASSERT_TRUE(client);
      // These are all the conversation ids that the cases use. A case with a new id needs it added
      // here, or it may read what an earlier case stored.
      for (const char* conv : {"c1", "c2", "c9"}) {
        Stub::ClearSelectedContentIndexArgs clear;
        clear.conversation_id = conv;
        client->ClearSelectedContentIndex(std::move(clear));
      }
      // Subscribing comes after the clearing calls, so events holds only what the steps of this
      // case cause.
      scope_ = std::make_unique<kevda::AsyncScope>();
      client->SubscribeChatItemContentChangedEvent(
          *scope_, [&](const Stub::ChatItemContentChangedEvent& e) {
            events.push_back(e.conversation_id + "/" + e.msg_id + "/" +
                             std::to_string(e.content_index));
          });
      for (const Step& step : c.steps) {
        if (step.op == 's') {
          Stub::SetSelectedContentIndexArgs args;
          args.conversation_id = step.conv;
          args.msg_id = step.msg;
          args.content_index = step.index;
          client->SetSelectedContentIndex(std::move(args));
        } else if (step.op == 'c') {
          Stub::ClearSelectedContentIndexArgs args;
          args.conversation_id = step.conv;
          client->ClearSelectedContentIndex(std::move(args));
        } else {
          Stub::GetSelectedContentIndexArgs args;
          args.conversation_id = step.conv;
          args.msg_id = step.msg;
          auto result = client->GetSelectedContentIndex(std::move(args));
          ASSERT_TRUE(result);
          EXPECT_EQ(result->content_index, step.expected)
              << step.conv << "/" << step.msg;
        }
      }
      // Ends the subscription before events goes out of scope, since its callback writes to that
      // vector by reference.
      scope_.reset();
    });
    EXPECT_EQ(events.size(), c.events);
    // The count above already reports a lack of events; this check only keeps back() from being
    // called on an empty vector.
    if (c.last_event && !events.empty())
      EXPECT_EQ(events.back(), c.last_event);
  }
}

}  // namespace
}  // namespace chat_msg_item_content_biz_model_impl_test
}  // namespace tv::Chat
