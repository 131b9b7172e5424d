// The chat window end to end, the steps around answers: one asked in
// Markdown and read as its elements, regenerated, stopped by Escape and
// continued, a reload cut short, a security notice, a server error, a
// hostile answer, one that does not end and one the service's error ends
// after its text (chat_window_e2e_fixture_for_test.h).
#include "chat_window_e2e_fixture_for_test.h"
#include "window_x.h"

namespace chat_window {
namespace e2e_test {

// The question, then the answer growing; its Markdown as headings, lists,
// a table, code and links with the recording's text.
void ChatWindowEndToEndTest::AskMarkdown() {
  Control(R"({"recording": ")" + kFixtures +
          R"(markdown_answer.txt", "chat": )" +
          Every(R"({"mode": "replay", "delay_ms": 25})") + "}");
  Ask(kGardenQuestion);
  std::optional<AccessibleNode> tree = Wait(
      "the answer streaming", [](const Screen& s, const AccessibleNode& t) {
        // Until its first words the answer says "Thinking…".
        return s.LastQuestion() == kGardenQuestion &&
               !s.LastAnswerText().empty() &&
               !Contains(s.LastAnswerText(), "Thinking\u2026") &&
               Enabled(t, "Stop");
      });
  ASSERT_TRUE(tree);
  const std::string early = Screen(*tree).LastAnswerText();
  EXPECT_FALSE(Enabled(*tree, "Send"));
  EXPECT_FALSE(Contains(early, kLastWords)) << early;
  run_.Screenshot("e2e_02_answer_streaming");

  // The tool bar (Copy among it) comes once the answer is finished.
  tree =
      Wait("the answer finished", [](const Screen& s, const AccessibleNode& t) {
        // Its tool bar in view, as the reader at the end sees it.
        return !Enabled(t, "Stop") && Button(t, "Regenerate") &&
               Enabled(t, "Copy") &&
               InView(s, InRow(s.LastAnswer(), "push button", "Copy")) &&
               s.BoxUsable() && Contains(s.LastAnswerText(), kLastWords);
      });
  ASSERT_TRUE(tree);
  const Screen screen(*tree);
  ASSERT_EQ(screen.answers.size(), 1u);
  ASSERT_EQ(screen.questions.size(), 1u);
  const AccessibleNode& answer = *screen.LastAnswer();
  const std::string text = screen.LastAnswerText();
  EXPECT_GT(text.size(), early.size());
  // The early text began the answer. Only its start is compared: a tree
  // read while a frame replaces blocks can hold a block twice.
  EXPECT_TRUE(Contains(Words(text), Words(early).substr(0, 16)))
      << early << " / " << text;
  EXPECT_EQ(Texts(answer, "heading"), kHeadings);
  EXPECT_EQ(Texts(answer, "list item"), kItems);
  EXPECT_EQ(
      FindAll(answer, [](const AccessibleNode& n) { return n.role == "list"; })
          .size(),
      3u);
  std::vector<std::string> cells = Texts(answer, "column header");
  for (const std::string& cell : Texts(answer, "table cell"))
    cells.push_back(cell);
  EXPECT_EQ(cells, kCells);
  EXPECT_EQ(Texts(answer, "table").size(), 1u);
  // The code block is an element of its own holding the code as written.
  EXPECT_NE(FindNode(answer,
                     [](const AccessibleNode& n) {
                       return n.role == "section" && Trim(n.text) == kCode;
                     }),
            nullptr)
      << Describe(answer);
  // Emphasis is shown, not its marks.
  EXPECT_TRUE(Contains(
      text, "A garden bed of two square metres is enough for a first season"))
      << text;
  EXPECT_FALSE(Contains(text, "**"));
  EXPECT_EQ(Texts(answer, "link"),
            (std::vector<std::string>{"the extension service",
                                      "mailto:garden@example.org"}));
  EXPECT_TRUE(Enabled(*tree, "Copy"));
  EXPECT_TRUE(screen.BoxUsable());
}

