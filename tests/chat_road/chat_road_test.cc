// The chat road through the real shell, libquenmark.so and the service
// stand-in: the test page drives view models through the shell's commands
// and hands its record of states out through the log; the stand-in records
// what reached it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "chat_road_harness.h"
#include "util/crypto/digest.h"

namespace chat_road {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

constexpr char kDetail[] = "/api/user/agent/conversation/v1/detail";
constexpr char kRecording[] =
    "/tests/fixtures/chat_road/answer_2000_tokens.txt";

// Row kinds of the chat list.
constexpr int kQuestionRow = 0;
constexpr int kAnswerRow = 1;
constexpr int kManualInterruptedRow = 3;
constexpr int kInterruptedRow = 4;

JsonValue Json(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text.data(), text.size()), 0) << text;
  return value;
}

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

// A state may arrive as its bare value or wrapped in its name.
const JsonValue& ValueOf(const JsonValue& entry, const char* name) {
  const JsonValue& value = entry["value"];
  if (value.IsObject() && value.Size() == 1 && value.Contain(name))
    return value[name];
  return value;
}

// A number of a state: unsigned and 64-bit ones come as
// {"_value": "...", "_type": "..."}.
int64_t Int(const JsonValue& value) {
  if (value.IsObject() && value["_value"].IsString())
    return std::stoll(value["_value"].AsString());
  return value.AsInteger();
}

bool Is(const JsonValue& entry, int type, int state) {
  return entry["type"].AsInteger() == type &&
         entry["state"].AsInteger() == state;
}

// The text of the recorded answer: the "msg" of its text events.
std::string RecordedText() {
  return chat_road::RecordedAnswerText(std::string(TAVELIN_SOURCE_DIR) +
                                       kRecording);
}

std::vector<const JsonValue*> Requests(const std::vector<JsonValue>& record,
                                       const std::string& path) {
  std::vector<const JsonValue*> out;
  for (const JsonValue& entry : record) {
    if (entry["kind"].IsString() && entry["kind"].AsString() == "request" &&
        entry["path"].AsString() == path) {
      out.push_back(&entry);
    }
  }
  return out;
}

const JsonValue* Stream(const std::vector<JsonValue>& record,
                        const std::string& path,
                        size_t ordinal) {
  for (const JsonValue& entry : record) {
    if (entry["kind"].IsString() && entry["kind"].AsString() == "stream" &&
        entry["path"].AsString() == path && ordinal-- == 0) {
      return &entry;
    }
  }
  return nullptr;
}

TEST(ChatRoadTest, ShellStartsTheTestPageWhichSignsInAndObservesAChatList) {
  ChatRoadRun run;
  std::string error;
  ASSERT_TRUE(run.Start(Json(R"({"record_bodies": true})"),
                        Json(R"({"run": "smoke"})"), &error))
      << error;
  PageRecord page = run.WaitForPage(120s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();

  // The page signed in, made the chat list and heard its state.
  std::vector<std::string> steps;
  for (const JsonValue& mark : page.marks)
    steps.push_back(mark["step"].AsString());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "signed_in"), steps.end());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "smoke_end"), steps.end());
  size_t list_states = 0;
  for (const JsonValue& entry : page.states) {
    EXPECT_FALSE(entry.Contain("error")) << entry.ToCompactString();
    EXPECT_TRUE(entry["t"].IsReal() || entry["t"].IsInteger());
    if (Is(entry, 4, 0)) {
      ++list_states;
      EXPECT_TRUE(ValueOf(entry, "is_streaming").IsBoolean())
          << entry.ToCompactString();
    }
  }
  EXPECT_GE(list_states, 1u);
  const std::string logs = run.Logs();
  EXPECT_NE(logs.find("UserInfo : save auth ok, user_id: " +
                      std::string(ChatRoadRun::kUserId)),
            std::string::npos);
  // The test package was served, not the built-in one.
  EXPECT_NE(logs.find("package version: {\"pkg_version\":\"chat-road-test\"}"),
            std::string::npos);
  EXPECT_EQ(logs.find(ChatRoadRun::kToken), std::string::npos);

  // The library reaches the stand-in over TLS: its configuration fetch
  // arrives, on a busy machine maybe after the page is done.
  const auto fetched = [](const std::vector<JsonValue>& record) {
    return std::any_of(record.begin(), record.end(), [](const auto& e) {
      return e["path"].AsString() == "/api/v3/config/appCoreConfig";
    });
  };
  base::threading::test::WaitUntil([&] { return fetched(run.StandinRecord()); },
                                   30000);
  EXPECT_TRUE(run.EndShell(&error)) << error;
  const std::vector<JsonValue> record = run.StandinRecord();
  EXPECT_TRUE(fetched(record));
  // Nothing asked a question, loaded a conversation or stopped an answer.
  for (const JsonValue& entry : record) {
    const std::string path = entry["path"].AsString();
    EXPECT_NE(path, kDetail);
    EXPECT_NE(path.rfind("/api/chat/", 0), 0u) << path;
    EXPECT_NE(path.rfind("/api/stop/chat/", 0), 0u) << path;
    EXPECT_FALSE(entry["kind"].IsString() &&
                 entry["kind"].AsString() == "stream");
  }
}

