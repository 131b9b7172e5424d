/*
 * Drives the answer replacement service through its public entry points and checks what it
 * returns, what it writes into a conversation's text and how often certain log lines appear. Each
 * step is posted to the main looper and leaves its result in a local that the test thread reads
 * afterwards. Most tests hand in a rule with a bare text entity; one builds a real conversation,
 * so that a rule flows through message content and comes back as edited text. The mask state
 * carries over between steps, so the order of setting it, parsing, clearing and lifting matters.
 */
#include "kevda/services/conversation/replace_biz_service_impl.h"

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "kevda/services/parental_verify/parental_verify_service.h"
#include "util/crypto/crypto.h"

namespace kevda {
namespace {

constexpr char kImage[] = R"({"type":"image","url":"https://img.test/1"})";

// Rebuilds the key independently of the service. The element is parsed and serialised again before
// hashing, so the digest depends on the JSON library's layout and not on the spacing of the
// literal in the test.
std::string KeyOf(const std::string& type, const std::string& element) {
  base::json::JsonValue value;
  value.ParseFromJson(element, element.size());
  return "@replace_" + type + "&" + util::crypto::Md5(value.ToStyledString());
}

std::string Placeholder(const std::string& key) {
  return "![" + key + "](" + kReplacePlaceholderUrl + ")";
}

// The service and the conversations live on the main looper, which runs on
// a thread of its own as in production: each step runs there and hands its
// results back through locals.
class ReplaceBizServiceTest : public test::ConversationTest {
 protected:
  ReplaceBizServiceTest() : ConversationTest() {}

  // On the main looper only.
  ReplaceBizServiceImpl* service() {
    // The cast gives access to OnAnswerMaskStateChanged, which comes from ParentalVerifyListener
    // and is not part of the interface that the query returns.
    auto* impl = dynamic_cast<ReplaceBizServiceImpl*>(QueryReplaceBizService());
    EXPECT_NE(impl, nullptr);
    return impl;
  }