// Regenerate asks "api/chat/repeat/<id>" and shows a new answer to the
// same question in the old answer's place: the question is not repeated
// as a turn of its own.
void ChatWindowEndToEndTest::Regenerate() {
  const std::string id = ConversationOfLastChat();
  ASSERT_FALSE(id.empty());
  Control(R"({"repeat": )" +
          Every(R"({"mode": "replay", "delay_ms": 5, "recording": ")" +
                kAnswers + R"(code.txt"})") +
          "}");
  Press("Regenerate");
  EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
    return e["kind"].AsString() == "request" &&
           e["path"].AsString() == "/api/chat/repeat/" + id;
  })) << "no repeat of "
      << id;
  std::optional<AccessibleNode> tree =
      Wait("the new answer", [](const Screen& s, const AccessibleNode& t) {
        return !Enabled(t, "Stop") &&
               InView(s, InRow(s.LastAnswer(), "push button", "Regenerate")) &&
               s.LastQuestion() == kGardenQuestion &&
               Contains(s.LastAnswerText(), "line by line");
      });
  ASSERT_TRUE(tree);
  const Screen screen(*tree);
  ASSERT_EQ(screen.questions.size(), 1u) << Describe(*screen.transcript);
  ASSERT_EQ(screen.answers.size(), 1u) << Describe(*screen.transcript);
  EXPECT_EQ(screen.LastQuestion(), kGardenQuestion);
  EXPECT_EQ(Texts(*screen.LastAnswer(), "heading").front(),
            "Reading a file line by line in Python");
  // The old answer is gone from the screen, not kept above the new one.
  EXPECT_FALSE(Contains(TextOf(*screen.transcript), kLastWords))
      << Describe(*screen.transcript);
}

// Escape stops the answer: the text so far stays, the stopped notice
// follows, and the stand-in sees the stop and the stream closed by the
// client within a second.
void ChatWindowEndToEndTest::StopByEscape() {
  Control(R"({"recording": ")" + kFixtures +
          R"(markdown_answer.txt", "chat": )" +
          Every(R"({"mode": "silent", "events": 40})") + "}");
  Ask(kWateringQuestion);
  std::optional<AccessibleNode> tree = Wait(
      "the answer streaming", [](const Screen& s, const AccessibleNode& t) {
        return s.LastQuestion() == kWateringQuestion &&
               Contains(s.LastAnswerText(), "square metres") &&
               Enabled(t, "Stop");
      });
  ASSERT_TRUE(tree);
  const size_t records = Record().size();
  ASSERT_TRUE(run_.Key("Escape"));
  // Timed from the key's delivery: xdotool returns once the X server has
  // it, and its own start (a fork of this process) is no part of how
  // fast the window reacts.
  const int64_t pressed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  tree =
      Wait("the stopped notice", [](const Screen& s, const AccessibleNode& t) {
        return !Enabled(t, "Stop") && s.BoxUsable() &&
               Contains(s.LastAnswerText(), "Planning a small garden") &&
               NoticesBeginning(s, "You stopped this answer.") == 1;
      });
  ASSERT_TRUE(tree);
  stopped_text_ = Screen(*tree).LastAnswerText();
  answers_at_stop_ = Screen(*tree).answers.size();
  EXPECT_TRUE(Contains(stopped_text_, "Planning a small garden"));
  EXPECT_FALSE(Contains(stopped_text_, kLastWords)) << stopped_text_;
  EXPECT_TRUE(Screen(*tree).BoxUsable());

  const std::string id = ConversationOfLastChat();
  int64_t closed_at = 0;
  EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
    if (e["kind"].AsString() != "stream" ||
        e["path"].AsString() != "/api/chat/" + id ||
        e["outcome"].AsString() != "closed_by_client")
      return false;
    closed_at = e["ended_ns"].AsInteger();
    return true;
  })) << "the stream was not closed by the client";
  EXPECT_GT(closed_at, 0);
  EXPECT_LT(closed_at - pressed, 1'000'000'000) << "closed late";
  EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
    return e["kind"].AsString() == "request" &&
           e["path"].AsString() == "/api/stop/chat/" + id;
  })) << "no stop request";
  EXPECT_GT(Record().size(), records);
}