// --- The whole road: a photo question, its follow-ups, a stop and the
// failures, as the page sees them and the stand-in records them.

// Where a step of the page stands in its record of states: how many states
// came before it.
int64_t RecordAt(const JsonValue& mark) {
  return mark["record"].AsInteger();
}

// The page's states from the "case" mark named `name` up to the next one.
std::vector<const JsonValue*> CaseStates(const PageRecord& page,
                                         const std::string& name) {
  int64_t from = -1, to = INT64_MAX;
  for (const JsonValue& mark : page.marks) {
    if (mark["step"].AsString() == "case" && mark["name"].AsString() == name)
      from = RecordAt(mark);
  }
  for (const JsonValue& mark : page.marks) {
    if (mark["step"].AsString() == "case" && from >= 0 && RecordAt(mark) > from)
      to = std::min(to, RecordAt(mark));
  }
  std::vector<const JsonValue*> out;
  for (const JsonValue& entry : page.states) {
    const int64_t index = entry["index"].AsInteger();
    if (from >= 0 && index >= from && index < to)
      out.push_back(&entry);
  }
  return out;
}

// Where the "case" mark named `name` stands in the record, or -1.
int64_t CaseStart(const PageRecord& page, const std::string& name) {
  for (const JsonValue& mark : page.marks) {
    if (mark["step"].AsString() == "case" && mark["name"].AsString() == name)
      return RecordAt(mark);
  }
  return -1;
}

// Where the first `step` mark at or after record place `after` stands, or
// -1.
int64_t MarkAt(const PageRecord& page,
               const std::string& step,
               int64_t after = 0) {
  for (const JsonValue& mark : page.marks) {
    if (mark["step"].AsString() == step && RecordAt(mark) >= after)
      return RecordAt(mark);
  }
  return -1;
}

// The row kinds of each chat-list state, questions and answers only unless
// `all`.
std::vector<std::vector<int>> ListKinds(
    const std::vector<const JsonValue*>& states,
    bool all = false) {
  std::vector<std::vector<int>> lists;
  for (const JsonValue* entry : states) {
    if (!Is(*entry, 4, 1))
      continue;
    const JsonValue& rows = ValueOf(*entry, "metadata_list")["metadata_list"];
    std::vector<int> kinds;
    for (size_t i = 0; i < rows.Size(); ++i) {
      const int kind = static_cast<int>(rows[i]["type"].AsInteger());
      if (all || kind == kQuestionRow || kind == kAnswerRow)
        kinds.push_back(kind);
    }
    lists.push_back(kinds);
  }
  return lists;
}

// How often `type`'s is_streaming went from true to false.
int StreamingRounds(const std::vector<const JsonValue*>& states, int type) {
  int rounds = 0;
  bool streaming = false;
  for (const JsonValue* entry : states) {
    if (!Is(*entry, type, 0))
      continue;
    const bool now = ValueOf(*entry, "is_streaming").AsBoolean();
    if (streaming && !now)
      ++rounds;
    streaming = now;
  }
  return rounds;
}

