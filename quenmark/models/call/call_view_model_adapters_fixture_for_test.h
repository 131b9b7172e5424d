// The view models and the fixture the call page's adapter tests share: view
// models of the generated stubs that note every record they are handed (on
// the main looper), stand-ins for the adapters without view models, and the
// rows' helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "quenmark/generated/call/call_view_model_wrappers.h"
#include "quenmark/generated/call/call_view_models.h"
#include "quenmark/generated/tones/tones_view_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/adapter_texts_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Call::call_view_model_adapters_test {

// Written on the main looper, read from the test's thread.
struct Handed {
  // Guards notes: Note takes it on the main looper and Take on the test's thread, so neither sees
  // a half-written list.
  std::mutex lock;
  // In order of arrival, one text for each record: type, "/", action, ":" and the fields.
  std::vector<std::string> notes;

  // Made on the first call and shared by all tests of the process, so notes outlive the fixture
  // that caused them; the fixture's constructor empties the list for that reason.
  static Handed& Get() {
    static Handed handed;
    return handed;
  }
  // Type 0, action 1 and the fields "InitSubtitleStatusArgs:true" become
  // "0/1:InitSubtitleStatusArgs:true". A record without fields ends at the colon.
  void Note(int32_t type, int32_t action, const std::string& fields) {
    std::lock_guard<std::mutex> guard(lock);
    notes.push_back(std::to_string(type) + "/" + std::to_string(action) + ":" +
                    fields);
  }
  // Hands over the notes and empties the list under one lock, so a note arriving meanwhile lands
  // in either this result or the next. A second call with nothing noted between gives an empty
  // vector.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    // The exchange puts a fresh vector in place; a plain move would leave the contents of notes
    // unspecified.
    return std::exchange(notes, {});
  }
};

// Words instead of the 1 or 0 that std::to_string would give, so a flag can be told from a number
// in a note.
inline std::string Flag(bool value) {
  return value ? "true" : "false";
}

// The fields of each record a page can fill, "," between them; a record
// without fields is "".
template <typename Args>
std::string Fields(const Args&) {
  // The fallback for records without an overload of their own; the plain functions below win over
  // it on an exact match. A record with fields but no overload also ends up here and is noted as
  // "", without a compile error. The handlers call Fields from ordinary classes, so an overload
  // has to stand above those classes to be found.
  return "";
}
inline std::string Fields(const CallMainViewModelStub::InitContextArgs& a) {
  // The parts are joined without escaping, so a comma inside a value looks like a separator.
  return a.peer_url + "," + a.model_path + "," + a.sa_ip;
}
inline std::string Fields(const CallMainViewModelStub::ConnectArgs& a) {
  const ConnectParams& p = a.params;
  const ReportBusData& r = p.report_data;
  // The numbers go through std::to_string and the one flag through Flag; the braces set the nested
  // report apart. With voice_share 1, is_temporary 0 and a true flag a note reads
  // "s,a,1,0,vi,re,p,c,true,{3,w,pp}".
  return p.session_id + "," + p.agent_id + "," + std::to_string(p.voice_share) +
         "," + std::to_string(p.is_temporary) + "," + p.voice_interrupt + "," +
         p.route_env + "," + p.project_id + "," + p.cms_id + "," +
         Flag(p.reconnect_if_not_join) + ",{" + std::to_string(r.enter_type) +
         "," + r.widget_id + "," + r.preview_page + "}";
}
inline std::string Fields(const CallMainViewModelStub::ShowToastArgs& a) {
  return std::to_string(a.toast_key);
}
inline std::string Fields(const CallBgmViewModelStub::InitDefaultValueArgs& a) {
  return Flag(a.is_muisc_on);
}
inline std::string Fields(const CallMicViewModelStub::ClickMicButtonArgs& a) {
  return Flag(a.audio_interruption);
}
inline std::string Fields(const CallHangUpViewModelStub::HangUpArgs& a) {
  return std::to_string(a.type);
}
inline std::string Fields(
    const CallStatusViewModelStub::AudioInterruptArgs& a) {
  return Flag(a.enable);
}
inline std::string Fields(const CallDebugViewModelStub::SetIpConfigArgs& a) {
  return a.ip;
}
inline std::string Fields(
    const CallDebugViewModelStub::SetCallModeConfigArgs& a) {
  return a.call_mode;
}
inline std::string Fields(
    const CallDebugViewModelStub::SetSceneTypeConfigArgs& a) {
  return a.scene_type;
}
inline std::string Fields(const CallRecommendViewModelStub::ClickItemArgs& a) {
  return a.item_id;
}
inline std::string Fields(
    const CallToneSelectorViewModelStub::SelectToneArgs& a) {
  // The nested key is flattened: tone_id "t1" with source -1 gives "t1,-1".
  return a.tone_key.tone_id + "," + std::to_string(a.tone_key.source);
}
inline std::string Fields(const CallVideoViewModelStub::OpenVideoArgs& a) {
  return std::to_string(a.scene);
}
inline std::string Fields(const CallToneNameViewModelStub::SetAgentIDArgs& a) {
  return a.agent_id;
}
// Same text as for the call's selector, but the record is a type of its own; without this overload
// the template would take it and note "".
inline std::string Fields(
    const Tones::ToneSelectorViewModelStub::SelectToneArgs& a) {
  return a.tone_key.tone_id + "," + std::to_string(a.tone_key.source);
}