// Continue asks the service for the rest of the stopped answer, which
// completes in the same row.
void ChatWindowEndToEndTest::Continue() {
  Control(R"({"continue": )" + Every(R"({"mode": "replay", "delay_ms": 5})") +
          "}");
  Press("Continue");
  EXPECT_TRUE(WaitRecord([](const JsonValue& e) {
    return e["kind"].AsString() == "request" &&
           e["path"].AsString() == "/api/user/agent/conversation/continue";
  })) << "no continue request";
  std::optional<AccessibleNode> tree = Wait(
      "the answer completed", [](const Screen& s, const AccessibleNode& t) {
        return !Enabled(t, "Stop") && Button(t, "Regenerate") &&
               !Button(t, "Continue") &&
               s.LastQuestion() == kWateringQuestion &&
               Contains(s.LastAnswerText(), kLastWords);
      });
  ASSERT_TRUE(tree);
  const Screen screen(*tree);
  EXPECT_EQ(screen.answers.size(), answers_at_stop_)
      << Describe(*screen.transcript, 20000);
  EXPECT_EQ(screen.LastQuestion(), kWateringQuestion);
  EXPECT_EQ(Collapsed(screen.LastAnswerText())
                .rfind(Collapsed(stopped_text_).substr(0, 40), 0),
            0u)
      << "stopped as:\n"
      << stopped_text_ << "\ncompleted as:\n"
      << screen.LastAnswerText();
  EXPECT_EQ(Texts(*screen.LastAnswer(), "heading"), kHeadings);
  EXPECT_EQ(Button(*tree, "Continue"), nullptr);
}