// The last markdown of every markdown view model, by handle, checking that
// its versions rise.
std::map<uint64_t, std::string> LastMarkdown(
    const std::vector<const JsonValue*>& states) {
  std::map<uint64_t, std::string> text;
  std::map<uint64_t, int64_t> version;
  for (const JsonValue* entry : states) {
    if (!Is(*entry, 7, 1))
      continue;
    const uint64_t handle = (*entry)["handle"].AsUInt64();
    const JsonValue& markdown = ValueOf(*entry, "markdown");
    if (version.count(handle)) {
      // A view model bound to text already there shows it at version 0;
      // every later edit brings a higher one.
      EXPECT_GE(Int(markdown["version"]), version[handle])
          << entry->ToCompactString();
    }
    version[handle] = Int(markdown["version"]);
    text[handle] = markdown["markdown"].AsString();
  }
  return text;
}

bool AnyTrue(const std::vector<const JsonValue*>& states,
             int type,
             int state,
             const char* name) {
  for (const JsonValue* entry : states) {
    if (Is(*entry, type, state) && ValueOf(*entry, name).IsBoolean() &&
        ValueOf(*entry, name).AsBoolean()) {
      return true;
    }
  }
  return false;
}

bool LastTrue(const std::vector<const JsonValue*>& states,
              int type,
              int state,
              const char* name) {
  bool last = false;
  for (const JsonValue* entry : states) {
    if (Is(*entry, type, state))
      last = ValueOf(*entry, name).IsBoolean() &&
             ValueOf(*entry, name).AsBoolean();
  }
  return last;
}

bool HasRow(const std::vector<const JsonValue*>& states, int kind) {
  for (const auto& kinds : ListKinds(states, /*all=*/true)) {
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end())
      return true;
  }
  return false;
}

std::string Header(const JsonValue& request, const char* name) {
  return request["headers"][name].IsString()
             ? request["headers"][name].AsString()
             : std::string();
}

// The question's picture is on the stand-in, whose port the page learns.
JsonValue RoadScenario() {
  return Json(R"({"run": "road", "agent_id": "photo-agent",
    "chat_model_id": "photo-model", "cases": [
    {"name": "normal", "conversation_id": "road-normal", "prompt": "How tall?",
     "first": {}, "follow_ups": [{"text": "And the angle?"}], "reload": true},
    {"name": "stop", "conversation_id": "road-stop", "prompt": "How long?",
     "first": {}, "follow_ups": [{"text": "Stop me", "stop": true},
                                 {"text": "Again"}]},
    {"name": "server_error", "conversation_id": "road-error",
     "prompt": "How wide?", "first": {},
     "follow_ups": [{"text": "After the error"}]},
    {"name": "cut", "conversation_id": "road-cut", "prompt": "How deep?",
     "first": {}, "follow_ups": [{"text": "After the cut"}]},
    {"name": "history_fails", "conversation_id": "road-history",
     "prompt": "How far?", "first": null, "quiet_ms": 5000}]})");
}

constexpr char kRoadControl[] = R"({"record_bodies": true, "conversations": {
  "road-stop": {"chat": [null, {"mode": "silent", "events": 40}]},
  "road-error": {"chat": [{"mode": "status", "code": 500,
                            "message": "The assistant is busy right now."}]},
  "road-cut": {"chat": [{"mode": "close_mid", "events": 40}]},
  "road-history": {"detail": [{"status": 500}]}}})";

