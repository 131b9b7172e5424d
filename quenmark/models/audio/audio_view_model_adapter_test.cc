// The JSON adapters of the read-aloud player (type 37) and of the
// speech-input messages (types 40 and 41) as a page meets them: through the
// exported view-model functions, over view models of the generated stubs
// that note every record they are handed, so that a row shows exactly what
// reached the view model.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "quenmark/generated/audio/audio_view_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/adapter_texts_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Audio {
// Named: the unity build puts several test files into one unit.
namespace audio_view_model_adapter_test {
namespace {

// What the view model was handed, "<action>:<fields>", in order. Written on
// the main looper, read from the test's thread.
struct Handed {
  std::mutex lock;
  std::vector<std::string> notes;

  static Handed& Get() {
    static Handed handed;
    return handed;
  }
  void Note(std::string note) {
    std::lock_guard<std::mutex> guard(lock);
    notes.push_back(std::move(note));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(notes, {});
  }
};

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

class NotedAudio : public AudioViewModelStub {
 public:
  void SetStatus(int64_t status) {
    status_->SetValue(static_cast<AudioPlayStatus>(status));
  }

 protected:
  void HandleSetAgentId(SetAgentIdArgs&& a) override {
    Handed::Get().Note("0:" + a.agent_id);
  }
  void HandlePlay(PlayArgs&& a) override {
    Handed::Get().Note("1:" + a.conversation_id + "," + a.agent_id + "," +
                       a.msg_id + "," + std::to_string(a.index) + "," +
                       Number(a.speed) + "," +
                       (a.real_time ? "true" : "false") + "," + a.trace_id +
                       "," + a.scene_type);
  }
  void HandlePause(PauseArgs&&) override { Handed::Get().Note("2:"); }
  void HandleStop(StopArgs&&) override { Handed::Get().Note("3:"); }
  void HandleUpdatePlaySpeed(UpdatePlaySpeedArgs&& a) override {
    Handed::Get().Note("4:" + Number(a.speed));
  }
  void HandlePlayText(PlayTextArgs&& a) override {
    Handed::Get().Note("5:" + a.text + "," + Number(a.speed));
  }
};

class NotedAsrTemporaryMsg : public ASRTemporaryMsgViewModelStub {
 protected:
  void HandleInitContext(InitContextArgs&& a) override {
    Handed::Get().Note("40.0:" + a.session_id);
  }
  void HandleRetry(RetryArgs&&) override { Handed::Get().Note("40.1:"); }
  void HandleDelete(DeleteArgs&&) override { Handed::Get().Note("40.2:"); }
};

class NotedAsrMsgHandle : public AsrMsgHandleViewModelStub {
 protected:
  void HandleSetConversation(SetConversationArgs&& a) override {
    Handed::Get().Note("41.0:" + a.conversaion_id);
  }
  void HandleCancelOrDelete(CancelOrDeleteArgs&& a) override {
    Handed::Get().Note("41.1:" + a.conversation_id + "," + a.session_id + "," +
                       (a.should_cache ? "true" : "false"));
  }
};

constexpr char kKey[] = "parser json key error,key name:";

std::string Refused(const std::string& record) {
  return "parser json to TV::Audio::AudioViewModelStub::" + record +
         "Args error";
}

// A Play text with `index` and `speed` as given (empty: left out).
std::string PlayJson(const std::string& index,
                     const std::string& speed,
                     const std::string& trace = R"("t")") {
  std::string json = R"({"conversation_id":"c","agent_id":"a","msg_id":"m")";
  if (!index.empty())
    json += R"(,"index":)" + index;
  if (!speed.empty())
    json += R"(,"speed":)" + speed;
  json += R"(,"real_time":false)";
  if (!trace.empty())
    json += R"(,"trace_id":)" + trace;
  return json + R"(,"scene_type":""})";
}

class AudioAdapterTest : public ::testing::Test {
 protected:
  AudioAdapterTest() {
    Handed::Get().Take();
    runtime_.bindings().BindViewModel(RegisterViewModel<NotedAudio>());
    runtime_.bindings().BindViewModel(
        RegisterViewModel<NotedAsrTemporaryMsg>());
    runtime_.bindings().BindViewModel(RegisterViewModel<NotedAsrMsgHandle>());
    runtime_.Init("");
    base::log::SetLogLevel(6);
    handle_ = KEVDAViewModelOf(AudioViewModelStub::kViewModelTypeId, 3);
    asr_temporary_ =
        KEVDAViewModelOf(ASRTemporaryMsgViewModelStub::kViewModelTypeId, 3);
    asr_handle_ =
        KEVDAViewModelOf(AsrMsgHandleViewModelStub::kViewModelTypeId, 3);
    Settle();
  }
  ~AudioAdapterTest() override {
    for (void* handle : {handle_, asr_temporary_, asr_handle_}) {
      if (handle)
        KEVDAViewModelRelease(handle);
    }
    Settle();
    Settle();  // released view models end on a later task
  }
  static void Settle() {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, [] {}));
  }
  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }

  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  void* handle_ = nullptr;
  void* asr_temporary_ = nullptr;
  void* asr_handle_ = nullptr;
  std::vector<std::unique_ptr<tv::test::Recorder>> recorders_;
};

