// kPhotoAnswer answering a photographed question for real: service 29, the
// conversation services, kChat and the chat stream against the API peer on
// 127.0.0.1; kUpload is a recording stand-in.
#include "quenmark/models/photo_answer/photo_answer_biz_model_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "quenmark/models/photo_answer/photo_answer_fixture_for_test.h"

namespace tv::PhotoAnswer {
namespace photo_answer_biz_model_impl_test {
namespace {

using kevda::test::HeaderOf;
using test::OnMain;
using test::Question;
using test::UploadRecord;
using Stub = PhotoAnswerBizModelStub;

// The picture check goes by content: this begins with the PNG signature and passes although the
// rest is plain text, while a file named notes.png holding only text is refused further down.
constexpr char kPng[] = "\x89PNG\r\n\x1A\nrest of the picture";
// The reply to an upload is a list with one entry for the one file sent. The address is taken from
// data.resource_url of an entry whose suc is true; the failing uploads below change just these two
// parts.
constexpr char kUploaded[] =
    R"([{"suc":true,"data":{"resource_url":"https://kelvo.test/q.png"}}])";

class PhotoAnswerModelTest : public test::PhotoAnswerRuntimeTest {
 protected:
  // An answer may still stream when a test ends: its subscribers go before
  // what they write to.
  ~PhotoAnswerModelTest() override {
    // Members of this class are destroyed before those of its base, so a scope_ left to the base
    // would outlive states_ and a late message state would be written into a dead vector. The
    // reset runs on the main looper, where the subscriber writes.
    OnMain([&] { scope_.reset(); });
  }

  // A kChat subscriber that notes the answer's message states.
  void WatchAnswers() {
    // A failed ASSERT_TRUE in here leaves only the lambda, not the test. Without kChat the test
    // body goes on with no subscription, and a later WaitState finds nothing.
    OnMain([&] {
      std::optional<Chat::ChatBizModelProxy> chat =
          Chat::ChatBizModelProxy::Create();
      ASSERT_TRUE(chat.has_value());
      chat->SubscribeChatMessageStateUpdateEvent(
          *scope_,
          [this](const Chat::ChatBizModelStub::ChatMessageStateUpdateEvent& e) {
            // One line per update, id first: state 4 of conversation pa1 becomes "pa1 4".
            states_.push_back(e.conversation_id + " " +
                              std::to_string(e.state));
          });
    });
  }
  // Searches all lines noted so far, so it doesn't matter whether the state came before or after
  // the wait began. The whole line must match: "pa1 4" is not satisfied by "pa10 4". The check
  // runs on the main looper, where states_ is written, so no lock is needed.
  bool WaitState(const std::string& line) {
    return test::WaitOnMain([&] {
      return std::find(states_.begin(), states_.end(), line) != states_.end();
    });
  }
  std::string File(const std::string& name, const std::string& content) {
    return api_.dir.Write(name, content);
  }

  // Lines in the order the updates came; touched on the main looper only.
  std::vector<std::string> states_;
};

// The road of a question whose picture is already an address: the history
// load, then the hidden first question with the photo-answer options; the
// report parameters reach the stream's monitor, not the request.
TEST_F(PhotoAnswerModelTest, AnAddressIsAskedWithoutUpload) {
  ScriptPeer({"pa1"});
  Client();
  // Subscribed before the load starts, so that no state of the answer can come ahead of its
  // watcher.
  WatchAnswers();
  Stub::InitialOrLoadPhotoAnswerResult result =
      Load("pa1", Question("https://img.test/q.png"));
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.code, 0);
  // The caller's result doesn't mean that the question was sent, let alone answered. The peer's
  // requests and the stream reports are read only after this state has arrived.
  ASSERT_TRUE(WaitState("pa1 4")) << env_.log().Text();
  EXPECT_TRUE(UploadRecord::Get().calls.empty());
  EXPECT_TRUE(RequestsTo(test::kFileParsePath).empty());