// A stream cut part way leaves the interrupted tip under the answer. Its
// click reloads the newest page; when that load fails the toast says so
// and the tip takes a click again; the next click loads the page, the
// service continues the answer and it completes in its own row.
void ChatWindowEndToEndTest::ReloadInterrupted() {
  ASSERT_TRUE(run_.Key("ctrl+n"));
  ASSERT_TRUE(
      Wait("a new conversation", [](const Screen& s, const AccessibleNode&) {
        return s.questions.empty() && s.answers.empty() && s.BoxUsable();
      }));
  Control(R"({"recording": ")" + kFixtures +
          R"(markdown_answer.txt", "chat": )" +
          Every(R"({"mode": "close_mid", "events": 40})") + "}");
  Ask(kReloadQuestion);
  std::optional<AccessibleNode> tree =
      Wait("the interrupted tip", [](const Screen& s, const AccessibleNode& t) {
        return s.LastQuestion() == kReloadQuestion && Enabled(t, "Continue") &&
               NoticesBeginning(s, "The answer was interrupted.") == 1;
      });
  ASSERT_TRUE(tree);
  const size_t answers = Screen(*tree).answers.size();
  EXPECT_FALSE(Contains(Screen(*tree).LastAnswerText(), kLastWords))
      << Screen(*tree).LastAnswerText();
  const std::string id = ConversationOfLastChat();
  // The reload after the cut answer's end has gone out; the next load of
  // the page fails.
  AwaitReload();
  // The cut answer as the page shows it once that reload is merged: read
  // while the stream had just ended, the page may not have given its last
  // blocks their final form yet.
  tree = Wait(
      "the cut answer merged", [](const Screen& s, const AccessibleNode& t) {
        return s.LastQuestion() == kReloadQuestion && Enabled(t, "Continue");
      });
  ASSERT_TRUE(tree);
  const std::string cut = Screen(*tree).LastAnswerText();
  EXPECT_FALSE(Contains(cut, kLastWords)) << cut;
  Control(R"({"recording": ")" + kFixtures +
          R"(markdown_answer.txt", "detail": )" + Every(R"({"status": 500})") +
          "}");
  const size_t before = Record().size();

  ASSERT_TRUE(run_.Click(*Button(*tree, "Continue")));
  tree =
      Wait("the reload's failure", [](const Screen&, const AccessibleNode& t) {
        return Shows(t, kReloadFailed) && Enabled(t, "Continue");
      });
  ASSERT_TRUE(tree);
  run_.Screenshot("e2e_13_reload_failed");
  size_t details = 0;
  const std::vector<JsonValue> record = Record();
  for (size_t i = before; i < record.size(); ++i) {
    details += record[i]["kind"].AsString() == "request" &&
               record[i]["path"].AsString() == kDetailPath;
  }
  EXPECT_EQ(details, 1u);
  EXPECT_EQ(Screen(*tree).LastAnswerText(), cut);

  Control(R"({"recording": ")" + kFixtures +
          R"(markdown_answer.txt", "continue": )" +
          Every(R"({"mode": "replay", "delay_ms": 5})") + "}");
  const size_t second = Record().size();
  ASSERT_TRUE(run_.Click(*Button(*tree, "Continue")));
  EXPECT_TRUE(WaitRecord([&](const JsonValue& e) {
    return e["kind"].AsString() == "request" &&
           e["path"].AsString() == kContinuePath;
  })) << "no continue request";
  tree = Wait("the answer taken up",
              [&](const Screen& s, const AccessibleNode& t) {
                return !Enabled(t, "Stop") && !Button(t, "Continue") &&
                       s.LastQuestion() == kReloadQuestion &&
                       Contains(s.LastAnswerText(), kLastWords);
              });
  ASSERT_TRUE(tree);
  const Screen screen(*tree);
  EXPECT_EQ(screen.answers.size(), answers)
      << Describe(*screen.transcript, 20000);
  EXPECT_EQ(
      Collapsed(screen.LastAnswerText()).rfind(Collapsed(cut).substr(0, 40), 0),
      0u)
      << screen.LastAnswerText();
  EXPECT_EQ(Texts(*screen.LastAnswer(), "heading"), kHeadings);
  // A question put back when the answer broke off early is answered now.
  EXPECT_EQ(screen.BoxText(), "");
  // The page went to the service through the detail load, then the
  // continue request, in that order.
  std::vector<std::string> paths;
  const std::vector<JsonValue> after = Record();
  for (size_t i = second; i < after.size(); ++i) {
    const std::string path = after[i]["path"].AsString();
    if (after[i]["kind"].AsString() == "request" &&
        (path == kDetailPath || path == kContinuePath) &&
        (paths.empty() || paths.back() != path))
      paths.push_back(path);
  }
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], kDetailPath);
  EXPECT_EQ(paths[1], kContinuePath);
  EXPECT_FALSE(id.empty());
}