// One handler of a noting view model.
#define NOTED(Action)                                                    \
  void Handle##Action(Action##Args&& args) override {                    \
    Handed::Get().Note(kViewModelTypeId, kAction##Action, Fields(args)); \
  }

// Each NOTED line overrides one action handler of the stub and writes the record to Handed; the
// type and action ids in the note are the stub's own constants. The public setters put a value
// straight into a state the stub holds, and the tests call them inside OnMain so that the change
// happens on the main looper.
class NotedMain : public CallMainViewModelStub {
 public:
  void SetCallBaseInfo(CallBaseInfo info) {
    call_base_info_->SetValue(std::move(info));
  }
  void SetToastContent(std::string text) {
    toast_content_->SetValue(std::move(text));
  }

 protected:
  NOTED(InitContext)
  NOTED(Connect)
  NOTED(ClickReConnect)
  NOTED(ShowToast)
};

class NotedBgm : public CallBgmViewModelStub {
 public:
  // The cast takes a raw number, so a test can publish one such as -1 and look for it in the
  // page's JSON.
  void SetStyle(int64_t style) {
    style_->SetValue(static_cast<BgmUIStyle>(style));
  }

 protected:
  NOTED(SwitchMode)
  NOTED(InitDefaultValue)
};

// Overrides no handler: it serves for its state alone.
class NotedToolBar : public CallToolBarViewModelStub {
 public:
  void SetExtensions(ExtensionList list) {
    extension_info_->SetValue(std::move(list));
  }
};

class NotedMic : public CallMicViewModelStub {
 protected:
  NOTED(ClickMicButton)
};

class NotedHangUp : public CallHangUpViewModelStub {
 protected:
  NOTED(HangUp)
};

class NotedVideoPreview : public CallVideoPreviewViewModelStub {
 public:
  void SetDevice(std::string id) { device_id_->SetValue(std::move(id)); }
  void SetLoading(bool loading) { loading_->SetValue(loading); }

 protected:
  NOTED(ClickSwitchCamera)
  NOTED(ClickFlashLight)
};

class NotedVideo : public CallVideoViewModelStub {
 public:
  // Writes the opposite of the current value, so each call is a real change. Two calls from false
  // publish true and then false.
  void InvertCheck() {
    check_permission_for_auto_open_state_->SetValue(
        !check_permission_for_auto_open_state_->value());
  }

 protected:
  NOTED(MarkAutoOpenFlag)
  NOTED(OpenVideo)
  NOTED(ReportVideoGreetingGuide)
  NOTED(ShowMultiWindowCloseCameraToast)
};

class NotedStatus : public CallStatusViewModelStub {
 protected:
  NOTED(Click)
  NOTED(AudioInterrupt)
};

class NotedFloatBall : public CallFloatBallAnimationViewModelStub {
 public:
  // A plain int32, which the page gets as a pair of "_value" and "_type" and not as a bare number.
  void SetPulse(int32_t pulse) { pulse_param_->SetValue(pulse); }
};

class NotedDebug : public CallDebugViewModelStub {
 public:
  void SetSend(std::string text) { send_->SetValue(std::move(text)); }