  std::vector<test::JsonValue> requests = peer_.Requests();
  // Gives the position of the first request to a path, or requests.size() when there is none, so a
  // missing request compares as later than any real one.
  auto index_of = [&](const std::string& path) {
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i]["path"].AsString() == path)
        return i;
    }
    return requests.size();
  };
  // Proves that the history request exists and comes first, but would also pass with no chat
  // request at all: with only the history sent, 0 < 1 holds. The next check, 1 < 1 in that case,
  // is what catches it.
  ASSERT_LT(index_of(test::kDetailPath), index_of("/api/chat/pa1"));
  ASSERT_LT(index_of("/api/chat/pa1"), requests.size());
  const test::JsonValue& chat = requests[index_of("/api/chat/pa1")];
  test::JsonValue body = BodyOf(chat);
  // The scene and skill are written out instead of taken from kChatScene and kSkillId, so changing
  // a constant by mistake fails here.
  EXPECT_EQ(body["chatScene"].AsInteger(), 19);
  EXPECT_EQ(body["skillId"].AsString(), "unique-skill-shoot-answer-new");
  EXPECT_TRUE(body["hideConv"].AsBoolean());
  EXPECT_EQ(body["prompt"].AsString(), "what is 2+2?");
  EXPECT_EQ(body["chatModelId"].AsString(), "model-1");
  EXPECT_EQ(body["options"]["mainConversationInfo"]["cid"].AsString(), "main");
  EXPECT_EQ(body["imageQuestionSource"].AsInteger(), 2);
  // These fields must be left out altogether, not sent with a neutral value, hence the check for
  // presence.
  EXPECT_FALSE(body.Contain("imageQuestionScene"));
  EXPECT_FALSE(body.Contain("deleteIndex"));
  ASSERT_EQ(body["multimedia"].Size(), 1u);
  EXPECT_EQ(body["multimedia"][0]["url"].AsString(), "https://img.test/q.png");
  EXPECT_EQ(HeaderOf(chat, "x-event-input-type"), "14");
  EXPECT_EQ(HeaderOf(chat, "x-event-chat-source"), "1");
  // The report parameters are looked for in both places where they could slip into the request:
  // here as headers, and just below in the body.
  for (const char* key : {"trid", "refer", "reportpageid"})
    EXPECT_EQ(HeaderOf(chat, key), "") << key;
  EXPECT_FALSE(body.Contain("trId"));

  bool monitored = false;
  // Collects the code of each report for the failure message, so that a missing OnAgentChat shows
  // what was reported instead.
  std::string codes;
  for (const test::StreamReport& report : test::StreamReports::Get().Take()) {
    codes += report.code + "\n";
    if (report.code == "OnAgentChat") {
      monitored = true;
      EXPECT_EQ(report.params.at("MV50"), "PhotoPage");
      EXPECT_EQ(report.params.at("MV57"), "tr-77");
      EXPECT_EQ(report.params.at("MV56"), "main-chat");
    }
  }
  EXPECT_TRUE(monitored) << codes;
}