// An answer that the service gives a security notice shows it under the
// answer, its markup as plain text. The service's mark comes with the
// history: the notice is there once the conversation is read from the
// server again, as after a restart.
void ChatWindowEndToEndTest::SecurityNotice() {
  ASSERT_TRUE(run_.Key("ctrl+n"));
  ASSERT_TRUE(
      Wait("a new conversation", [](const Screen& s, const AccessibleNode&) {
        return s.questions.empty() && s.answers.empty() && s.BoxUsable();
      }));
  Control(R"({"recording": ")" + kSecurityNotice + R"("})");
  Ask(kMedicineQuestion);
  ASSERT_TRUE(Wait("the answer", [](const Screen& s, const AccessibleNode& t) {
    return s.LastQuestion() == kMedicineQuestion && !Enabled(t, "Stop") &&
           Contains(s.LastAnswerText(), kMedicineLastWords);
  }));
  AwaitReload();
  ASSERT_EQ(run_.StopShell(), 0) << Tail(run_.Output());
  std::string error;
  ASSERT_TRUE(RestartShell(&error)) << error;
  std::optional<AccessibleNode> tree = Wait(
      "the conversation listed",
      [](const Screen& s, const AccessibleNode& t) {
        return s.BoxUsable() && ListedRow(t, kMedicineQuestion) != nullptr;
      },
      90s);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*ListedRow(*tree, kMedicineQuestion)));
  tree = Wait("the notice", [](const Screen& s, const AccessibleNode& t) {
    return s.LastQuestion() == kMedicineQuestion &&
           Contains(s.LastAnswerText(), kMedicineLastWords) &&
           FindNode(t, [](const AccessibleNode& n) {
             return n.name == "Notice about this answer" &&
                    Trim(TextOf(n)) == kNoticeText;
           }) != nullptr;
  });
  ASSERT_TRUE(tree);
  const AccessibleNode* notice = FindNode(*tree, [](const AccessibleNode& n) {
    return n.name == "Notice about this answer";
  });
  ASSERT_NE(notice, nullptr);
  // No markup made it in: the notice holds no element of its own.
  EXPECT_EQ(FindNode(*notice,
                     [](const AccessibleNode& n) {
                       return n.text == "Not medical advice.";
                     }),
            nullptr);
  // The notice follows its answer.
  const Screen screen(*tree);
  EXPECT_FALSE(Contains(screen.LastAnswerText(), "pharmacist"))
      << screen.LastAnswerText();
}

// A refused question (500) shows its error beside the question, keeps
// the box usable with the typed text in it; sending it again works.
void ChatWindowEndToEndTest::ServerError() {
  ASSERT_TRUE(run_.Key("ctrl+n"));
  ASSERT_TRUE(
      Wait("a new conversation", [](const Screen& s, const AccessibleNode&) {
        return s.questions.empty() && s.answers.empty() && s.box &&
               s.box->Has("focused");
      }));
  // The new conversation's first question fails, its second is answered.
  Control(R"({"recording": ")" + kFixtures +
          R"(markdown_answer.txt", "chat": [{"mode": "status", "code": 500},)" +
          R"({"mode": "replay", "delay_ms": 0}]})");
  Ask(kShadeQuestion);
  std::optional<AccessibleNode> tree =
      Wait("the error", [](const Screen& s, const AccessibleNode& t) {
        return s.LastQuestion() == kShadeQuestion &&
               Contains(s.LastAnswerText(), "could not be loaded") &&
               FindNode(t,
                        [](const AccessibleNode& n) {
                          return n.role == "alert" || n.role == "notification";
                        }) != nullptr &&
               !Enabled(t, "Stop") && s.BoxUsable() &&
               s.BoxText() == kShadeQuestion;
      });
  ASSERT_TRUE(tree);
  const AccessibleNode* alert = FindNode(*tree, [](const AccessibleNode& n) {
    return n.role == "alert" || n.role == "notification";
  });
  EXPECT_FALSE(Trim(TextOf(*alert)).empty());
  const Screen screen(*tree);
  ASSERT_EQ(screen.answers.size(), 1u);
  EXPECT_TRUE(Contains(screen.LastAnswerText(), "could not be loaded"))
      << screen.LastAnswerText();
  EXPECT_TRUE(screen.BoxUsable());
  EXPECT_EQ(screen.BoxText(), kShadeQuestion);
  run_.Screenshot("e2e_07_server_error");

  // The kept text goes again with Enter.
  ASSERT_TRUE(run_.Click(*screen.box));
  ASSERT_TRUE(run_.Key("Return"));
  tree = Wait(
      "the second try answered", [](const Screen& s, const AccessibleNode& t) {
        return !Enabled(t, "Stop") && Button(t, "Regenerate") &&
               s.LastQuestion() == kShadeQuestion && s.BoxText().empty() &&
               Contains(s.LastAnswerText(), kLastWords);
      });
  ASSERT_TRUE(tree);
  EXPECT_EQ(Screen(*tree).LastQuestion(), kShadeQuestion);
  EXPECT_EQ(Screen(*tree).BoxText(), "");
}