 protected:
  NOTED(UpdateSend)
  NOTED(UpdateRecv)
  NOTED(ClickDebug)
  NOTED(SetIpConfig)
  NOTED(SetCallModeConfig)
  NOTED(SetSceneTypeConfig)
};

class NotedTimeout : public CallTimeoutLogicViewModelStub {
 public:
  // Sets nothing but the type; the record's other members, if it has them, keep their defaults.
  void SetAlert(int64_t type) {
    ShowTimeoutAlertInfo info;
    info.type = type;
    show_timeout_alert_info_->SetValue(std::move(info));
  }

 protected:
  NOTED(ContinueCall)
  NOTED(ExitCall)
};

class NotedRecommend : public CallRecommendViewModelStub {
 public:
  void SetList(RecommendList list) {
    recommend_list_->SetValue(std::move(list));
  }

 protected:
  NOTED(ClickItem)
  NOTED(SwipeList)
};

class NotedToneSelector : public CallToneSelectorViewModelStub {
 public:
  void SetRows(ToneList list) { tone_list_->SetValue(std::move(list)); }
  void SetCurrent(CurrentTone tone) {
    current_tone_->SetValue(std::move(tone));
  }

 protected:
  NOTED(SelectTone)
  NOTED(Dispose)
};

class NotedToneName : public CallToneNameViewModelStub {
 public:
  void SetName(UiData ui) { ui_data_->SetValue(std::move(ui)); }
  void SetTones(OnCallTonesData data) {
    on_call_tones_data_->SetValue(std::move(data));
  }
  // As in NotedBgm, a raw number is cast, so the value need not be named here.
  void SetStyle(int64_t style) {
    ui_style_->SetValue(static_cast<ToneUIStyle>(style));
  }

 protected:
  NOTED(SetAgentID)
  NOTED(Click)
  NOTED(ShowVoiceGuideReport)
};

// The voice selector outside the call, of the tones area.
class NotedVoiceSelector : public Tones::ToneSelectorViewModelStub {
 public:
  void SetRows(Tones::ToneList list) { tone_list_->SetValue(std::move(list)); }
  void SetCurrent(Tones::CurrentTone tone) {
    current_tone_->SetValue(std::move(tone));
  }

 protected:
  NOTED(SelectTone)
  NOTED(Dispose)
};

#undef NOTED

// A view model of no call type, for the adapters that have none behind
// them: it notes the action, the record's type and the record's fields.
class AnyViewModel : public kevda::ViewModel {
 protected:
  // Works one level below the stubs' handlers: the action id and the untyped record come in as the
  // adapter sent them. A pointer dynamic_cast gives null on a mismatch, so the chain tells which
  // record was built, and a record it does not know is noted as "other".
  bool OnHandle(int32_t action_id, kevda::TypedActionArgs&& args) override {
    using Icon = CallSubtitleIconViewModelStub;
    std::string kind = "other";
    if (dynamic_cast<Icon::ClickSubtitleButtonArgs*>(&args))
      kind = "ClickSubtitleButtonArgs";
    else if (auto* status = dynamic_cast<Icon::InitSubtitleStatusArgs*>(&args))
      kind = "InitSubtitleStatusArgs:" + Flag(status->subtitle_enabled);
    else if (auto* context =
                 dynamic_cast<CallSubtitleItemViewModelStub::InitContextArgs*>(
                     &args))
      kind = "InitContextArgs:" + context->session_id;
    // The 0 stands where the stubs put their type id, so these notes begin with "0/".
    Handed::Get().Note(0, action_id, kind);
    // The rows expect HandleVmAction to report true wherever a record arrived here.
    return true;
  }
};

// Stand-ins that hold the states the subtitle adapters observe, under the
// adapters' own ids and value types; each also has a bool state one id past
// the adapter's last, which the adapter must leave alone.
class IconStates : public AnyViewModel {
 public:
  IconStates() {
    // The returned pointer is kept so that a test can set the state later; it is for use while
    // this view model lives.
    enabled = CreateTypedState<bool>(
        CallSubtitleIconViewModelStub::kStateSubtitleEnabled, false);
    CreateTypedState<bool>(1, true);
  }
  kevda::MutableState<bool>* enabled;
};

