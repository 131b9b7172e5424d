// The chat window end to end, the steps around what a person does with an
// answer: likes (and one refused), the skills picked for a question,
// sharing (and an answer not to be shared) and copying
// (chat_window_e2e_fixture_for_test.h).
#include "chat_window_e2e_fixture_for_test.h"

namespace chat_window {
namespace e2e_test {

// Like on the last answer's tool bar: the stand-in sees the like of its
// conversation's answer, and the mark shows.
void ChatWindowEndToEndTest::Like() {
  const std::string id = ConversationOfLastChat();
  ASSERT_FALSE(id.empty());
  Control(R"({"record_bodies": true})");
  std::optional<AccessibleNode> tree = Wait(
      "the last answer's Like", [](const Screen& s, const AccessibleNode&) {
        return Usable(InRow(s.LastAnswer(), "toggle button", "Like")) &&
               !Marked(s.LastAnswer(), "Like");
      });
  ASSERT_TRUE(tree);
  const size_t from = Record().size();
  ASSERT_TRUE(
      run_.Click(*InRow(Screen(*tree).LastAnswer(), "toggle button", "Like")));
  EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
    return e["kind"].AsString() == "request" && IsSuitable(e, id) &&
           e["body"]["suitable"].AsInteger() == 1 &&
           e["body"].Contain("msg_idx");
  })) << "no like of "
      << id;
  tree = Wait("the like shown", [](const Screen& s, const AccessibleNode&) {
    return Marked(s.LastAnswer(), "Like") && !Marked(s.LastAnswer(), "Dislike");
  });
  ASSERT_TRUE(tree);
  EXPECT_EQ(
      RecordCount(from, [&](const JsonValue& e) { return IsSuitable(e, id); }),
      1u);
}

// A like the service refuses (500) leaves the answer before the last
// unmarked and the last one's like as it was.
void ChatWindowEndToEndTest::LikeRefused() {
  const std::string id = ConversationOfLastChat();
  Control(R"({"record_bodies": true, "suitable": )" +
          Every(R"({"status": 500})") + "}");
  std::optional<AccessibleNode> tree = Wait(
      "the previous answer's Like", [](const Screen& s, const AccessibleNode&) {
        return Usable(InRow(Previous(s.answers), "toggle button", "Like")) &&
               !Marked(Previous(s.answers), "Like");
      });
  ASSERT_TRUE(tree);
  const size_t from = Record().size();
  // The library tells its answer models how each mark request ended, a
  // refusal too, after it has (or has not) changed the mark.
  const auto answered = [&] {
    return Count(run_.LogLines("notify state reponse event"));
  };
  const size_t answers_before = answered();
  ASSERT_TRUE(run_.Click(
      *InRow(Previous(Screen(*tree).answers), "toggle button", "Like")));
  const auto asked = [&] {
    return RecordCount(from, [&](const JsonValue& e) {
             return IsSuitable(e, id) && e["body"]["suitable"].AsInteger() == 1;
           }) == 1;
  };
  ASSERT_TRUE(WaitUntil(asked, 10000)) << "no like asked";
  // Nothing on the page tells of the refusal: the marks are read once the
  // library has handled it.
  ASSERT_TRUE(WaitUntil([&] { return answered() > answers_before; }, 20000))
      << "the refusal never came back";
  tree =
      Wait("the marks unchanged", [](const Screen& s, const AccessibleNode&) {
        return InRow(Previous(s.answers), "toggle button", "Like") &&
               !Marked(Previous(s.answers), "Like") &&
               Marked(s.LastAnswer(), "Like");
      });
  ASSERT_TRUE(tree);
}

// The skill chips above the box: a chip picked shows in the box and its
// opening words start the question; put back, it takes them with it;
// another picked takes its place (and the words of the first go).
// SkillAskedOnce checks what the questions
// after it carried.
void ChatWindowEndToEndTest::PickSkills() {
  const auto chosen = [](const AccessibleNode& t) {
    return FindNode(t, [](const AccessibleNode& n) {
      return n.name == "Skill of this question";
    });
  };
  const auto pressed = [](const AccessibleNode& t, const std::string& name) {
    const AccessibleNode* b = Button(t, name);
    return b && b->Has("pressed");
  };
  Press("Write");
  std::optional<AccessibleNode> tree =
      Wait("Write picked", [&](const Screen& s, const AccessibleNode& t) {
        const AccessibleNode* chip = chosen(t);
        return chip && Contains(TextOf(*chip), "Write") &&
               pressed(t, "Write") && Trim(s.BoxText()) == "Help me write";
      });
  ASSERT_TRUE(tree);
  run_.Screenshot("e2e_09c_skill_picked");
  // Put back, the skill takes its words with it.
  Press("Ask without the skill");
  ASSERT_TRUE(
      Wait("Write put back", [&](const Screen& s, const AccessibleNode& t) {
        return !chosen(t) && !pressed(t, "Write") && Button(t, "Write") &&
               s.BoxText().empty();
      }));
  Press("Write");
  ASSERT_TRUE(
      Wait("Write picked again", [&](const Screen& s, const AccessibleNode& t) {
        return chosen(t) && pressed(t, "Write") &&
               Trim(s.BoxText()) == "Help me write";
      }));
  Press("Summarize");
  tree = Wait("Summarize picked instead", [&](const Screen& s,
                                              const AccessibleNode& t) {
    const AccessibleNode* chip = chosen(t);
    return chip && Contains(TextOf(*chip), "Summarize") &&
           !Contains(TextOf(*chip), "Write") && pressed(t, "Summarize") &&
           !pressed(t, "Write") && s.BoxText().empty();
  });
  ASSERT_TRUE(tree);
}