// A local picture is checked, uploaded once per conversation and path, and
// asked by its address; asking again reuses the address and deletes the
// earlier answer.
TEST_F(PhotoAnswerModelTest, ALocalPictureIsUploadedOnce) {
  ScriptPeer({"pa2"});
  UploadRecord::Get().reply_json = kUploaded;
  const std::string path = File("question.png", kPng);
  Client();
  WatchAnswers();
  Stub::InitialOrLoadPhotoAnswerResult first = Load("pa2", Question(path));
  EXPECT_TRUE(first.success) << first.message;
  ASSERT_TRUE(WaitState("pa2 4"));
  ASSERT_EQ(UploadRecord::Get().calls.size(), 1u);
  test::JsonValue upload;
  const std::string& text = UploadRecord::Get().calls[0];
  ASSERT_EQ(upload.ParseFromJson(text.data(), text.size()), 0);
  // The upload names the resolved path, which differs from the written one when a directory on the
  // way is a link. Called with a null buffer, realpath allocates the result, so it has to be freed
  // here.
  char* real = ::realpath(path.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(upload[0]["file_path"].AsString(), real);
  ::free(real);
  // The upload is named after the conversation, not after the local file: question.png of pa2 goes
  // out as pa2.png.
  EXPECT_EQ(upload[0]["file_name"].AsString(), "pa2.png");
  EXPECT_EQ(upload[0]["agent_id"].AsString(), "pgTlwIwoNf");
  EXPECT_EQ(upload[0]["file_type"].AsInteger(), 1);
  EXPECT_TRUE(upload[0]["delete_when_completed"].AsBoolean());
  // The uploaded picture is also handed to the file parser. That request has no fixed place
  // relative to the answer, so it is waited for and not just looked up.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return !RequestsTo(test::kFileParsePath).empty(); }, 20000));
  std::vector<test::JsonValue> chats = RequestsTo("/api/chat/pa2");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(BodyOf(chats[0])["multimedia"][0]["url"].AsString(),
            "https://kelvo.test/q.png");

  // Asked again: the cached address, no second upload, the old answer goes.
  auto again = std::make_shared<
      std::optional<Stub::ReSelectQuestionAndGenerateAnswerResult>>();
  PhotoAnswerBizModelProxy client = Client();
  OnMain([&] {
    Stub::ReSelectQuestionAndGenerateAnswerArgs args;
    args.conversation_id = "pa2";
    args.chat_options = Question(path);
    // A command that by itself deletes nothing. The deleteIndex expected below must therefore come
    // from the reselect call alone.
    args.chat_options.command = "something else";
    auto job =
        client.ReSelectQuestionAndGenerateAnswer(*scope_, std::move(args));
    ASSERT_NE(job, nullptr);
    job->OnResult(
        [again](const Stub::ReSelectQuestionAndGenerateAnswerResult& r) {
          *again = r;
        });
    // Held by the fixture, since the answer may come after this block has ended.
    jobs_.push_back(job);
  });
  ASSERT_TRUE(WaitAnswer(again)) << env_.log().Text();
  OnMain([&] { EXPECT_TRUE((*again)->success) << (*again)->message; });
  EXPECT_EQ(UploadRecord::Get().calls.size(), 1u);
  // The question is sent after its caller heard, and the log is written
  // behind the calls.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        // The log line is part of the condition because it shows why there was no second upload:
        // the address came from the cache. The picture appears in it masked.
        return RequestsTo("/api/chat/pa2").size() == 2 &&
               env_.log().Count("hit image cache: ***(") == 1;
      },
      20000));
  chats = RequestsTo("/api/chat/pa2");
  ASSERT_EQ(chats.size(), 2u);
  test::JsonValue body = BodyOf(chats[1]);
  ASSERT_TRUE(body.Contain("deleteIndex"));
  EXPECT_EQ(body["deleteIndex"].ToCompactString(), "[-1]");
  EXPECT_EQ(body["multimedia"][0]["url"].AsString(),
            "https://kelvo.test/q.png");
  // The picture's path on this machine stays out of the log.
  EXPECT_EQ(env_.log().Text().find(path), std::string::npos);
}

// Only the exact command asks for the earlier answer to be deleted; a scene
// other than 0 is sent.
TEST_F(PhotoAnswerModelTest, OnlyTheExactCommandDeletesTheOldAnswer) {
  // The near misses differ from the command by one capital letter and by one trailing space;
  // neither may count as a match.
  const struct {
    const char* command;
    bool deletes;
  } cases[] = {
      {"delete_old_msg", true},
      {"Delete_old_msg", false},
      {"delete_old_msg ", false},
      {"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case gets a conversation of its own, pc0 to pc3, so the requests and log lines counted
    // below belong to that case alone.
    const std::string id = "pc" + std::to_string(n++);
    ScriptPeer({id});
    ChatOptions options = Question("https://img.test/q.png");
    options.command = c.command;
    options.image_question_scene = 4;
    EXPECT_TRUE(Load(id, options).success);
    // The command has the same effect as a reselect: Load is used in all four cases, yet the line
    // for pc0 ends in 1 and the others in 0. The request below must agree with that flag.
    const std::string line = "[SSE] load conversation: " + id +
                             ", url: https://img.test/q.png, from reselect: " +
                             (c.deletes ? "1" : "0");
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return env_.log().Count(line) == 1; }, 20000));
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return !RequestsTo("/api/chat/" + id).empty(); }, 20000));
    test::JsonValue body = BodyOf(RequestsTo("/api/chat/" + id)[0]);
    EXPECT_EQ(body.Contain("deleteIndex"), c.deletes);
    EXPECT_EQ(body["imageQuestionScene"].AsInteger(), 4);
  }
}