// One row per action text: what reached the view model ("" refused) and
// the lines the row wrote.
TEST_F(AudioAdapterTest, ActionTextsThroughTheExports) {
  ASSERT_NE(handle_, nullptr);
  const std::string key = kKey;
  struct Row {
    int action;
    std::string text;
    std::string handed;
    std::string log = "";
  };
  const Row rows[] = {
      {0, R"({"agent_id":"ag"})", "0:ag"},
      {0, "{}", "", key + "agent_id|" + Refused("SetAgentId")},
      {1, PlayJson("7", "1.5"), "1:c,a,m,7,1.5,false,t,"},
      {1, PlayJson(R"("7")", R"("1.5")"), "1:c,a,m,7,1.5,false,t,"},
      {1, PlayJson(R"("12 pages")", "2"), "", key + "index|" + Refused("Play")},
      {1, PlayJson(R"("abc")", "1"), "", key + "index|" + Refused("Play")},
      {1, PlayJson("[7]", "1"), "", key + "index"},
      {1, PlayJson("", "1"), "", key + "index"},
      // A speed that is no number is no speed: the default.
      {1, PlayJson("1", R"("abc")"), "1:c,a,m,1,0,false,t,"},
      {1, PlayJson("1", ""), "1:c,a,m,1,0,false,t,"},
      // A refused Play leaves nothing for the next one.
      {1, PlayJson("1", "1.5", ""), "", key + "trace_id"},
      {1, PlayJson("1", "", R"("t2")"), "1:c,a,m,1,0,false,t2,"},
      {1,
       R"({"conversation_id":"c","agent_id":"a","msg_id":"m","index":1,)"
       R"("real_time":"true","trace_id":"t","scene_type":""})",
       "", key + "real_time"},
      {1,
       R"({"conversation_id":"c","agent_id":"a","msg_id":"m","index":1,)"
       R"("real_time":true,"trace_id":"t"})",
       "", key + "scene_type"},
      {2, "{}", "2:"},
      {2, R"({"any":1})", "2:"},
      {2, "null", "", Refused("Pause")},
      {2, "[]", "", Refused("Pause")},
      {3, "3", "", Refused("Stop")},
      {3, "", "", "json parser failed|" + Refused("Stop")},
      {4, "{}", "4:0"},
      {4, R"({"speed":"1.25"})", "4:1.25"},
      {4, R"({"speed":2})", "4:2"},
      {4, R"({"speed":"abc"})", "4:0"},
      {5, R"({"text":"","speed":1})", "5:,1"},
      {5, R"({"text":"hi"})", "5:hi,0"},
      {5, R"({"speed":1})", "", key + "text|" + Refused("PlayText")},
      {6, "{}", "", "can not find struct_name by action_id:6"},
      {-1, "{}", "", "can not find struct_name by action_id:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.action) + " " + row.text);
    const bool accepted = !row.handed.empty();
    std::vector<std::string> needles = tv::test::SplitAtBars(row.log);
    std::vector<size_t> before;
    for (const std::string& needle : needles)
      before.push_back(Logged(needle));
    KEVDAViewModelHandle(handle_, row.action, row.text.c_str());
    Settle();
    for (size_t i = 0; i < needles.size(); ++i)
      EXPECT_EQ(Logged(needles[i]), before[i] + 1) << needles[i];
    std::vector<std::string> notes = Handed::Get().Take();
    if (accepted)
      EXPECT_EQ(notes, std::vector<std::string>{row.handed});
    else
      EXPECT_TRUE(notes.empty());
  }
}

// Each state as the page receives it on observing; a state the adapter
// does not know lets the page's context go at once.
TEST_F(AudioAdapterTest, StatesThroughTheExports) {
  ASSERT_NE(handle_, nullptr);
  struct Row {
    int state;
    const char* json;  // null: no observer
  };
  const Row rows[] = {
      {0, R"({"status":0})"},
      {1, R"({"speed":{"_value":"1.000000","_type":"double"}})"},
      {2, R"({"voice_type":""})"},
      {3, R"({"voice_source":{"_value":"0","_type":"int32"}})"},
      {4, R"({"speed_list":{"speed_list":[]}})"},
      {5, R"({"error_code":0})"},
      {7, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    auto recorder = std::make_unique<tv::test::Recorder>();
    KEVDAViewModelObserveState(handle_, row.state, &tv::test::Recorder::OnText,
                               recorder->Descriptor());
    Settle();
    std::vector<std::string> texts = recorder->Texts();
    if (row.json) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(tv::test::CompactJson(texts[0]), row.json);
      EXPECT_EQ(recorder->releases, 0);
    } else {
      EXPECT_TRUE(texts.empty());
      EXPECT_EQ(recorder->releases, 1);
    }
    recorders_.push_back(std::move(recorder));
  }
  // A change reaches the page observing it.
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, [&] {
    static_cast<NotedAudio*>(static_cast<kevda::ViewModel*>(handle_))
        ->SetStatus(2);
  }));
  std::vector<std::string> texts = recorders_.front()->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(tv::test::CompactJson(texts[1]), R"({"status":2})");
}