TEST(ChatRoadTest, PhotoQuestionFollowUpStopAndFailures) {
  ChatRoadRun run;
  std::string error;
  ASSERT_TRUE(run.Start(Json(kRoadControl), RoadScenario(), &error)) << error;
  PageRecord page = run.WaitForPage(600s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  // The page's quiet in the failed history's case is a span of its own
  // clock; the library ends the load once the stand-in's refusal is in,
  // which may take longer on a busy machine. No question follows that.
  EXPECT_TRUE(
      run.WaitForLog("InitialOrLoadConversation:road-history complete", 60s));
  EXPECT_NE(run.Logs().find("[road-history] request cgi failed"),
            std::string::npos);
  EXPECT_TRUE(run.EndShell(&error)) << error;
  const std::vector<JsonValue> standin = run.StandinRecord();
  const std::string full_text = RecordedText();

  // Every state text was JSON.
  for (const JsonValue& entry : page.states) {
    EXPECT_FALSE(entry.Contain("error")) << entry.ToCompactString();
    if (!Is(entry, 11, 1)) {
      EXPECT_FALSE(entry["value"].IsString()) << entry.ToCompactString();
    }
  }

  // --- The stand-in: history before the question, the question's and the
  // follow-up's requests as the photo-answer road sends them; the picture
  // was never fetched.
  const std::string chat = "/api/chat/road-normal";
  const auto chats = Requests(standin, chat);
  ASSERT_GE(chats.size(), 2u);
  bool history_first = false;
  for (const JsonValue& entry : standin) {
    if (entry["path"].AsString() == kDetail &&
        entry["body"]["conversationId"].AsString() == "road-normal") {
      history_first = true;
      break;
    }
    if (entry["path"].AsString() == chat)
      break;
  }
  EXPECT_TRUE(history_first);
  const JsonValue& asked = (*chats[0])["body"];
  EXPECT_EQ(asked["chatScene"].AsInteger(), 19);
  EXPECT_EQ(asked["skillId"].AsString(), "unique-skill-shoot-answer-new");
  EXPECT_TRUE(asked["hideConv"].AsBoolean());
  ASSERT_EQ(asked["multimedia"].Size(), 1u);
  EXPECT_EQ(asked["multimedia"][0]["type"].AsString(), "image");
  EXPECT_EQ(asked["multimedia"][0]["width"].AsInteger(), 640);
  EXPECT_EQ(asked["multimedia"][0]["height"].AsInteger(), 480);
  EXPECT_EQ(asked["multimedia"][0]["url"].AsString(),
            "https://127.0.0.1:" + std::to_string(run.port()) + "/q1.png");
  EXPECT_TRUE(asked["prompt"].IsString());
  EXPECT_TRUE(asked["displayPrompt"].IsString());
  const std::string options = asked["options"].IsString()
                                  ? asked["options"].AsString()
                                  : asked["options"].ToCompactString();
  EXPECT_NE(options.find("mainConversationInfo"), std::string::npos);
  EXPECT_EQ(Header(*chats[0], "x-event-input-type"), "14");
  EXPECT_EQ(Header(*chats[0], "x-event-chat-source"), "1");
  // The token that went out is the test user's own, not merely some token.
  const std::string user_token =
      "sha256:" + util::crypto::Sha256(std::string(ChatRoadRun::kToken));
  EXPECT_EQ(Header(*chats[0], "x-token"), user_token);
  EXPECT_EQ(Header(*chats[1], "x-token"), user_token);
  EXPECT_FALSE((*chats[1])["body"]["hideConv"].AsBoolean());
  EXPECT_EQ(Header(*chats[1], "x-event-input-type"), "11");
  EXPECT_TRUE(Requests(standin, "/q1.png").empty());

  // --- The normal case at the page.
  const auto normal = CaseStates(page, "normal");
  int64_t count = -1, selected = -2;
  for (const JsonValue* entry : normal) {
    if (Is(*entry, 35, 0))
      count = Int(ValueOf(*entry, "question_count"));
    if (Is(*entry, 35, 1))
      selected = Int(ValueOf(*entry, "current_selected_index"));
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(selected, 0);
  const auto lists = ListKinds(normal);
  const std::vector<int> first_alone = {kAnswerRow};
  const std::vector<int> with_follow_up = {kAnswerRow, kQuestionRow,
                                           kAnswerRow};
  const auto alone = std::find(lists.begin(), lists.end(), first_alone);
  EXPECT_NE(alone, lists.end()) << testing::PrintToString(lists);
  EXPECT_NE(std::find(alone, lists.end(), with_follow_up), lists.end())
      << testing::PrintToString(ListKinds(normal, /*all=*/true));
  EXPECT_GE(StreamingRounds(normal, 4), 2);
  EXPECT_GE(StreamingRounds(normal, 11), 2);
  const auto markdown = LastMarkdown(normal);
  ASSERT_GE(markdown.size(), 2u);
  for (const auto& [handle, text] : markdown)
    EXPECT_EQ(text, full_text) << handle;
  EXPECT_TRUE(LastTrue(normal, 6, 3, "show_toolbar"));
  // The reload leaves text and list as they were.
  const int64_t reload = MarkAt(page, "reload");
  ASSERT_GT(reload, 0);
  std::vector<const JsonValue*> before, after;
  for (const JsonValue* entry : normal)
    ((*entry)["index"].AsInteger() < reload ? before : after).push_back(entry);
  const auto lists_before = ListKinds(before);
  const auto lists_after = ListKinds(after);
  ASSERT_FALSE(lists_before.empty());
  ASSERT_FALSE(lists_after.empty());
  EXPECT_EQ(lists_after.back(), lists_before.back());
  for (const auto& [handle, text] : LastMarkdown(after))
    EXPECT_EQ(text, full_text) << handle;

  // --- Stop: the text so far, the toolbar, manual-interruption tips; the
  // stand-in's stream was closed by the shell and the stop arrived.
  const auto stop = CaseStates(page, "stop");
  const JsonValue* stopped = Stream(standin, "/api/chat/road-stop", 1);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["outcome"].AsString(), "closed_by_client");
  const auto stops = Requests(standin, "/api/stop/chat/road-stop");
  ASSERT_EQ(stops.size(), 1u);
  // The shell drops the stream itself when it stops: the stand-in saw it
  // close within a second of the stop request (both on its own clock), not
  // when its hold ran out.
  const int64_t closed_after_stop_ns =
      (*stopped)["ended_ns"].AsInteger() - (*stops[0])["time_ns"].AsInteger();
  EXPECT_LT(std::llabs(closed_after_stop_ns), 1'000'000'000LL)
      << closed_after_stop_ns << " ns";
  EXPECT_TRUE(HasRow(stop, kManualInterruptedRow));
  EXPECT_TRUE(LastTrue(stop, 6, 3, "show_toolbar"));
  bool partial_text = false;
  for (const auto& [handle, text] : LastMarkdown(stop))
    partial_text |= !text.empty() && text.size() < full_text.size() &&
                    full_text.rfind(text, 0) == 0;
  EXPECT_TRUE(partial_text);
  EXPECT_GE(StreamingRounds(stop, 4), 3);

  // --- Server error: a loading exception, interruption tips, and the
  // server's reason as the only text.
  const auto failed = CaseStates(page, "server_error");
  EXPECT_TRUE(AnyTrue(failed, 6, 6, "loading_exception"));
  EXPECT_TRUE(HasRow(failed, kInterruptedRow));
  const JsonValue* refused = Stream(standin, "/api/chat/road-error", 0);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["mode"].AsString(), "status");
  // Until the follow-up is asked, the failed answer shows the server's
  // reason and nothing of an answer: the error body is no stream.
  const int64_t follow_up =
      MarkAt(page, "follow_up", CaseStart(page, "server_error"));
  ASSERT_GT(follow_up, 0);
  std::vector<const JsonValue*> before_follow_up;
  for (const JsonValue* entry : failed) {
    if ((*entry)["index"].AsInteger() < follow_up)
      before_follow_up.push_back(entry);
  }
  EXPECT_TRUE(AnyTrue(before_follow_up, 6, 6, "loading_exception"));
  EXPECT_TRUE(HasRow(before_follow_up, kInterruptedRow));
  bool reason_shown = false;
  for (const auto& [handle, text] : LastMarkdown(before_follow_up)) {
    EXPECT_TRUE(text.empty() || text == "The assistant is busy right now.")
        << handle << ": " << text;
    reason_shown |= text == "The assistant is busy right now.";
  }
  EXPECT_TRUE(reason_shown);

  // --- Cut stream: the text so far, a loading exception, tips.
  const auto cut = CaseStates(page, "cut");
  EXPECT_TRUE(AnyTrue(cut, 6, 6, "loading_exception"));
  EXPECT_TRUE(HasRow(cut, kInterruptedRow));
  bool cut_text = false;
  for (const auto& [handle, text] : LastMarkdown(cut))
    cut_text |= !text.empty() && full_text.rfind(text, 0) == 0 &&
                text.size() < full_text.size();
  EXPECT_TRUE(cut_text);

  // --- The follow-up after each failure streamed in full.
  for (const char* conversation : {"road-stop", "road-error", "road-cut"}) {
    const auto all =
        Requests(standin, std::string("/api/chat/") + conversation);
    const JsonValue* last = Stream(
        standin, std::string("/api/chat/") + conversation, all.size() - 1);
    ASSERT_TRUE(last) << conversation;
    EXPECT_EQ((*last)["outcome"].AsString(), "ended") << conversation;
  }

  // --- History load fails: no question was sent, the list stays empty.
  EXPECT_TRUE(Requests(standin, "/api/chat/road-history").empty());
  for (const auto& kinds : ListKinds(CaseStates(page, "history_fails")))
    EXPECT_TRUE(kinds.empty());
}

TEST(ChatRoadTest, SilentStreamEndsAfterTheReadTimeOut) {
  ChatRoadRun run;
  // A read time-out of a few seconds, from the remote configuration as the
  // service hands it out, instead of waiting out the built-in 30 s.
  constexpr int kReadTimeoutMs = 3000;
  run.ServeRemoteConfig({{"infra.network.sse_read_timeout_duration",
                          std::to_string(kReadTimeoutMs)}});
  std::string error;
  ASSERT_TRUE(run.Start(Json(R"({"record_bodies": true, "chat":
                                 [{"mode": "silent", "events": 40}]})"),
                        Json(R"({"run": "road", "agent_id": "photo-agent",
    "chat_model_id": "photo-model", "cases": [{"name": "read_timeout", "conversation_id": "road-silent",
               "prompt": "How tall?", "first": {"limit_ms": 120000}}]})"),
                        &error))
      << error;
  PageRecord page = run.WaitForPage(300s);
  ASSERT_TRUE(page.done) << Tail(run.Logs());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  EXPECT_TRUE(run.EndShell(&error)) << error;
  const auto states = CaseStates(page, "read_timeout");
  EXPECT_TRUE(AnyTrue(states, 6, 6, "loading_exception"));
  EXPECT_TRUE(HasRow(states, kInterruptedRow));
  const std::string full_text = RecordedText();
  bool partial = false;
  for (const auto& [handle, text] : LastMarkdown(states))
    partial |= !text.empty() && full_text.rfind(text, 0) == 0 &&
               text.size() < full_text.size();
  EXPECT_TRUE(partial);
  // The shell gave the silent stream up itself, after the configured time.
  const std::vector<JsonValue> standin = run.StandinRecord();
  bool pulled = false;
  for (const JsonValue& pull : standin)
    pulled |= pull["kind"].AsString() == "remote_config" &&
              pull["system_id"].AsInteger() == 10001 &&
              pull["sign_ok"].AsBoolean();
  EXPECT_TRUE(pulled);
  const JsonValue* silent = Stream(standin, "/api/chat/road-silent", 0);
  ASSERT_TRUE(silent);
  EXPECT_EQ((*silent)["outcome"].AsString(), "closed_by_client");
  // Silent from its last text event on until the configured time-out ended
  // it, well before the built-in one would have.
  const int64_t silent_ms = ((*silent)["ended_ns"].AsInteger() -
                             (*silent)["last_text_ns"].AsInteger()) /
                            1000000;
  EXPECT_GE(silent_ms, kReadTimeoutMs - 500);
  EXPECT_LT(silent_ms, 30000);
}