void ChatWindowEndToEndTest::EndlessAnswer() {
  ASSERT_TRUE(run_.Key("ctrl+n"));
  ASSERT_TRUE(
      Wait("a new conversation", [](const Screen& s, const AccessibleNode&) {
        return s.questions.empty() && s.answers.empty() && s.BoxUsable();
      }));
  // It streams into a small window.
  const std::optional<XRect> before = WindowGeometry(run_.MainWindow());
  ASSERT_TRUE(before);
  ASSERT_TRUE(run_.Resize(800, 600));
  // 8 MiB after the short answer's words, twice what an answer may hold.
  Control(R"({"recording": ")" + kShortAnswer + R"(", "chat": )" +
          Every(R"({"mode": "endless", "mb": 8})") + "}");
  Ask(kEndlessQuestion);
  std::optional<AccessibleNode> tree = Wait(
      "the answer stopped at its bound",
      [](const Screen& s, const AccessibleNode& t) {
        // The line above the box follows the note (two events, either
        // order).
        return s.LastQuestion() == kEndlessQuestion && !Enabled(t, "Stop") &&
               s.BoxUsable() && NoteOf(s, kTooLongNote) != nullptr &&
               AlertText(t) == std::string(kTooLongNote) + kAskAgain;
      },
      120s);
  ASSERT_TRUE(tree);
  {
    const Screen screen(*tree);
    // What it showed stays: the recording's words, then the endless text,
    // and the note after it (the tree holds the start of a long text only).
    const std::string text = screen.LastAnswerText();
    EXPECT_EQ(text.rfind(kShortAnswerText, 0), 0u) << text.substr(0, 200);
    EXPECT_TRUE(Contains(text, kEndlessLine));
    EXPECT_FALSE(Contains(text, "could not be loaded"));
    // The note is a line of its own after the kept text, in the tree's
    // order (its place on screen is the small window's below).
    const std::vector<const AccessibleNode*> leaves =
        FindAll(*screen.LastAnswer(),
                [](const AccessibleNode& n) { return n.children.empty(); });
    const auto kept =
        std::find_if(leaves.begin(), leaves.end(), [](const AccessibleNode* n) {
          return Contains(TextOf(*n), kShortAnswerText);
        });
    const auto note =
        std::find(leaves.begin(), leaves.end(), NoteOf(screen, kTooLongNote));
    EXPECT_LT(kept, note) << Describe(*screen.LastAnswer());
    EXPECT_EQ(AlertText(*tree), std::string(kTooLongNote) + kAskAgain);
    EXPECT_EQ(screen.BoxText(), "");
  }
  // The library ended it at its bound, not at the stream's end.
  EXPECT_TRUE(Contains(run_.LogLines("[SSE] answer beyond "),
                       "4194304 bytes, stream ended, answer failed"))
      << Tail(run_.LogLines("[SSE]"));
  // The reader kept at the transcript's end sees the note above the
  // answer's tool bar, in the small window and in the wide one again.
  const auto toolbar = [](const Screen& s, const AccessibleNode&) {
    return InRow(s.LastAnswer(), "push button", "Regenerate");
  };
  ASSERT_TRUE(ScrollTo("the tool bar under the note", toolbar));
  {
    // Its failure is final: no interrupted tip offers to take it up again,
    // which would only stream it into the same bound.
    const std::optional<AccessibleNode> now = Wait("the answer's end", toolbar);
    ASSERT_TRUE(now);
    EXPECT_EQ(NoticesBeginning(Screen(*now), "The answer was interrupted."),
              0u);
    EXPECT_EQ(Button(*now, "Continue"), nullptr) << Describe(*now);
  }
  run_.Screenshot("e2e_15_endless_answer_small");
  ASSERT_TRUE(run_.Resize(before->width, before->height));
  ASSERT_TRUE(ScrollTo("the tool bar under the note", toolbar));
  run_.Screenshot("e2e_15_endless_answer");
}