std::string AsrRefused(const std::string& stub, const std::string& record) {
  return "parser json to TV::Audio::" + stub + "ViewModelStub::" + record +
         "Args error";
}

// The speech-input adapters' action tables, one row per action text: what
// reached the view model ("" refused), the lines the row wrote and a line
// it must not write. Each action reads only its own member names, spelt as
// the page spells them ("conversaion_id" for type 41's action 0), and
// stops at the first member it cannot read.
TEST_F(AudioAdapterTest, SpeechInputActionTextsThroughTheExports) {
  ASSERT_NE(asr_temporary_, nullptr);
  ASSERT_NE(asr_handle_, nullptr);
  const std::string key = kKey;
  const std::string temp = "ASRTemporaryMsg";
  const std::string handle = "AsrMsgHandle";
  struct Row {
    int type;
    int action;
    std::string text;
    std::string handed;
    std::string log = "";
    std::string unlogged = "";
  };
  const std::string cancel =
      R"({"conversation_id":"c","session_id":"s","should_cache":)";
  const Row rows[] = {
      {40, 0, R"({"session_id":"s-1"})", "40.0:s-1"},
      {40, 0, R"({"session_id":7})", "",
       key + "session_id|" + AsrRefused(temp, "InitContext")},
      {40, 0, "{}", "", key + "session_id|" + AsrRefused(temp, "InitContext")},
      // A refused InitContext leaves nothing for the next one.
      {40, 0, R"({"session_id":"s-2","x":1})", "40.0:s-2"},
      {40, 0, R"(["s-3"])", "", AsrRefused(temp, "InitContext")},
      {40, 1, "{}", "40.1:"},
      {40, 1, R"({"session_id":"ignored"})", "40.1:"},
      {40, 1, "", "", "json parser failed|" + AsrRefused(temp, "Retry")},
      {40, 1, "retry", "", "json parser failed|" + AsrRefused(temp, "Retry")},
      {40, 2, "{}", "40.2:"},
      {40, 2, "[]", "", AsrRefused(temp, "Delete")},
      {40, 2, "null", "", AsrRefused(temp, "Delete")},
      {40, 3, "{}", "", "can not find struct_name by action_id:3"},
      {41, 0, R"({"conversaion_id":"c-1"})", "41.0:c-1"},
      {41, 0, R"({"conversation_id":"c-1"})", "",
       key + "conversaion_id|" + AsrRefused(handle, "SetConversation")},
      {41, 0, R"({"conversaion_id":null})", "", key + "conversaion_id"},
      {41, 1, cancel + "true}", "41.1:c,s,true"},
      {41, 1, cancel + R"(false,"extra":[1]})", "41.1:c,s,false"},
      {41, 1, R"({"conversaion_id":"c","session_id":"s","should_cache":true})",
       "", key + "conversation_id|" + AsrRefused(handle, "CancelOrDelete")},
      {41, 1, R"({"conversation_id":"c","should_cache":true})", "",
       key + "session_id|" + AsrRefused(handle, "CancelOrDelete"),
       key + "should_cache"},
      {41, 1, R"({"conversation_id":"c","session_id":"s"})", "",
       key + "should_cache"},
      {41, 1, cancel + R"("true"})", "", key + "should_cache"},
      {41, 1, cancel + "1}", "", key + "should_cache"},
      {41, 2, "{}", "", "can not find struct_name by action_id:2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + "." + std::to_string(row.action) +
                 " " + row.text);
    void* target = row.type == 40 ? asr_temporary_ : asr_handle_;
    std::vector<std::string> needles = tv::test::SplitAtBars(row.log);
    std::vector<size_t> before;
    for (const std::string& needle : needles)
      before.push_back(Logged(needle));
    const size_t unlogged = row.unlogged.empty() ? 0 : Logged(row.unlogged);
    KEVDAViewModelHandle(target, row.action, row.text.c_str());
    Settle();
    for (size_t i = 0; i < needles.size(); ++i)
      EXPECT_EQ(Logged(needles[i]), before[i] + 1) << needles[i];
    if (!row.unlogged.empty())
      EXPECT_EQ(Logged(row.unlogged), unlogged) << row.unlogged;
    std::vector<std::string> notes = Handed::Get().Take();
    if (!row.handed.empty())
      EXPECT_EQ(notes, std::vector<std::string>{row.handed});
    else
      EXPECT_TRUE(notes.empty());
  }
}