// The built-in package in the real shell: a probe added to its pages signs
// in with the launch page's stand-in button, follows its "Photo answer"
// link, reads the answers off that page and asks a follow-up with the
// page's own input box.
TEST(ChatRoadTest,
     BuiltInPhotoAnswerPageShowsTheStreamedAnswerAFollowUpAndAStop) {
  ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    std::ifstream probe(std::string(TAVELIN_SOURCE_DIR) +
                            "/tests/chat_road/product_page/probe.js",
                        std::ios::binary);
    std::ofstream(dir + "/probe.js", std::ios::binary | std::ios::trunc)
        << probe.rdbuf();
    for (const char* page :
         {"/chat.html", "/launch.html", "/photo-answer.html"}) {
      std::ifstream in(dir + page);
      std::string html((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
      const size_t body_end = html.rfind("</body>");
      ASSERT_NE(body_end, std::string::npos) << page;
      html.insert(body_end, "<script src=\"probe.js\"></script>\n");
      std::ofstream(dir + page, std::ios::trunc) << html;
    }
  });
  std::string error;
  // The third answer stops after 40 events and stays open until stopped.
  ASSERT_TRUE(run.Start(Json(R"({"record_bodies": true, "chat":
                               [null, null, {"mode": "silent", "events": 40}]})"),
                        Json(R"({"run": "product"})"), &error))
      << error;
  PageRecord page = run.WaitForPage(300s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  EXPECT_TRUE(run.EndShell(&error)) << error;

  // The page showed each answer whole, and the question it was asked.
  ASSERT_EQ(page.states.size(), 1u);
  const JsonValue& seen = page.states[0];
  const std::string full_text = RecordedText();
  ASSERT_EQ(seen["answers"].Size(), 3u) << seen.ToCompactString();
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(seen["answers"][i].AsString(), full_text) << i;
  // The stopped answer keeps the text it had.
  const std::string stopped = seen["answers"][2].AsString();
  EXPECT_FALSE(stopped.empty());
  EXPECT_LT(stopped.size(), full_text.size());
  EXPECT_EQ(full_text.rfind(stopped, 0), 0u);
  ASSERT_EQ(seen["notices"].Size(), 1u);
  EXPECT_EQ(seen["notices"][0].AsString(), "Stopped.");
  ASSERT_EQ(seen["asked"].Size(), 2u);
  EXPECT_EQ(seen["asked"][0].AsString(), "And the colour?");
  EXPECT_EQ(seen["asked"][1].AsString(), "And its size?");
  // Its streaming line went on and off for each answer.
  int rounds = 0;
  bool on = false;
  for (size_t i = 0; i < seen["streaming"].Size(); ++i) {
    const bool now = seen["streaming"][i].AsBoolean();
    rounds += on && !now;
    on = now;
  }
  EXPECT_EQ(rounds, 3) << seen["streaming"].ToCompactString();

  // The road at the stand-in: history first, then the photo question with
  // its picture's address (never fetched), then the follow-up.
  const std::vector<JsonValue> standin = run.StandinRecord();
  std::vector<const JsonValue*> chats;
  bool history_first = false;
  for (const JsonValue& entry : standin) {
    if (!entry["kind"].IsString() || entry["kind"].AsString() != "request")
      continue;
    const std::string path = entry["path"].AsString();
    if (path == kDetail && chats.empty())
      history_first = true;
    if (path.rfind("/api/chat/photo-", 0) == 0)
      chats.push_back(&entry);
    EXPECT_EQ(path.find(".png"), std::string::npos) << path;
  }
  EXPECT_TRUE(history_first);
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ((*chats[0])["path"].AsString(), (*chats[1])["path"].AsString());
  const std::string conversation =
      (*chats[0])["path"].AsString().substr(std::strlen("/api/chat/"));
  EXPECT_EQ(Requests(standin, "/api/stop/chat/" + conversation).size(), 1u);
  const JsonValue& asked = (*chats[0])["body"];
  EXPECT_TRUE(asked["hideConv"].AsBoolean());
  ASSERT_EQ(asked["multimedia"].Size(), 1u);
  EXPECT_EQ(asked["multimedia"][0]["url"].AsString().rfind("https://", 0), 0u);
  EXPECT_EQ(Header(*chats[0], "x-event-input-type"), "14");
  EXPECT_EQ(Header(*chats[0], "x-token").rfind("sha256:", 0), 0u);
  EXPECT_FALSE((*chats[1])["body"]["hideConv"].AsBoolean());
  EXPECT_EQ(Header(*chats[1], "x-event-input-type"), "11");
  // The stand-in sign-in's token reached no log.
  const std::regex token("standin-[0-9a-f]{32}");
  EXPECT_FALSE(std::regex_search(run.Logs(), token));
  EXPECT_FALSE(std::regex_search(run.Output(), token));
}

}  // namespace
}  // namespace chat_road