// After PickSkills and two questions from the record's entry `from` on:
// the first carried the skill, the second none, and the chip is gone.
void ChatWindowEndToEndTest::SkillAskedOnce(size_t from) {
  std::vector<std::string> skills;
  for (const JsonValue& e : Record()) {
    if (from > 0) {
      --from;
      continue;
    }
    if (e["kind"].AsString() == "request" &&
        e["path"].AsString().rfind("/api/chat/", 0) == 0 &&
        e["path"].AsString().rfind("/api/chat/repeat/", 0) != 0)
      skills.push_back(e["body"]["skillId"].IsString()
                           ? e["body"]["skillId"].AsString()
                           : "(none)");
  }
  EXPECT_EQ(skills, (std::vector<std::string>{"summarize", "(none)"}));
  std::optional<AccessibleNode> tree = run_.ReadTree();
  ASSERT_TRUE(tree);
  EXPECT_EQ(FindNode(*tree,
                     [](const AccessibleNode& n) {
                       return n.name == "Skill of this question";
                     }),
            nullptr);
  const AccessibleNode* summarize = Button(*tree, "Summarize");
  ASSERT_NE(summarize, nullptr);
  EXPECT_FALSE(summarize->Has("pressed"));
}

// Share on the last answer starts selecting: both rows of its pair are
// ticked and counted; ticking another answer takes its question too;
// Done leaves the selection with the four on the clipboard, in the
// transcript's order, and the toast saying so.
void ChatWindowEndToEndTest::Share() {
  // Two short pairs, both in view together.
  Control(R"({"record_bodies": true, "recording": ")" + kShortAnswer +
          R"(", "chat": )" + Every(R"({"mode": "replay", "delay_ms": 0})") +
          "}");
  PickSkills();
  const size_t records = Record().size();
  for (const char* question : {"Give me a short one", "And another"}) {
    Ask(question);
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(Wait("the short answer to " + std::string(question),
                     [&](const Screen& s, const AccessibleNode& t) {
                       return s.LastQuestion() == question &&
                              !Enabled(t, "Stop") &&
                              Contains(s.LastAnswerText(), "ready to share");
                     }));
  }
  SkillAskedOnce(records);
  std::optional<AccessibleNode> tree = Wait(
      "the last answer's Share", [](const Screen& s, const AccessibleNode&) {
        return Usable(InRow(s.LastAnswer(), "push button", "Share"));
      });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(
      run_.Click(*InRow(Screen(*tree).LastAnswer(), "push button", "Share")));
  tree =
      Wait("the pair selected", [](const Screen& s, const AccessibleNode& t) {
        // The edit bar stands in the box's place.
        return Enabled(t, "Done") && !s.BoxUsable() && !s.questions.empty() &&
               Ticked(s.questions.back(), "Select this question") &&
               Ticked(s.LastAnswer(), "Select this answer") &&
               !Ticked(Previous(s.answers), "Select this answer") &&
               Shows(t, "2 messages selected");
      });
  ASSERT_TRUE(tree);
  run_.Screenshot("e2e_09c_share_selected");
  EXPECT_FALSE(Screen(*tree).BoxUsable());  // the edit bar stands instead
  // The answer before is long: its check box is above the view until the
  // transcript is scrolled back to it.
  tree = ScrollTo("the previous answer's check box", [](const Screen& s,
                                                        const AccessibleNode&) {
    return InRow(Previous(s.answers), "check box", "Select this answer");
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*InRow(Previous(Screen(*tree).answers), "check box",
                                "Select this answer")));
  tree = Wait("another pair selected",
              [](const Screen& s, const AccessibleNode& t) {
                return Ticked(Previous(s.answers), "Select this answer") &&
                       Ticked(Previous(s.questions), "Select this question") &&
                       Ticked(s.LastAnswer(), "Select this answer") &&
                       Shows(t, "4 messages selected");
              });
  ASSERT_TRUE(tree);
  Press("Done");
  tree = Wait("the selection left and shared",
              [](const Screen& s, const AccessibleNode& t) {
                return !Button(t, "Done") && !AnyCheckBox(t) && s.BoxUsable() &&
                       Shows(t,
                             "Copied 4 messages to share: paste them "
                             "where you share them.");
              });
  ASSERT_TRUE(tree);
  run_.Screenshot("e2e_09c_share_copied");
  const std::optional<std::string> clip = run_.Clipboard();
  ASSERT_TRUE(clip);
  const size_t first = clip->find("Give me a short one");
  const size_t second = clip->find("And another");
  EXPECT_NE(first, std::string::npos) << *clip;
  EXPECT_NE(second, std::string::npos) << *clip;
  EXPECT_LT(first, second) << *clip;
  EXPECT_TRUE(Contains(clip->substr(first, second - first), "ready to share"))
      << *clip;
  EXPECT_TRUE(Contains(clip->substr(second), "ready to share")) << *clip;
}