// A conversation that already holds its answer is shown as it is: nothing is
// uploaded or asked.
TEST_F(PhotoAnswerModelTest, AnAnsweredConversationIsNotAskedAgain) {
  ScriptPeer({"pd1"});
  // The history holds the question's answer.
  test::JsonValue script(base::json::kJsonObject);
  // Lists the newest message first: the answer with index 2, then the question with index 1.
  const std::string history =
      R"({"body":{"agentId":"naQivTmsDa","hasMore":false,"endConv":false,)"
      R"("convs":[{"conversationId":"pd1","id":"s2","speaker":"ai",)"
      R"("index":2,"status":0,"speechesV2":[{"traceID":"t","content":)"
      R"([{"type":"text","text":"4"}]}]},)"
      R"({"conversationId":"pd1","id":"s1","speaker":"human",)"
      R"("index":1,"status":0,"speechesV2":[{"traceID":"t","content":)"
      R"([{"type":"text","text":"2+2?"}]}]}]}})";
  // Replaces the history reply that ScriptPeer prepared, so it has to come after that call.
  peer_.Script(std::string("{\"") + test::kDetailPath + "\": " + history + "}");
  UploadRecord::Get().reply_json = kUploaded;
  // A valid local picture with an upload reply at hand: if the load went past the history, an
  // upload would be recorded and the checks below would fail.
  Stub::InitialOrLoadPhotoAnswerResult result =
      Load("pd1", Question(File("q.png", kPng)));
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(UploadRecord::Get().calls.empty());
  EXPECT_TRUE(RequestsTo("/api/chat/pd1").empty());
  EXPECT_EQ(RequestsTo(test::kDetailPath).size(), 1u);
}