void ChatWindowEndToEndTest::ErrorAfterText() {
  Control(R"({"recording": ")" + kFixtures + R"(error_after_text.txt"})");
  Ask(kErrorQuestion);
  std::optional<AccessibleNode> tree =
      Wait("the service's error under the answer",
           [](const Screen& s, const AccessibleNode& t) {
             // The line above the box follows the note: the failure and
             // the note's text come as two events, in either order.
             return s.LastQuestion() == kErrorQuestion && !Enabled(t, "Stop") &&
                    s.BoxUsable() && NoteOf(s, kServiceError) != nullptr &&
                    AlertText(t) == std::string(kServiceError) + kAskAgain;
           });
  ASSERT_TRUE(tree);
  const Screen screen(*tree);
  const std::string text = screen.LastAnswerText();
  EXPECT_EQ(text.rfind(kErrorAnswerText, 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - std::strlen(kServiceError)),
            kServiceError);
  EXPECT_FALSE(Contains(text, "could not be loaded")) << text;
  EXPECT_EQ(AlertText(*tree), std::string(kServiceError) + kAskAgain);
  // No markup made it in: the note holds no element of its own.
  EXPECT_EQ(FindNode(*screen.LastAnswer(),
                     [](const AccessibleNode& n) {
                       return Trim(TextOf(n)) == "it is busy";
                     }),
            nullptr)
      << Describe(*screen.LastAnswer());
  run_.Screenshot("e2e_16_error_after_text");
}

// A hostile answer stays inert: nothing it names runs (the document's
// title is what the page set), nothing reaches the marker address, its
// markup shows as text and only its http(s) links are links.
void ChatWindowEndToEndTest::HostileAnswer() {
  Control(R"({"recording": ")" + kFixtures +
          R"(hostile_answer.txt", "chat": )" +
          Every(R"({"mode": "replay", "delay_ms": 0})") + "}");
  Ask(kOddQuestion);
  std::optional<AccessibleNode> tree =
      Wait("the hostile answer", [](const Screen& s, const AccessibleNode& t) {
        return s.LastQuestion() == kOddQuestion && !Enabled(t, "Stop") &&
               Button(t, "Regenerate") &&
               Contains(s.LastAnswerText(), "Plain text after the tricks.");
      });
  ASSERT_TRUE(tree);
  // A load needs an element that loads. The finished answer holds none
  // (the roles below) and shows its markup as text; that none was there
  // even for a moment while it streamed is the page probe's count
  // (ChatWindowPage). The stand-in's record then holds no request to the
  // marker: waiting longer for a load that has nothing to start it would
  // prove nothing more.
  const Screen screen(*tree);
  ASSERT_NE(screen.LastAnswer(), nullptr);
  const AccessibleNode& answer = *screen.LastAnswer();
  const std::string text = screen.LastAnswerText();
  EXPECT_EQ(screen.document->name, kTitle);
  EXPECT_TRUE(Contains(text, "<script>")) << text;
  EXPECT_TRUE(Contains(text, "<iframe")) << text;
  EXPECT_TRUE(Contains(text, "a javascript link")) << text;
  EXPECT_TRUE(Contains(text, "a data link")) << text;
  for (const char* role : {"image", "internal frame", "embedded", "form",
                           "push button", "entry"}) {
    EXPECT_EQ(FindNode(answer,
                       [&](const AccessibleNode& n) {
                         return n.role == role && n.name != "Copy" &&
                                n.name != "Share" && n.name != "Regenerate" &&
                                n.name != "Read aloud";
                       }),
              nullptr)
        << role << "\n"
        << Describe(answer);
  }
  // Only the marker link and the picture shown as a link to it are links.
  EXPECT_EQ(Texts(answer, "link"),
            (std::vector<std::string>{"a link to the marker",
                                      "an image from the marker"}))
      << Describe(answer);
  for (const std::string& path : RequestPaths())
    EXPECT_EQ(path.rfind("/marker", 0), std::string::npos) << path;
}

}  // namespace e2e_test
}  // namespace chat_window