// An answer whose history marks it share-disabled: Share shows the
// refusal and selects nothing.
void ChatWindowEndToEndTest::ShareDisabled() {
  Control(R"({"recording": ")" + kShareDisabled + R"(", "chat": )" +
          Every(R"({"mode": "replay", "delay_ms": 0})") + "}");
  const size_t reloads_before = ReloadResults().size();
  const size_t from = Record().size();
  Ask(kPrivateQuestion);
  std::optional<AccessibleNode> tree =
      Wait("the private answer", [](const Screen& s, const AccessibleNode& t) {
        return s.LastQuestion() == kPrivateQuestion && !Enabled(t, "Stop") &&
               Usable(InRow(s.LastAnswer(), "push button", "Share")) &&
               Contains(s.LastAnswerText(), "switched off");
      });
  ASSERT_TRUE(tree);
  // The history read after the answer's end is what marks it.
  const auto reloaded = [&] {
    return RecordCount(from, [](const JsonValue& e) {
             return e["path"].AsString() == kDetailPath;
           }) > 0;
  };
  ASSERT_TRUE(WaitUntil(reloaded, 20000)) << "no reload after the answer";
  // That reload's own result, which the library logs once its page has
  // merged in, and with it the history's mark on the message (nothing
  // the window shows tells: only the Share below reads it). A count of
  // every page asked for would also wait for an answer some earlier load
  // never took in.
  std::vector<std::string> reloads;
  auto next = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() < next)
          return false;
        next = std::chrono::steady_clock::now() + 50ms;
        reloads = ReloadResults();
        return reloads.size() > reloads_before;
      },
      20000))
      << "the reload's page was not taken in: " << run_.LogLines("[SSE Load]");
  EXPECT_EQ(reloads.back(), "1") << run_.LogLines("[SSE Load]");
  tree = Wait("the private answer's Share",
              [](const Screen& s, const AccessibleNode&) {
                return Usable(InRow(s.LastAnswer(), "push button", "Share"));
              });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(
      run_.Click(*InRow(Screen(*tree).LastAnswer(), "push button", "Share")));
  tree = Wait("the refusal", [](const Screen& s, const AccessibleNode& t) {
    return Shows(t, kShareRefused) && !Button(t, "Done") && !AnyCheckBox(t) &&
           s.BoxUsable();
  });
  ASSERT_TRUE(tree);
  run_.Screenshot("e2e_09d_share_refused");
}

// Copy on the tool bar puts the answer's text on the clipboard, where
// another application reads it.
void ChatWindowEndToEndTest::CopyAnswer() {
  std::optional<AccessibleNode> tree = Wait(
      "the last answer's Copy", [](const Screen& s, const AccessibleNode&) {
        return s.LastQuestion() == kPrivateQuestion &&
               Usable(InRow(s.LastAnswer(), "push button", "Copy"));
      });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(
      run_.Click(*InRow(Screen(*tree).LastAnswer(), "push button", "Copy")));
  std::optional<std::string> clip;
  WaitUntil(
      [&] {
        clip = run_.Clipboard();
        return clip && *clip == kPrivateAnswer;
      },
      10000);
  EXPECT_EQ(clip.value_or("(nothing)"), kPrivateAnswer);
  tree = Wait("the copy announced", [](const Screen& s, const AccessibleNode&) {
    return s.LastAnswer() && Shows(*s.LastAnswer(), "Copied");
  });
  EXPECT_TRUE(tree);
}

}  // namespace e2e_test
}  // namespace chat_window