// The speech-input adapters' states as the page receives them on observing
// a fresh view model; a state an adapter does not know lets the page's
// context go at once.
TEST_F(AudioAdapterTest, SpeechInputStatesThroughTheExports) {
  ASSERT_NE(asr_temporary_, nullptr);
  ASSERT_NE(asr_handle_, nullptr);
  struct Row {
    int type;
    int state;
    const char* json;  // null: no observer
  };
  const Row rows[] = {
      {40, 0, R"({"state":0})"},
      {40, 1, R"({"toast_key":0})"},
      {40, 2, nullptr},
      {41, 0,
       R"({"unprocessed_asr_msg_info":{"has_unprocessed_msg":false,)"
       R"("session_id":"","conversaion_id":""}})"},
      {41, 1, R"({"toast_key":0})"},
      {41, 5, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + "." + std::to_string(row.state));
    auto recorder = std::make_unique<tv::test::Recorder>();
    KEVDAViewModelObserveState(row.type == 40 ? asr_temporary_ : asr_handle_,
                               row.state, &tv::test::Recorder::OnText,
                               recorder->Descriptor());
    Settle();
    std::vector<std::string> texts = recorder->Texts();
    if (row.json) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(tv::test::CompactJson(texts[0]), row.json);
      EXPECT_EQ(recorder->releases, 0);
    } else {
      EXPECT_TRUE(texts.empty());
      EXPECT_EQ(recorder->releases, 1);
    }
    recorders_.push_back(std::move(recorder));
  }
  // Releasing a view model lets each of its observers' contexts go once.
  KEVDAViewModelRelease(asr_temporary_);
  asr_temporary_ = nullptr;
  Settle();
  Settle();  // released view models end on a later task
  EXPECT_EQ(recorders_[0]->releases, 1);
  EXPECT_EQ(recorders_[1]->releases, 1);
  EXPECT_EQ(recorders_[3]->releases, 0);
}

}  // namespace
}  // namespace audio_view_model_adapter_test
}  // namespace tv::Audio