  // The ids are fixed and need no existing conversation: the mark is searched for in the entity
  // passed in. The lambda captures locals by reference, so OnMain has to finish the step before it
  // returns.
  ReplaceResult Parse(const std::string& rule, const std::string& text) {
    ReplaceResult result;
    OnMain([&] {
      auto entity = TextMessageEntityImpl::Create(std::string(text), 0);
      result = service()->ParseReplaceJson(rule, "c", "m", "ct", entity.get());
    });
    return result;
  }
  // Whether the service keeps `rule` for a new mark of content "c/m/ct".
  bool Keeps(const std::string& rule, TextMessageEntityImpl* entity) {
    // An empty cache_key is read as not kept. For an answer rule this tells something only while
    // the mask is on, because without a mask an answer returns its title and no key.
    bool kept = false;
    OnMain([&] {
      kept = !service()
                  ->ParseReplaceJson(rule, "c", "m", "ct", entity)
                  .cache_key.empty();
    });
    return kept;
  }
  // Calls the listener method directly, so the parental-verification service's own state is not
  // involved.
  void SetMask(bool on) {
    OnMain([&] { service()->OnAnswerMaskStateChanged(on); });
  }
  void ClearMessage(const std::string& conversation_id,
                    const std::string& message_id) {
    OnMain(
        [&] { service()->ClearDataByMessageid(conversation_id, message_id); });
  }
};

TEST_F(ReplaceBizServiceTest, MarksRulesAndEdgeCases) {
  // The key covers the chosen element alone, so it stays the same whatever id, status or display
  // the rule around it has.
  const std::string image_key = KeyOf("image", kImage);
  const std::string ready_image =
      std::string(R"({"id":"abc","status":0,"display":"card",)") +
      R"("multimedias":[)" + kImage + "]}";
  // start and length are byte offsets into text and describe the whole span to be replaced,
  // including a matched before text or line feed.
  struct Case {
    const char* name;
    std::string rule;
    std::string text;
    int64_t start;
    int64_t length;
    std::string replace_text;
    std::string cache_key;
  };
  // In the first row the mark follows four bytes, and "![x](@replace=abc)" is 18 bytes long,
  // giving 4 and 18. A swallowed line feed makes it 19. With the before text "cd" the span starts
  // at 3 and counts 2 + 17 = 19, leaving the line feed in place.
  const Case cases[] = {
      {"a ready image box becomes a placeholder", ready_image,
       "abcd![x](@replace=abc)tail", 4, 18, Placeholder(image_key), image_key},
      {"the line feed after a plain mark goes too", ready_image,
       "abcd![x](@replace=abc)\nnext", 4, 19, Placeholder(image_key),
       image_key},
      {"with a before text the line feed stays",
       R"({"id":"abc","replaceBefore":"cd"})", "ab cd[x](@replace=abc)\nz", 3,
       19, "[](@replace=abc)", ""},
      {"a mark without the exclamation mark", ready_image,
       "ab[x](@replace=abc)", 2, 17, Placeholder(image_key), image_key},
      {"only the first mark of the rule", R"({"id":"abc"})",
       "[a](@replace=abc) [b](@replace=abc)", 0, 17, "[](@replace=abc)", ""},
      {"an earlier bracket on the line is not taken in", R"({"id":"abc"})",
       "see [note] and ![x](@replace=abc)", 15, 18, "[](@replace=abc)", ""},
      {"a line break ends a link text", R"({"id":"abc"})",
       "[a\nb](@replace=abc)", 0, 0, "", ""},
      {"a map box is refused",
       std::string(R"({"id":"abc","display":"routePlan","multimedias":[)") +
           kImage + "]}",
       "[x](@replace=abc)", 0, 17, "[](@replace=abc)", ""},
      {"a video before an image stops the walk",
       std::string(R"({"id":"abc","multimedias":[{"type":"video"},)") + kImage +
           "]}",
       "[x](@replace=abc)", 0, 17, "[](@replace=abc)", ""},
      {"an answer shows its title while no mask is shown",
       R"({"id":"abc","multimedias":[{"type":"card"},)"
       R"({"type":"answer","title":"The answer"}]})",
       "[x](@replace=abc)", 0, 17, "The answer", ""},
      {"status 1 keeps a typed mark",
       std::string(R"({"id":"abc","status":1,"multimedias":[)") + kImage + "]}",
       "[x](@replace=abc)", 0, 17, "![image](@replace=abc)", ""},
      {"status 2 keeps a plain mark",
       std::string(R"({"id":"abc","status":2,"multimedias":[)") + kImage + "]}",
       "[x](@replace=abc)", 0, 17, "[](@replace=abc)", ""},
      {"any other status replaces nothing",
       std::string(R"({"id":"abc","status":7,"multimedias":[)") + kImage + "]}",
       "[x](@replace=abc)", 0, 17, "", ""},
      {"a rule that is not JSON", "{", "[x](@replace=abc)", 0, 0, "", ""},
      {"a mark not yet complete", ready_image, "[x](@replace=ab", 0, 0, "",
       image_key},
      {"the rule id is literal", R"({"id":"a.*"})", "[x](@replace=aXYZ)", 0, 0,
       "", ""},
      {"a literal id with pattern characters", R"({"id":"a.*"})",
       "[x](@replace=a.*)", 0, 17, "[](@replace=a.*)", ""},
      {"a before text that does not compile",
       R"({"id":"abc","replaceAfter":"["})", "[x](@replace=abc)[", 0, 0, "",
       ""},
      {"a before text that backtracks without end",
       R"({"id":"abc","replaceBefore":"(a+)+$"})",
       std::string(40000, 'a') + "b[x](@replace=abc)", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplaceResult result = Parse(c.rule, c.text);
    EXPECT_EQ(result.replace_text, c.replace_text);
    // Without a replacement text the position is not compared, so the numbers in those rows have
    // no effect.
    if (!c.replace_text.empty()) {
      EXPECT_EQ(result.start, c.start);
      EXPECT_EQ(result.length, c.length);
    }
    // Checked even when nothing is replaced: a ready image rule yields its key although its mark
    // is still incomplete in the text.
    EXPECT_EQ(result.cache_key, c.cache_key);
    // The rows that expect a key all use an image and the id "abc", hence the fixed values here.
    // Hashing the returned JSON again must lead back to the same key.
    if (!c.cache_key.empty()) {
      EXPECT_EQ(result.replace_id, "abc");
      EXPECT_EQ(KeyOf("image", result.multimedia_json), c.cache_key);
    }
  }
}

TEST_F(ReplaceBizServiceTest, EmptyIdsGiveTheEmptyResultWithoutParsing) {
  auto entity = TextMessageEntityImpl::Create("[x](@replace=abc)", 0);
  const std::string ids[][3] = {
      {"", "m", "ct"}, {"c", "", "ct"}, {"c", "m", ""}};
  for (const auto& id : ids) {
    ReplaceResult result;
    OnMain([&] {
      // The rule is deliberately not JSON. Had parsing been reached, its complaint would be
      // logged, so the zero count below shows that the ids are checked first.
      result = service()->ParseReplaceJson("not json", id[0], id[1], id[2],
                                           entity.get());
    });
    EXPECT_TRUE(result.replace_text.empty());
    EXPECT_EQ(result.length, 0);
  }
  EXPECT_EQ(log_.Count("[SSE-REPLACE] ParseReplaceJson failed, empty params:"),
            3u);
  EXPECT_EQ(log_.Count("cannot prase from json_str"), 0u);
}

TEST_F(ReplaceBizServiceTest, BacktrackingStopsAtTheMatchLimit) {
  // The outputs start with leftover values to show that a failed search resets them.
  std::string matched = "left over";
  int64_t position = 9;
  // A run of 40 letters can be split into groups in 2^39 ways, and the final "!" makes each of
  // them miss the end anchor, so the search runs into its limit.
  EXPECT_FALSE(ReplaceBizServiceImpl::FindFirstRegexMatch(
      std::string(40, 'a') + "!", "(a+)+$", &matched, &position));
  EXPECT_TRUE(matched.empty());
  EXPECT_EQ(position, 0);
  EXPECT_EQ(log_.Count("[SSE-REPLACE] regex search stopped"), 1u);
}

// An answer box that arrives behind the mask waits as a placeholder, in the
// real answer content, until the mask lifts.
TEST_F(ReplaceBizServiceTest, MaskedAnswersAreRevealedWhenTheMaskLifts) {
  const std::string answer = R"({"type":"answer","title":"Paris"})";
  const std::string rule = R"({"id":"r1","multimedias":[)" + answer + "]}";
  const std::string key = KeyOf("answer", answer);
  // The mask must be on before the rule arrives; otherwise the title would be shown at once and
  // nothing would be left to reveal.
  SetMask(true);

  MutableMessageContent* content = nullptr;
  IChatTextEntity* text = nullptr;
  std::string shown;
  size_t replace_entities = 0;
  std::string replace_key;
  OnMain([&] {
    ChatConversation* conversation = manager()->CreateConversation("c");
    test::DrivenMessage made = test::MakeDrivenMessage("c", "m", "ai");
    content = made.content;
    // A kept answer is found again by conversation, message and content id, so these have to match
    // what the conversation holds.
    content->SetContentId("ct");
    content->SetMessageLocalId("m");
    conversation->AppendChatMessage(std::move(made.message));
    // The text goes in before the rule, so the mark is already there to be found.
    content->Append(
        TextMessageEntityImpl::Create("Capital: [x](@replace=r1) done", 0));

    content->SetReplaceData(std::string(rule));
    text = dynamic_cast<IChatTextEntity*>(content->GetEntity(0));
    // This return only leaves the lambda; the assertion after it is what ends the test. The same
    // holds for the entity count, which guards the index below.
    if (!text)
      return;
    shown = text->GetText();
    replace_entities = content->GetReplaceEntities().size();
    if (replace_entities == 1)
      replace_key = content->GetReplaceEntities()[0]->custom_key();
  });
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(shown, "Capital: " + Placeholder(key) + " done");
  ASSERT_EQ(replace_entities, 1u);
  EXPECT_EQ(replace_key, key);
  auto text_now = [&] {
    std::string now;
    OnMain([&] { now = text->GetText(); });
    return now;
  };

  // The same rule for the same content is kept once, counted twice.
  auto entity = TextMessageEntityImpl::Create("[x](@replace=r1)", 0);
  // The count of the kept rule is now 2. The single clear that follows takes it to 1, so the
  // answer is still there to be revealed when the mask lifts.
  EXPECT_FALSE(Keeps(rule, entity.get()));
  ClearMessage("c", "m");

  // Setting the mask again changes nothing; lifting it reveals the title.
  SetMask(true);
  EXPECT_EQ(text_now(), "Capital: " + Placeholder(key) + " done");
  SetMask(false);
  EXPECT_EQ(text_now(), "Capital: Paris done");

  // Nothing is kept any more: a later lift finds nothing to reveal.
  SetMask(false);
  EXPECT_EQ(log_.Count("update entity content failed"), 0u);
}

TEST_F(ReplaceBizServiceTest, KeptAnswersLeaveWhenTheirMessagesGo) {
  const std::string rule =
      R"({"id":"r1","multimedias":[{"type":"answer","title":"T"}]})";
  SetMask(true);
  auto entity = TextMessageEntityImpl::Create("[x](@replace=r1)", 0);
  EXPECT_TRUE(Keeps(rule, entity.get()));
  EXPECT_FALSE(Keeps(rule, entity.get()));
  ClearMessage("c", "m");
  // Two clears balance the two parses above. The entry goes with the second, so the removal is
  // logged once.
  ClearMessage("c", "m");
  EXPECT_EQ(log_.Count("remove conversation_id from convid_to_msgids_map_"),
            1u);
  // With nothing kept, the same rule is kept afresh.
  EXPECT_TRUE(Keeps(rule, entity.get()));
}

}  // namespace
}  // namespace kevda

namespace kevda {
namespace {

// The mask is the parental-verification service's: the replacement starts
// from its state and follows each change.
TEST_F(ReplaceBizServiceTest, TheMaskFollowsTheParentalVerificationService) {
  ParentalVerifyService* verify = nullptr;
  OnMain([&] { verify = ParentalVerifyServiceInstance(); });
  ASSERT_NE(verify, nullptr);
  // Goes through the verification service instead of SetMask, so the test also covers the path by
  // which a change reaches the replacement service.
  OnMain([&] { verify->SetAnswerMaskState(true); });
  const std::string rule =
      R"({"id":"abc","multimedias":[{"type":"answer","title":"The answer"}]})";
  EXPECT_NE(Parse(rule, "[x](@replace=abc)").replace_text, "The answer");
  // The mask is lifted before the rule is parsed again, because the choice between placeholder and
  // title is made when a rule arrives.
  OnMain([&] { verify->SetAnswerMaskState(false); });
  EXPECT_EQ(Parse(rule, "[x](@replace=abc)").replace_text, "The answer");
}

}  // namespace
}  // namespace kevda