class ItemStates : public AnyViewModel {
 public:
  ItemStates() {
    using Item = CallSubtitleItemViewModelStub;
    // Starts from an empty record, which the page reads as empty texts, type 0 and is_stream
    // false.
    session = CreateTypedState<SessionInfo>(Item::kStateSessionInfo, {});
    video_on = CreateTypedState<bool>(Item::kStateVideoOn, false);
    CreateTypedState<bool>(2, true);
  }
  kevda::MutableState<SessionInfo>* session;
  kevda::MutableState<bool>* video_on;
};

class ListStates : public AnyViewModel {
 public:
  ListStates() {
    using List = CallSubtitleViewModelStub;
    ids = CreateTypedState<SubtitleIdList>(List::kStateSubtitleIdList, {});
    video_on = CreateTypedState<bool>(List::kStateVideoOn, false);
    // Value-initialised, hence 0 as the first style the page reads.
    ui_style = CreateTypedState<SubtitleUIStyle>(List::kStateUiStyle,
                                                 SubtitleUIStyle{});
    CreateTypedState<bool>(3, true);
  }
  kevda::MutableState<SubtitleIdList>* ids;
  kevda::MutableState<bool>* video_on;
  kevda::MutableState<SubtitleUIStyle>* ui_style;
};

// A prefix: the rows append the name of the missing or mistyped key, such as "session_id".
constexpr char kKey[] = "parser json key error,key name:";
// A prefix as well: the action id follows as an unsigned number, so -1 shows as 4294967295.
constexpr char kNoStruct[] = "can not find struct_name by action_id:";

// The record error line of `record` of view model `vm` of `area`.
inline std::string Refused(const std::string& vm,
                           const std::string& record,
                           const std::string& area = "Call") {
  // Refused("CallSubtitleItem", "InitContext") gives "parser json to
  // TV::Call::CallSubtitleItemViewModelStub::InitContextArgs error".
  return "parser json to TV::" + area + "::" + vm + "ViewModelStub::" + record +
         "Args error";
}

// A pick of the tone selectors: {"tone_key": {"tone_id": ..., "source": ...}}
// with the members' JSON texts as given; `id` null leaves "tone_id" out.
inline std::string Pick(const char* id, const std::string& source) {
  // `id` is JSON text, so a string brings its own quotes and a row can also pass a number or null
  // in its place.
  std::string key = id ? std::string(R"("tone_id":)") + id : "";
  // An empty `source` leaves that member out, and the comma is written when "tone_id" came first.
  // A null `id` with source "2" gives {"tone_key":{"source":2}}; with both left out the key is an
  // empty object.
  if (!source.empty())
    key += (key.empty() ? "" : ",") + std::string(R"("source":)") + source;
  return R"({"tone_key":{)" + key + "}}";
}

// An action (its text; `handed` is what reached the view model, empty when
// nothing did) or a state (its first JSON; null when the adapter observes
// nothing and lets the page's context go at once).
struct Row {
  // Act and State fill this struct by position, so the order of its members matters to both.
  int type;
  bool is_state;
  // An action id or a state id, as is_state says.
  int id;
  std::string text;
  std::string handed;
  // Lines the row writes, each once, '|' between them.
  std::string log;
  // Act leaves it null, so in an action row null says nothing about observing.
  const char* json = nullptr;
};

inline Row Act(int type,
               int id,
               std::string text,
               std::string handed,
               std::string log = "") {
  return {type, false, id, std::move(text), std::move(handed), std::move(log)};
}

inline Row State(int type, int id, const char* json) {
  // The three empty texts are text, handed and log, which a state row does not use.
  return {type, true, id, "", "", "", json};
}

// The four arguments are pasted in as JSON text, so a row can give them a wrong type or form while
// the other members stay the same plain strings.
inline std::string Params(const std::string& voice_share,
                          const std::string& is_temporary,
                          const std::string& reconnect,
                          const std::string& report) {
  return R"({"params":{"session_id":"s","agent_id":"a","voice_share":)" +
         voice_share + R"(,"is_temporary":)" + is_temporary +
         R"(,"voice_interrupt":"vi","route_env":"re","project_id":"p",)"
         R"("cms_id":"c","reconnect_if_not_join":)" +
         reconnect + R"(,"report_data":)" + report + "}}";
}