// Failures of a question, each answered once with code -1 and no question
// sent.
TEST_F(PhotoAnswerModelTest, RefusedQuestionsAreAnsweredOnce) {
  ScriptPeer({"pa3"});
  // The name ends like a picture, the content isn't one. The link made next has another picture
  // ending but leads to the same text, so the check has to follow it to the file behind.
  const std::string text_file = File("notes.png", "just some text");
  const std::string link = api_.dir.Path("link.jpg");
  ASSERT_EQ(::symlink(text_file.c_str(), link.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // check must refuse it without waiting, or the main looper would hang.
  const std::string fifo = api_.dir.Path("pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string picture = File("ok.png", kPng);

  struct Case {
    const char* name;
    ChatOptions options;
    const char* upload_reply;  // null: the upload is never answered
    std::string message;
    // Tells where the load stopped: 0 when the picture was refused before the uploader was asked,
    // 1 when the uploader was asked and gave no usable address.
    size_t uploads;
  };
  ChatOptions none = Question("x");
  none.multimedia.clear();
  // Both entries are addresses that would be accepted alone. The load takes exactly one picture,
  // so two are refused just like none.
  ChatOptions two = Question("https://img.test/a.png");
  two.multimedia.push_back(two.multimedia[0]);
  const Case cases[] = {
      {"no picture", none, kUploaded, "image not valid", 0},
      {"two pictures", two, kUploaded, "image not valid", 0},
      {"an empty address", Question(""), kUploaded, "image not valid", 0},
      {"a file that is no picture", Question(text_file), kUploaded,
       "image not valid", 0},
      {"a link to a file that is no picture", Question(link), kUploaded,
       "image not valid", 0},
      {"a FIFO", Question(fifo), kUploaded, "image not valid", 0},
      {"a missing file", Question(api_.dir.Path("gone.png")), kUploaded,
       "image not valid", 0},
      {"an upload that failed", Question(picture), R"([{"suc":false}])",
       "upload image failed", 1},
      {"an upload without an address", Question(picture),
       R"([{"suc":true,"data":{}}])", "upload image failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count starts at zero for each case. The last two share conversation and path and still
    // expect one upload each, so a failed upload must leave no cached address behind.
    UploadRecord::Get().calls.clear();
    UploadRecord::Get().reply_json = c.upload_reply;
    Stub::InitialOrLoadPhotoAnswerResult result = Load("pa3", c.options);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(UploadRecord::Get().calls.size(), c.uploads);
  }
  EXPECT_TRUE(RequestsTo("/api/chat/pa3").empty());
  // An address without "resource_url" is still handed to the file parser.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return !RequestsTo(test::kFileParsePath).empty(); }, 20000));
}

// A second load of one conversation replaces the first: the first caller
// hears once that its load was dropped, only the second asks.
TEST_F(PhotoAnswerModelTest, ALaterLoadReplacesAnEarlierOne) {
  ScriptPeer({"pa4"});
  const std::string picture = File("q.png", kPng);
  auto first = StartLoad("pa4", Question(picture));
  // Waits until the first load is held at its upload. Only then is it certain that the second one
  // replaces a load already under way.
  ASSERT_TRUE(
      test::WaitOnMain([] { return UploadRecord::Get().pending.size() == 1; }));
  auto second = StartLoad("pa4", Question(picture));
  // The second load uploads the same picture again, because the first upload has not answered and
  // no address is cached yet.
  ASSERT_TRUE(
      test::WaitOnMain([] { return UploadRecord::Get().pending.size() == 2; }));
  OnMain([&] {
    // The callbacks are taken out of the record before they run, so that one which starts another
    // upload cannot change the list being walked. They run in order of arrival: the replaced load
    // gets its reply first, and although that reply is good, its serial is no longer the current
    // one for pa4.
    std::vector<kevda::BaseModel::ResultCallback> pending =
        std::move(UploadRecord::Get().pending);
    UploadRecord::Get().pending.clear();
    for (auto& callback : pending)
      callback(base::json::JsonStrToVariant(kUploaded));
  });
  ASSERT_TRUE(WaitAnswer(first));
  ASSERT_TRUE(WaitAnswer(second));
  OnMain([&] {
    EXPECT_FALSE((*first)->success);
    EXPECT_EQ((*first)->code, -1);
    EXPECT_EQ((*first)->message, "load conversation task cancelled");
    EXPECT_TRUE((*second)->success) << (*second)->message;
  });
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return !RequestsTo("/api/chat/pa4").empty(); }, 20000));
  EXPECT_EQ(RequestsTo("/api/chat/pa4").size(), 1u);
}

// Without a service on the way the caller still hears once.
TEST_F(PhotoAnswerModelTest, MissingServicesAreAnswered) {
  ScriptPeer({"pa5"});
  for (int32_t id : {29, 34}) {
    SCOPED_TRACE(id);
    // Lives for one pass of the loop, so each pass runs with its own service replaced by an empty
    // factory.
    kevda::test::ScopedBizService none(id, kevda::ServiceFactory());
    Stub::InitialOrLoadPhotoAnswerResult result =
        Load("pa5", Question("https://img.test/q.png"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.code, -1);
  }
  EXPECT_TRUE(RequestsTo("/api/chat/pa5").empty());

  // Stays in place to the end of the test and covers the clearing call, which needs this service
  // too.
  kevda::test::ScopedBizService none(34, kevda::ServiceFactory());
  auto cleared =
      std::make_shared<std::optional<Stub::ClearPhotoAnswerCacheResult>>();
  PhotoAnswerBizModelProxy client = Client();
  OnMain([&] {
    Stub::ClearPhotoAnswerCacheArgs args;
    args.conversation_id = "pa5";
    auto job = client.ClearPhotoAnswerCache(*scope_, std::move(args));
    ASSERT_NE(job, nullptr);
    job->OnResult([cleared](const Stub::ClearPhotoAnswerCacheResult& r) {
      *cleared = r;
    });
    jobs_.push_back(job);
  });
  ASSERT_TRUE(WaitAnswer(cleared));
  OnMain([&] {
    EXPECT_FALSE((*cleared)->success);
    EXPECT_EQ((*cleared)->code, -1);
  });
}

// The relayed page signals: every set fires, also with the same id.
TEST_F(PhotoAnswerModelTest, PageSignalsAreRelayed) {
  PhotoAnswerBizModelProxy client = Client();
  std::vector<std::string> events;
  // Signals are relayed without a delay: the events are compared as soon as this block has run,
  // with no wait for late ones.
  OnMain([&] {
    client.SubscribeCurrentChatConversationChangedEvent(
        *scope_, [&](const Stub::CurrentChatConversationChangedEvent& e) {
          events.push_back("current " + e.conversation_id);
        });
    client.SubscribeDetailViewTouchEvent(
        *scope_, [&](const Stub::DetailViewTouchEvent& e) {
          // Cut to whole numbers, so the point 1, 2 with top 3 reads "touch 1 2 3" whatever number
          // type the fields have.
          events.push_back("touch " + std::to_string(static_cast<int>(e.x)) +
                           " " + std::to_string(static_cast<int>(e.y)) + " " +
                           std::to_string(static_cast<int>(e.content_top_y)));
        });
    client.SubscribeVoiceStateChangedEvent(
        *scope_, [&](const Stub::VoiceStateChangedEvent& e) {
          events.push_back(std::string("voice ") +
                           (e.is_recording ? "on" : "off"));
        });
    EXPECT_EQ(client.GetCurrentChatConversationId({})->conversation_id, "");
    Stub::SetCurrentChatConversationIdArgs set;
    set.conversation_id = "pa6";
    client.SetCurrentChatConversationId(set);
    client.SetCurrentChatConversationId(set);
    EXPECT_EQ(client.GetCurrentChatConversationId({})->conversation_id, "pa6");
    Stub::DetailViewTouchPointArgs touch;
    touch.x = 1;
    touch.y = 2;
    touch.content_top_y = 3;
    client.DetailViewTouchPoint(touch);
    Stub::UpdateVoiceStateArgs voice;
    // The state is left at its default, which reads as not recording. Sending it twice must give
    // two events, as the relay doesn't compare with the last state.
    client.UpdateVoiceState(voice);
    client.UpdateVoiceState(voice);
  });
  EXPECT_EQ(events, (std::vector<std::string>{"current pa6", "current pa6",
                                              "touch 1 2 3", "voice off",
                                              "voice off"}));
}

// Letting a conversation go drops its cached address: the next load uploads
// again.
TEST_F(PhotoAnswerModelTest, ClearingTheCacheForgetsTheUpload) {
  ScriptPeer({"pa7"});
  UploadRecord::Get().reply_json = kUploaded;
  const std::string picture = File("q.png", kPng);
  // A successful load of a local picture leaves its address in the cache, which gives the clearing
  // below something to drop.
  EXPECT_TRUE(Load("pa7", Question(picture)).success);
  auto cleared =
      std::make_shared<std::optional<Stub::ClearPhotoAnswerCacheResult>>();
  PhotoAnswerBizModelProxy client = Client();
  OnMain([&] {
    Stub::ClearPhotoAnswerCacheArgs args;
    args.conversation_id = "pa7";
    auto job = client.ClearPhotoAnswerCache(*scope_, std::move(args));
    ASSERT_NE(job, nullptr);
    job->OnResult([cleared](const Stub::ClearPhotoAnswerCacheResult& r) {
      *cleared = r;
    });
    jobs_.push_back(job);
  });
  ASSERT_TRUE(WaitAnswer(cleared));
  OnMain([&] { EXPECT_TRUE((*cleared)->success) << (*cleared)->message; });
  EXPECT_EQ(UploadRecord::Get().calls.size(), 1u);
  // Only the upload count matters here. Had the address survived, it would stay at 1, as it does
  // when pa2 is asked again.
  Load("pa7", Question(picture));
  EXPECT_EQ(UploadRecord::Get().calls.size(), 2u);
}

// Without kUpload a local picture cannot leave; an address still can.
class PhotoAnswerWithoutUploadTest : public test::PhotoAnswerRuntimeTest {
 protected:
  // The false makes the fixture run without kUpload.
  PhotoAnswerWithoutUploadTest() : PhotoAnswerRuntimeTest(false) {}
};

TEST_F(PhotoAnswerWithoutUploadTest, ALocalPictureNeedsTheUploader) {
  ScriptPeer({"pa8"});
  const std::string picture = api_.dir.Write("q.png", kPng);
  Stub::InitialOrLoadPhotoAnswerResult result = Load("pa8", Question(picture));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.code, -1);
  // The caller gets the same message as for an upload that failed; only the log line below tells
  // that there was no uploader.
  EXPECT_EQ(result.message, "upload image failed");
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return env_.log().Count("upload model is nullptr") == 1; }, 20000));
  // Uses the same conversation on purpose: the failed load must not stand in the way of a later
  // one.
  EXPECT_TRUE(Load("pa8", Question("https://img.test/q.png")).success);
}

}  // namespace
}  // namespace photo_answer_biz_model_impl_test
}  // namespace tv::PhotoAnswer