// enter_type is a quoted text here, while Fields prints the record's member as a number.
constexpr char kReport[] =
    R"({"enter_type":"3","widget_id":"w","preview_page":"pp"})";

// Binds the noting view models, opens handles for the tests and keeps handles and recorders until
// the end. Work that touches a view model goes through OnMain; Settle lets work already queued on
// the main looper finish first.
class CallAdaptersTest : public ::testing::Test {
 protected:
  CallAdaptersTest() {
    // Drops what an earlier test left in the shared list.
    Handed::Get().Take();
    ModelBindings& bindings = runtime_.bindings();
    // The bindings are made before Init. Types 24 to 26 get none, so the page gets no handle for
    // them.
    bindings.BindViewModel(RegisterViewModel<NotedMain>());
    bindings.BindViewModel(RegisterViewModel<NotedBgm>());
    bindings.BindViewModel(RegisterViewModel<NotedToolBar>());
    bindings.BindViewModel(RegisterViewModel<NotedMic>());
    bindings.BindViewModel(RegisterViewModel<NotedHangUp>());
    bindings.BindViewModel(RegisterViewModel<NotedVideoPreview>());
    bindings.BindViewModel(RegisterViewModel<NotedVideo>());
    bindings.BindViewModel(RegisterViewModel<NotedStatus>());
    bindings.BindViewModel(RegisterViewModel<NotedFloatBall>());
    bindings.BindViewModel(RegisterViewModel<NotedDebug>());
    bindings.BindViewModel(RegisterViewModel<NotedTimeout>());
    bindings.BindViewModel(RegisterViewModel<NotedRecommend>());
    bindings.BindViewModel(RegisterViewModel<NotedToneSelector>());
    bindings.BindViewModel(RegisterViewModel<NotedToneName>());
    bindings.BindViewModel(RegisterViewModel<NotedVoiceSelector>());
    runtime_.Init("");
    base::log::SetLogLevel(6);
  }
  // The handles are released and the looper drained while the members still stand; these are
  // destroyed after this body, so a late text or release still finds its recorder.
  ~CallAdaptersTest() override {
    for (void* handle : handles_)
      KEVDAViewModelRelease(handle);
    Settle();
    Settle();  // released view models end on a later task
  }

  // The fixture owns the handle and releases it in the destructor; a test must not release it
  // itself. Settle lets tasks posted by the opening run before the handle is used.
  void* Open(int type) {
    void* handle = KEVDAViewModelOf(type, 3);
    EXPECT_NE(handle, nullptr) << type;
    handles_.push_back(handle);
    Settle();
    return handle;
  }
  template <typename T>
  T* Noted(void* handle) {
    // A void pointer has to be cast back to the base class first; the dynamic_cast then finds T
    // and gives null for a handle of another type.
    return dynamic_cast<T*>(static_cast<kevda::ViewModel*>(handle));
  }
  // Waits for an empty task, by which time the tasks queued ahead of it have run. ASSERT_TRUE
  // leaves only this helper on failure, not the calling test.
  static void Settle() {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, [] {}));
  }
  // Returns when the work is done, so a lambda may capture the caller's locals by reference.
  static void OnMain(std::function<void()> work) {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
  }
  // A running total; callers compare the counts before and after a step.
  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }
  // The first text a new observation of `state` delivers, compacted.
  std::string FirstJson(void* handle, int state) {
    // On the heap, because the observation keeps its descriptor and the recorder must not move
    // when recorders_ grows.
    auto recorder = std::make_unique<tv::test::Recorder>();
    KEVDAViewModelObserveState(handle, state, &tv::test::Recorder::OnText,
                               recorder->Descriptor());
    Settle();
    std::vector<std::string> texts = recorder->Texts();
    // The observation goes on after this call, so the recorder stays alive to take later texts and
    // the release.
    recorders_.push_back(std::move(recorder));
    // "" means that nothing was delivered.
    return texts.empty() ? "" : tv::test::CompactJson(texts.front());
  }

  // Declared before runtime_, so it is there first and goes last.
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  std::vector<void*> handles_;
  // Declared last and so destroyed first, which is sound because the destructor's body has already
  // released the handles.
  std::vector<std::unique_ptr<tv::test::Recorder>> recorders_;
};

}  // namespace tv::Call::call_view_model_adapters_test
