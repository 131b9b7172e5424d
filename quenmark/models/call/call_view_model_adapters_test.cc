// The JSON adapters of the call page (types 19 to 34 and 36), and
// of the voice selector outside the call (39), as a page meets them: through
// the exported view-model functions, over view models of the generated stubs
// that note every record they are handed, so that a row shows exactly what
// reached the view model. The wrapper-only types have no view model: the page
// gets no handle for them, and their adapters are driven directly.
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

namespace tv::Call {
namespace call_view_model_adapters_test {
namespace {

// What the view models were handed, as "<type>/<action>:<fields>", in order.
// Written on the main looper, read from the test's thread.
struct Handed {
  std::mutex lock;
  std::vector<std::string> notes;

  static Handed& Get() {
    static Handed handed;
    return handed;
  }
  void Note(int32_t type, int32_t action, const std::string& fields) {
    std::lock_guard<std::mutex> guard(lock);
    notes.push_back(std::to_string(type) + "/" + std::to_string(action) + ":" +
                    fields);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(notes, {});
  }
};

std::string Flag(bool value) {
  return value ? "true" : "false";
}

// The fields of each record a page can fill, "," between them; a record
// without fields is "".
template <typename Args>
std::string Fields(const Args&) {
  return "";
}
std::string Fields(const CallMainViewModelStub::InitContextArgs& a) {
  return a.peer_url + "," + a.model_path + "," + a.sa_ip;
}
std::string Fields(const CallMainViewModelStub::ConnectArgs& a) {
  const ConnectParams& p = a.params;
  const ReportBusData& r = p.report_data;
  return p.session_id + "," + p.agent_id + "," + std::to_string(p.voice_share) +
         "," + std::to_string(p.is_temporary) + "," + p.voice_interrupt + "," +
         p.route_env + "," + p.project_id + "," + p.cms_id + "," +
         Flag(p.reconnect_if_not_join) + ",{" + std::to_string(r.enter_type) +
         "," + r.widget_id + "," + r.preview_page + "}";
}
std::string Fields(const CallMainViewModelStub::ShowToastArgs& a) {
  return std::to_string(a.toast_key);
}
std::string Fields(const CallBgmViewModelStub::InitDefaultValueArgs& a) {
  return Flag(a.is_muisc_on);
}
std::string Fields(const CallMicViewModelStub::ClickMicButtonArgs& a) {
  return Flag(a.audio_interruption);
}
std::string Fields(const CallHangUpViewModelStub::HangUpArgs& a) {
  return std::to_string(a.type);
}
std::string Fields(const CallStatusViewModelStub::AudioInterruptArgs& a) {
  return Flag(a.enable);
}
std::string Fields(const CallDebugViewModelStub::SetIpConfigArgs& a) {
  return a.ip;
}
std::string Fields(const CallDebugViewModelStub::SetCallModeConfigArgs& a) {
  return a.call_mode;
}
std::string Fields(const CallDebugViewModelStub::SetSceneTypeConfigArgs& a) {
  return a.scene_type;
}
std::string Fields(const CallRecommendViewModelStub::ClickItemArgs& a) {
  return a.item_id;
}
std::string Fields(const CallToneSelectorViewModelStub::SelectToneArgs& a) {
  return a.tone_key.tone_id + "," + std::to_string(a.tone_key.source);
}
std::string Fields(const CallVideoViewModelStub::OpenVideoArgs& a) {
  return std::to_string(a.scene);
}
std::string Fields(const CallToneNameViewModelStub::SetAgentIDArgs& a) {
  return a.agent_id;
}
std::string Fields(const Tones::ToneSelectorViewModelStub::SelectToneArgs& a) {
  return a.tone_key.tone_id + "," + std::to_string(a.tone_key.source);
}

// One handler of a noting view model.
#define NOTED(Action)                                                    \
  void Handle##Action(Action##Args&& args) override {                    \
    Handed::Get().Note(kViewModelTypeId, kAction##Action, Fields(args)); \
  }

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
  void SetStyle(int64_t style) {
    style_->SetValue(static_cast<BgmUIStyle>(style));
  }

 protected:
  NOTED(SwitchMode)
  NOTED(InitDefaultValue)
};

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
    Handed::Get().Note(0, action_id, kind);
    return true;
  }
};

// Stand-ins that hold the states the subtitle adapters observe, under the
// adapters' own ids and value types; each also has a bool state one id past
// the adapter's last, which the adapter must leave alone.
class IconStates : public AnyViewModel {
 public:
  IconStates() {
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
    ui_style = CreateTypedState<SubtitleUIStyle>(List::kStateUiStyle,
                                                 SubtitleUIStyle{});
    CreateTypedState<bool>(3, true);
  }
  kevda::MutableState<SubtitleIdList>* ids;
  kevda::MutableState<bool>* video_on;
  kevda::MutableState<SubtitleUIStyle>* ui_style;
};

constexpr char kKey[] = "parser json key error,key name:";
constexpr char kNoStruct[] = "can not find struct_name by action_id:";

// The record error line of `record` of view model `vm` of `area`.
std::string Refused(const std::string& vm,
                    const std::string& record,
                    const std::string& area = "Call") {
  return "parser json to TV::" + area + "::" + vm + "ViewModelStub::" + record +
         "Args error";
}

// A pick of the tone selectors: {"tone_key": {"tone_id": ..., "source": ...}}
// with the members' JSON texts as given; `id` null leaves "tone_id" out.
std::string Pick(const char* id, const std::string& source) {
  std::string key = id ? std::string(R"("tone_id":)") + id : "";
  if (!source.empty())
    key += (key.empty() ? "" : ",") + std::string(R"("source":)") + source;
  return R"({"tone_key":{)" + key + "}}";
}

// An action (its text; `handed` is what reached the view model, empty when
// nothing did) or a state (its first JSON; null when the adapter observes
// nothing and lets the page's context go at once).
struct Row {
  int type;
  bool is_state;
  int id;
  std::string text;
  std::string handed;
  // Lines the row writes, each once, '|' between them.
  std::string log;
  const char* json = nullptr;
};

Row Act(int type,
        int id,
        std::string text,
        std::string handed,
        std::string log = "") {
  return {type, false, id, std::move(text), std::move(handed), std::move(log)};
}

Row State(int type, int id, const char* json) {
  return {type, true, id, "", "", "", json};
}

std::string Params(const std::string& voice_share,
                   const std::string& is_temporary,
                   const std::string& reconnect,
                   const std::string& report) {
  return R"({"params":{"session_id":"s","agent_id":"a","voice_share":)" +
         voice_share + R"(,"is_temporary":)" + is_temporary +
         R"(,"voice_interrupt":"vi","route_env":"re","project_id":"p",)"
         R"("cms_id":"c","reconnect_if_not_join":)" +
         reconnect + R"(,"report_data":)" + report + "}}";
}

constexpr char kReport[] =
    R"({"enter_type":"3","widget_id":"w","preview_page":"pp"})";

class CallAdaptersTest : public ::testing::Test {
 protected:
  CallAdaptersTest() {
    Handed::Get().Take();
    ModelBindings& bindings = runtime_.bindings();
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
  ~CallAdaptersTest() override {
    for (void* handle : handles_)
      KEVDAViewModelRelease(handle);
    Settle();
    Settle();  // released view models end on a later task
  }

  void* Open(int type) {
    void* handle = KEVDAViewModelOf(type, 3);
    EXPECT_NE(handle, nullptr) << type;
    handles_.push_back(handle);
    Settle();
    return handle;
  }
  template <typename T>
  T* Noted(void* handle) {
    return dynamic_cast<T*>(static_cast<kevda::ViewModel*>(handle));
  }
  static void Settle() {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, [] {}));
  }
  static void OnMain(std::function<void()> work) {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
  }
  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }
  // The first text a new observation of `state` delivers, compacted.
  std::string FirstJson(void* handle, int state) {
    auto recorder = std::make_unique<tv::test::Recorder>();
    KEVDAViewModelObserveState(handle, state, &tv::test::Recorder::OnText,
                               recorder->Descriptor());
    Settle();
    std::vector<std::string> texts = recorder->Texts();
    recorders_.push_back(std::move(recorder));
    return texts.empty() ? "" : tv::test::CompactJson(texts.front());
  }

  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  std::vector<void*> handles_;
  std::vector<std::unique_ptr<tv::test::Recorder>> recorders_;
};

TEST_F(CallAdaptersTest, ActionsAndStatesThroughTheExports) {
  const std::string key = kKey;
  const std::string none = kNoStruct;
  const std::string parse = "json parser failed|";
  const Row rows[] = {
      // Main (19).
      Act(19, 0, R"({"peer_url":"u","model_path":"m","sa_ip":"i","x":1})",
          "19/0:u,m,i"),
      Act(19, 0, R"({"peer_url":"u","sa_ip":"i"})", "",
          key + "model_path|" + Refused("CallMain", "InitContext")),
      Act(19, 1, Params(R"("1")", "0", "true", kReport),
          "19/1:s,a,1,0,vi,re,p,c,true,{3,w,pp}"),
      Act(19, 1, Params("-7", R"("12")", "false", kReport),
          "19/1:s,a,-7,12,vi,re,p,c,false,{3,w,pp}"),
      Act(19, 1, Params(R"("abc")", "0", "true", kReport), "",
          key + "voice_share|" + key + "params|" +
              Refused("CallMain", "Connect")),
      Act(19, 1, Params(R"("4294967296")", "0", "true", kReport), "",
          key + "voice_share"),
      Act(19, 1, Params("1", "1.5", "true", kReport), "", key + "is_temporary"),
      Act(19, 1, Params("1", "true", "true", kReport), "",
          key + "is_temporary"),
      Act(19, 1, Params("1", "0", "1", kReport), "",
          key + "reconnect_if_not_join|" + key + "params"),
      Act(19, 1, Params("1", "0", "true", R"("report")"), "",
          key + "report_data|" + key + "params"),
      Act(19, 1, Params("1", "0", "true", "[]"), "", key + "report_data"),
      Act(19, 1, Params("1", "0", "true", R"({"enter_type":"x"})"), "",
          key + "enter_type|" + key + "report_data|" + key + "params"),
      Act(19, 1, R"({"params":[]})", "", key + "params"),
      Act(19, 1, "{}", "", key + "params|" + Refused("CallMain", "Connect")),
      Act(19, 2, "{}", "19/2:"),
      Act(19, 2, "", "", parse + Refused("CallMain", "ClickReConnect")),
      Act(19, 2, "null", "", Refused("CallMain", "ClickReConnect")),
      Act(19, 2, "{", "", parse + Refused("CallMain", "ClickReConnect")),
      Act(19, 3, R"({"toast_key":"2"})", "19/3:2"),
      Act(19, 3, R"({"toast_key":2})", "19/3:2"),
      Act(19, 3, R"({"toast_key":-1})", "19/3:-1"),
      Act(19, 3, R"({"toast_key":"abc"})", "",
          key + "toast_key|" + Refused("CallMain", "ShowToast")),
      Act(19, 3, R"({"toast_key":2.5})", "", key + "toast_key"),
      Act(19, 3, "[2]", "", Refused("CallMain", "ShowToast")),
      Act(19, 4, "{}", "", none + "4"),
      Act(19, -1, "{}", "", none + "4294967295"),
      State(19, 0, R"({"video_on":false})"),
      State(19, 1, R"({"subtitle_on":false})"),
      State(19, 2, R"({"recommend_visible":false})"),
      State(19, 3, R"({"position":2})"),
      State(19, 4, R"({"ui_style":0})"),
      State(19, 5,
            R"({"call_base_info":{"session_id":"","voice_call_id":""}})"),
      State(19, 6, R"({"toast_key":0})"),
      State(19, 7, R"({"toast_content":""})"),
      State(19, 8, nullptr),
      State(19, -1, nullptr),
      // Background music (20).
      Act(20, 0, R"({"anything":5})", "20/0:"),
      Act(20, 0, "[]", "", Refused("CallBgm", "SwitchMode")),
      Act(20, 0, "true", "", Refused("CallBgm", "SwitchMode")),
      Act(20, 1, R"({"is_muisc_on":true})", "20/1:true"),
      Act(20, 1, R"({"is_music_on":true})", "",
          key + "is_muisc_on|" + Refused("CallBgm", "InitDefaultValue")),
      Act(20, 1, R"({"is_muisc_on":1})", "", key + "is_muisc_on"),
      Act(20, 1, R"({"is_muisc_on":"true"})", "", key + "is_muisc_on"),
      Act(20, 2, "{}", "", none + "2"),
      State(20, 0, R"({"style":0})"),
      State(20, 1, R"({"is_music_on":false})"),
      State(20, 2, R"({"is_visible":false})"),
      State(20, 3, R"({"is_video_on":false})"),
      State(20, 4, nullptr),
      // Tool bar (21): no actions.
      Act(21, 0, "{}", "", none + "0"),
      Act(21, 1, "not json", "", none + "1"),
      State(21, 0, R"({"extension_info":{"extension_info":[]}})"),
      State(21, 1, nullptr),
      // Microphone (22).
      Act(22, 0, R"({"audio_interruption":true})", "22/0:true"),
      Act(22, 0, "{}", "",
          key + "audio_interruption|" + Refused("CallMic", "ClickMicButton")),
      Act(22, 0, R"({"audio_interruption":"true"})", "",
          key + "audio_interruption"),
      Act(22, 1, "{}", "", none + "1"),
      State(22, 0, R"({"state":0})"),
      State(22, 1, nullptr),
      // Hang-up (23).
      Act(23, 0, R"({"type":2})", "23/0:2"),
      Act(23, 0, R"({"type":"2"})", "23/0:2"),
      Act(23, 0, R"({"type":true})", "",
          key + "type|" + Refused("CallHangUp", "HangUp")),
      Act(23, 0, R"({"type":2.5})", "", key + "type"),
      Act(23, 0, R"({"type":null})", "", key + "type"),
      Act(23, 0, R"({"type":"-1"})", "", key + "type"),
      Act(23, 0, R"({"type":"2x"})", "", key + "type"),
      Act(23, 0, R"({"type":"4294967296"})", "", key + "type"),
      Act(23, 0, "{}", "", key + "type"),
      Act(23, 1, "{}", "", none + "1"),
      State(23, 0, R"({"haung_up_enable":false})"),
      State(23, 1, nullptr),
      // Video preview (27).
      Act(27, 0, "{}", "27/0:"),
      Act(27, 0, R"({"front":true})", "27/0:"),
      Act(27, 1, "{}", "27/1:"),
      Act(27, 0, "[]", "", Refused("CallVideoPreview", "ClickSwitchCamera")),
      Act(27, 0, "null", "", Refused("CallVideoPreview", "ClickSwitchCamera")),
      Act(27, 1, "0", "", Refused("CallVideoPreview", "ClickFlashLight")),
      Act(27, 1, "{", "",
          parse + Refused("CallVideoPreview", "ClickFlashLight")),
      Act(27, 2, "{}", "", none + "2"),
      State(27, 0, R"({"device_id":""})"),
      State(27, 1, R"({"mirror":false})"),
      State(27, 2, R"({"flashlight_visible":false})"),
      State(27, 3, R"({"video_enable":false})"),
      State(27, 4, R"({"guide_if_needed":false})"),
      State(27, 5, R"({"flashlight_enable":false})"),
      State(27, 6, R"({"loading":false})"),
      State(27, 7, nullptr),
      // Camera button (28).
      Act(28, 0, R"({"k":1})", "28/0:"),
      Act(28, 0, "[]", "", Refused("CallVideo", "MarkAutoOpenFlag")),
      Act(28, 1, R"({"scene":1})", "28/1:1"),
      Act(28, 1, R"({"scene":"1"})", "28/1:1"),
      Act(28, 1, R"({"scene":0})", "28/1:0"),
      Act(28, 1, R"({"scene":"4294967295"})", "28/1:4294967295"),
      Act(28, 1, "{}", "", key + "scene|" + Refused("CallVideo", "OpenVideo")),
      Act(28, 1, R"({"scene":true})", "", key + "scene"),
      Act(28, 1, R"({"scene":1.5})", "", key + "scene"),
      Act(28, 1, R"({"scene":"-1"})", "", key + "scene"),
      Act(28, 1, R"({"scene":"1 "})", "", key + "scene"),
      Act(28, 1, R"({"scene":"4294967296"})", "", key + "scene"),
      Act(28, 1, "[1]", "", Refused("CallVideo", "OpenVideo")),
      Act(28, 2, "{}", "28/2:"),
      Act(28, 2, "null", "", Refused("CallVideo", "ReportVideoGreetingGuide")),
      Act(28, 3, "{}", "28/3:"),
      Act(28, 3, "", "",
          parse + Refused("CallVideo", "ShowMultiWindowCloseCameraToast")),
      Act(28, 4, "{}", "", none + "4"),
      Act(28, -1, "{}", "", none + "4294967295"),
      State(28, 0, R"({"video_enable":false})"),
      State(28, 1, R"({"guide_if_needed":false})"),
      State(28, 2, R"({"check_permission_for_auto_open_state":false})"),
      State(28, 3, nullptr),
      // Status (29).
      Act(29, 0, "{}", "29/0:"),
      Act(29, 0, "0", "", Refused("CallStatus", "Click")),
      Act(29, 1, R"({"enable":true})", "29/1:true"),
      Act(29, 1, R"({"enable":false})", "29/1:false"),
      Act(29, 1, "{}", "",
          key + "enable|" + Refused("CallStatus", "AudioInterrupt")),
      Act(29, 1, R"({"enable":1})", "", key + "enable"),
      Act(29, 1, "[]", "", Refused("CallStatus", "AudioInterrupt")),
      Act(29, 2, "{}", "", none + "2"),
      State(29, 0, R"({"state":0})"),
      State(29, 1, R"({"click_enable":false})"),
      State(29, 2, R"({"ui_style":0})"),
      State(29, 3, R"({"video_enable":false})"),
      State(29, 4, R"({"mic_ani_enable":false})"),
      State(29, 5, nullptr),
      // Tone selector of the call (30).
      Act(30, 0, Pick(R"("t1")", "2"), "30/0:t1,2"),
      Act(30, 0, Pick(R"("t1")", R"("2")"), "30/0:t1,2"),
      Act(30, 0, Pick(R"("t1")", R"("-3")"), "30/0:t1,-3"),
      Act(30, 0, Pick(R"("t1")", R"(" -3x")"), "",
          key + "source|" + key + "tone_key"),
      Act(30, 0, Pick(R"("t1")", "4294967298"), "",
          key + "source|" + key + "tone_key"),
      Act(30, 0, R"({"tone_key":{"tone_id":"t1","source":2},"x":[]})",
          "30/0:t1,2"),
      Act(30, 0, Pick(R"("t1")", ""), "",
          key + "source|" + key + "tone_key|" +
              Refused("CallToneSelector", "SelectTone")),
      Act(30, 0, R"({"tone_id":"t1","source":2})", "",
          key + "tone_key|" + Refused("CallToneSelector", "SelectTone")),
      Act(30, 0, R"({"tone_key":null})", "", key + "tone_key"),
      Act(30, 0, R"({"tone_key":"t1"})", "", key + "tone_key"),
      Act(30, 0, Pick(R"("t1")", R"("x")"), "",
          key + "source|" + key + "tone_key"),
      Act(30, 0, Pick(R"("t1")", R"("99999999999")"), "", key + "source"),
      Act(30, 0, Pick(R"("t1")", R"({"_value":"2","_type":"int32"})"), "",
          key + "source"),
      Act(30, 0, Pick("5", "2"), "", key + "tone_id|" + key + "tone_key"),
      Act(30, 0, Pick(nullptr, "2"), "", key + "tone_id"),
      Act(30, 1, "{}", "30/1:"),
      Act(30, 1, "[]", "", Refused("CallToneSelector", "Dispose")),
      Act(30, 2, "{}", "", none + "2"),
      State(30, 0, R"({"tone_list":{"tone_list":[]}})"),
      State(30, 1,
            R"({"current_tone":{"tone_id":"","tone_name":"","sample":"",)"
            R"("source":{"_value":"0","_type":"int32"},)"
            R"("order":{"_value":"0","_type":"int32"},"tag":"",)"
            R"("on_call_ui_type":{"_value":"0","_type":"int32"},)"
            R"("speed":{"_value":"0.000000","_type":"double"},)"
            R"("call_tag":"","update_on_select":false}})"),
      State(30, 2, nullptr),
      // Tone name (31).
      Act(31, 0, R"({"agent_id":"a-1","x":1})", "31/0:a-1"),
      Act(31, 0, R"({"agent_id":""})", "31/0:"),
      Act(31, 0, R"({"agent_id":42})", "",
          key + "agent_id|" + Refused("CallToneName", "SetAgentID")),
      Act(31, 0, "{}", "", key + "agent_id"),
      Act(31, 1, "{}", "31/1:"),
      Act(31, 1, "[]", "", Refused("CallToneName", "Click")),
      Act(31, 2, R"({"k":0})", "31/2:"),
      Act(31, 2, "null", "", Refused("CallToneName", "ShowVoiceGuideReport")),
      Act(31, 3, "{}", "", none + "3"),
      State(31, 0,
            R"({"ui_data":{"theme_type":0,"tone_name":"","tone_id":"",)"
            R"("source":{"_value":"0","_type":"int32"},)"
            R"("on_call_ui_type":{"_value":"0","_type":"int32"}}})"),
      State(31, 1, R"({"is_visible":false})"),
      State(31, 2, R"({"is_video_on":false})"),
      State(31, 3, R"({"is_arrow_points_up":false})"),
      State(31, 4,
            R"({"on_call_tones_data":{"guide_words":{"index_page_words":"",)"
            R"("on_call_words":"","replace_rules":[],"red_dot":false,)"
            R"("tone_ids":[]},"tones":[]}})"),
      State(31, 5,
            R"({"selected_tone_info":{"order":{"_value":"0","_type":"int32"},)"
            R"("tone_id":"","tone_name":"","tag":"",)"
            R"("on_call_ui_type":{"_value":"0","_type":"int32"},)"
            R"("source":{"_value":"0","_type":"int32"},)"
            R"("speed":{"_value":"0.000000","_type":"float"},)"
            R"("call_tag":"","sample":"","update_on_select":false}})"),
      State(31, 6, R"({"ui_style":0})"),
      State(31, 7, R"({"guide_if_needed":false})"),
      State(31, 8, nullptr),
      // Float ball (32): no actions.
      Act(32, 0, "{}", "", none + "0"),
      Act(32, 5, "[]", "", none + "5"),
      State(32, 0, R"({"state":0})"),
      State(32, 1, R"({"subtitle_opened":false})"),
      State(32, 2, R"({"pulse_param":{"_value":"0","_type":"int32"}})"),
      State(32, 3, R"({"ui_style":0})"),
      State(32, 4, R"({"visible":true})"),
      State(32, 5, nullptr),
      // Debug panel (33).
      Act(33, 0, "{}", "33/0:"),
      Act(33, 1, "{}", "33/1:"),
      Act(33, 2, "{}", "33/2:"),
      Act(33, 0, "[]", "", Refused("CallDebug", "UpdateSend")),
      Act(33, 1, "[]", "", Refused("CallDebug", "UpdateRecv")),
      Act(33, 2, "[]", "", Refused("CallDebug", "ClickDebug")),
      Act(33, 3, R"({"ip":""})", "33/3:"),
      Act(33, 3, R"({"ip":1})", "",
          key + "ip|" + Refused("CallDebug", "SetIpConfig")),
      Act(33, 4, R"({"call_mode":"x","ip":5})", "33/4:x"),
      Act(33, 4, "{}", "",
          key + "call_mode|" + Refused("CallDebug", "SetCallModeConfig")),
      Act(33, 5, R"({"scene_type":"s"})", "33/5:s"),
      Act(33, 5, R"({"scene_type":null})", "",
          key + "scene_type|" + Refused("CallDebug", "SetSceneTypeConfig")),
      Act(33, 6, "{}", "", none + "6"),
      Act(33, -2, "{}", "", none + "4294967294"),
      State(33, 0, R"({"send":""})"),
      State(33, 1, R"({"recv":""})"),
      State(33, 2, R"({"call_mode":""})"),
      State(33, 3, R"({"scene_type":""})"),
      State(33, 4, R"({"voice_interrupt":false})"),
      State(33, 5, R"({"ip":""})"),
      State(33, 6, R"({"debug_enable":false})"),
      State(33, 7, nullptr),
      // Time-out alert (34).
      Act(34, 0, R"({"k":1})", "34/0:"),
      Act(34, 1, "{}", "34/1:"),
      Act(34, 0, "null", "", Refused("CallTimeoutLogic", "ContinueCall")),
      Act(34, 1, "0", "", Refused("CallTimeoutLogic", "ExitCall")),
      Act(34, 1, "{]", "", parse + Refused("CallTimeoutLogic", "ExitCall")),
      Act(34, 2, "{}", "", none + "2"),
      State(34, 0, R"({"show_timeout_alert_info":{"type":0}})"),
      State(34, 1, nullptr),
      // Recommendations (36).
      Act(36, 0, R"({"item_id":"42"})", "36/0:42"),
      Act(36, 0, R"({"item_id":""})", "36/0:"),
      Act(36, 0, R"({"item_id":42})", "",
          key + "item_id|" + Refused("CallRecommend", "ClickItem")),
      Act(36, 0, "{}", "", key + "item_id"),
      Act(36, 1, "{}", "36/1:"),
      Act(36, 1, "[]", "", Refused("CallRecommend", "SwipeList")),
      Act(36, 2, "{}", "", none + "2"),
      State(36, 0, R"({"recommend_list":{"recommend_list":[]}})"),
      State(36, 1, R"({"recommend_visible":false})"),
      State(36, 2, nullptr),
      // Voice selector outside the call (39).
      Act(39, 0, Pick(R"("t1")", "2"), "39/0:t1,2"),
      Act(39, 0, Pick(R"("t1")", R"("7")"), "39/0:t1,7"),
      Act(39, 0, Pick(R"("t1")", R"("-3")"), "39/0:t1,-3"),
      Act(39, 0, Pick(R"("t1")", R"(" -3x")"), "",
          key + "source|" + key + "tone_key|" +
              Refused("ToneSelector", "SelectTone", "Tones")),
      Act(39, 0, Pick(R"("t1")", R"("x")"), "",
          key + "source|" + key + "tone_key|" +
              Refused("ToneSelector", "SelectTone", "Tones")),
      Act(39, 0, Pick(R"("t1")", R"("99999999999")"), "",
          key + "source|" + key + "tone_key"),
      Act(39, 0, Pick(R"("t1")", R"({"_value":"2","_type":"int32"})"), "",
          key + "source|" + key + "tone_key"),
      Act(39, 0, R"({"tone_id":"t1","source":2})", "",
          key + "tone_key|" + Refused("ToneSelector", "SelectTone", "Tones")),
      Act(39, 0, "[]", "", Refused("ToneSelector", "SelectTone", "Tones")),
      Act(39, 1, "{}", "39/1:"),
      Act(39, 1, "[]", "", Refused("ToneSelector", "Dispose", "Tones")),
      Act(39, 2, "{}", "", none + "2"),
      State(39, 0, R"({"tone_list":{"tone_list":[]}})"),
      State(39, 1,
            R"({"current_tone":{"tone_id":"","tone_name":"","sample":"",)"
            R"("source":{"_value":"0","_type":"int32"},)"
            R"("order":{"_value":"0","_type":"int32"},"tag":"",)"
            R"("on_call_ui_type":{"_value":"0","_type":"int32"},)"
            R"("speed":{"_value":"0.000000","_type":"double"},)"
            R"("call_tag":"","update_on_select":false}})"),
      State(39, 2, nullptr),
  };
  std::vector<int> types = {19, 20, 21, 22, 23, 27, 28, 29,
                            30, 31, 32, 33, 34, 36, 39};
  std::map<int, void*> handles;
  for (int type : types)
    handles[type] = Open(type);
  size_t refused = 0;
  size_t handed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + (row.is_state ? " state " : " ") +
                 std::to_string(row.id) + " " + row.text);
    void* handle = handles[row.type];
    if (row.is_state) {
      auto recorder = std::make_unique<tv::test::Recorder>();
      KEVDAViewModelObserveState(handle, row.id, &tv::test::Recorder::OnText,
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
      continue;
    }
    const bool accepted = !row.handed.empty();
    refused += accepted ? 0 : 1;
    handed += accepted ? 1 : 0;
    std::vector<std::string> needles = tv::test::SplitAtBars(row.log);
    std::vector<size_t> before;
    for (const std::string& needle : needles)
      before.push_back(Logged(needle));
    const size_t errors = Logged("HandleVmActionInternal error;");
    KEVDAViewModelHandle(handle, row.id, row.text.c_str());
    Settle();
    EXPECT_EQ(Logged("HandleVmActionInternal error;"),
              errors + (accepted ? 0 : 1));
    for (size_t i = 0; i < needles.size(); ++i)
      EXPECT_EQ(Logged(needles[i]), before[i] + 1) << needles[i];
    std::vector<std::string> notes = Handed::Get().Take();
    if (accepted)
      EXPECT_EQ(notes, std::vector<std::string>{row.handed});
    else
      EXPECT_TRUE(notes.empty());
  }
  EXPECT_EQ(Logged("find TypedActionArgs sucess"), handed);
  EXPECT_GT(refused, 0u);
  for (void* handle : handles_)
    EXPECT_TRUE(KEVDAViewModelRelease(handle));
  handles_.clear();
  Settle();
  Settle();
  for (const auto& recorder : recorders_)
    EXPECT_EQ(recorder->releases, 1);
}

// A refused action leaves nothing behind: the next action of the same
// record reaches the view model with its own values only.
TEST_F(CallAdaptersTest, EachActionReadsIntoAFreshRecord) {
  void* main = Open(19);
  void* status = Open(29);
  // Refused at the report data, after the fields before it were read.
  KEVDAViewModelHandle(
      main, 1,
      R"({"params":{"session_id":"left","agent_id":"left","voice_share":9,)"
      R"("is_temporary":9,"voice_interrupt":"left","route_env":"left",)"
      R"("project_id":"left","cms_id":"left","reconnect_if_not_join":true}})");
  KEVDAViewModelHandle(main, 1,
                       Params("0", "0", "false",
                              R"({"enter_type":0,"widget_id":"",)"
                              R"("preview_page":""})")
                           .c_str());
  KEVDAViewModelHandle(status, 1, R"({"enable":true})");
  KEVDAViewModelHandle(status, 1, R"({"enable":"false"})");
  KEVDAViewModelHandle(status, 1, R"({"enable":false})");
  Settle();
  EXPECT_EQ(Handed::Get().Take(),
            (std::vector<std::string>{"19/1:s,a,0,0,vi,re,p,c,false,{0,,}",
                                      "29/1:true", "29/1:false"}));
}

// Values other than the initial ones, in the forms the page takes apart.
TEST_F(CallAdaptersTest, StateValuesAsThePageReadsThem) {
  void* main = Open(19);
  void* bgm = Open(20);
  void* tool_bar = Open(21);
  void* ball = Open(32);
  void* debug = Open(33);
  void* timeout = Open(34);
  void* recommend = Open(36);
  void* tone_selector = Open(30);
  void* tone_name = Open(31);
  void* voices = Open(39);
  OnMain([&] {
    CallBaseInfo info;
    info.session_id = "s-1";
    info.voice_call_id = "v-1";
    Noted<NotedMain>(main)->SetCallBaseInfo(std::move(info));
    Noted<NotedMain>(main)->SetToastContent("say \"hi\"\n");
    Noted<NotedBgm>(bgm)->SetStyle(-1);
    ExtensionList list;
    list.extension_info.push_back({});
    list.extension_info.back().extension_id = "kExtensionMic";
    list.extension_info.back().visible = true;
    list.extension_info.push_back({});
    list.extension_info.back().extension_id = "kExtensionHangUp";
    Noted<NotedToolBar>(tool_bar)->SetExtensions(std::move(list));
    Noted<NotedFloatBall>(ball)->SetPulse(-37);
    // A message that is JSON itself stays one string.
    Noted<NotedDebug>(debug)->SetSend(R"({"cmd":"startCall"})");
    Noted<NotedTimeout>(timeout)->SetAlert(1);
    RecommendList items;
    for (const char* id : {"b", "a", "c"}) {
      items.recommend_list.push_back({});
      items.recommend_list.back().item_id = id;
      items.recommend_list.back().text = id[0] == 'a' ? "" : "t";
    }
    Noted<NotedRecommend>(recommend)->SetList(std::move(items));

    ToneList rows;
    rows.tone_list.push_back({});
    ToneInfo& row = rows.tone_list.back();
    row.tone_id = "t1";
    row.tone_name = "Warm";
    row.sample_url = "https://s/t1.mp3";
    row.source = -1;
    row.is_checked = true;
    row.show_animation = true;
    row.show_separator_line = false;
    row.update_on_select = true;
    Noted<NotedToneSelector>(tone_selector)->SetRows(std::move(rows));
    CurrentTone current;
    current.tone_id = "t1";
    current.tone_name = "Warm";
    current.sample = "https://s/t1.mp3";
    current.source = -1;
    current.order = 3;
    current.tag = "new";
    current.on_call_ui_type = 1;
    current.speed = 1.5;
    current.call_tag = "ct";
    current.update_on_select = true;
    Noted<NotedToneSelector>(tone_selector)->SetCurrent(std::move(current));

    UiData ui;
    ui.tone_name = "Warm";
    ui.tone_id = "t1";
    ui.source = 2;
    Noted<NotedToneName>(tone_name)->SetName(std::move(ui));
    OnCallTonesData data;
    data.guide_words.index_page_words = "i";
    data.guide_words.on_call_words = "o";
    data.guide_words.replace_rules.push_back({});
    data.guide_words.replace_rules.back().text = "voice";
    data.guide_words.replace_rules.back().color = "#111";
    data.guide_words.replace_rules.back().dark_color = "#eee";
    data.guide_words.red_dot = true;
    data.guide_words.tone_ids = {"t1", "t2"};
    data.tones.push_back({});
    ToneItem& item = data.tones.back();
    item.order = 1;
    item.tone_id = "t1";
    item.tone_name = "Warm";
    item.source = 2;
    item.speed = 1.25f;
    item.sample = "s";
    Noted<NotedToneName>(tone_name)->SetTones(std::move(data));
    Noted<NotedToneName>(tone_name)->SetStyle(2);

    Tones::ToneList voice_rows;
    voice_rows.tone_list.push_back({});
    voice_rows.tone_list.back().tone_id = "v1";
    voice_rows.tone_list.back().source = 4;
    voice_rows.tone_list.back().is_checked = true;
    Noted<NotedVoiceSelector>(voices)->SetRows(std::move(voice_rows));
    Tones::CurrentTone voice;
    voice.tone_id = "v1";
    voice.source = -1;
    voice.speed = 1.5;
    Noted<NotedVoiceSelector>(voices)->SetCurrent(std::move(voice));
  });
  EXPECT_EQ(FirstJson(main, 5),
            R"({"call_base_info":{"session_id":"s-1","voice_call_id":"v-1"}})");
  EXPECT_EQ(FirstJson(main, 7), R"({"toast_content":"say \"hi\"\n"})");
  EXPECT_EQ(FirstJson(bgm, 0), R"({"style":-1})");
  EXPECT_EQ(FirstJson(tool_bar, 0),
            R"({"extension_info":{"extension_info":[)"
            R"({"extension_id":"kExtensionMic","visible":true},)"
            R"({"extension_id":"kExtensionHangUp","visible":false}]}})");
  EXPECT_EQ(FirstJson(ball, 2),
            R"({"pulse_param":{"_value":"-37","_type":"int32"}})");
  EXPECT_EQ(FirstJson(debug, 0), R"({"send":"{\"cmd\":\"startCall\"}"})");
  EXPECT_EQ(FirstJson(timeout, 0), R"({"show_timeout_alert_info":{"type":1}})");
  EXPECT_EQ(FirstJson(recommend, 0),
            R"({"recommend_list":{"recommend_list":[)"
            R"({"item_id":"b","text":"t"},{"item_id":"a","text":""},)"
            R"({"item_id":"c","text":"t"}]}})");

  EXPECT_EQ(FirstJson(tone_selector, 0),
            R"({"tone_list":{"tone_list":[{"tone_id":"t1","tone_name":"Warm",)"
            R"("sample_url":"https://s/t1.mp3",)"
            R"("source":{"_value":"-1","_type":"int32"},"is_checked":true,)"
            R"("show_animation":true,"show_separator_line":false,)"
            R"("update_on_select":true}]}})");
  EXPECT_EQ(FirstJson(tone_selector, 1),
            R"({"current_tone":{"tone_id":"t1","tone_name":"Warm",)"
            R"("sample":"https://s/t1.mp3",)"
            R"("source":{"_value":"-1","_type":"int32"},)"
            R"("order":{"_value":"3","_type":"int32"},"tag":"new",)"
            R"("on_call_ui_type":{"_value":"1","_type":"int32"},)"
            R"("speed":{"_value":"1.500000","_type":"double"},)"
            R"("call_tag":"ct","update_on_select":true}})");
  EXPECT_EQ(FirstJson(tone_name, 0),
            R"({"ui_data":{"theme_type":0,"tone_name":"Warm","tone_id":"t1",)"
            R"("source":{"_value":"2","_type":"int32"},)"
            R"("on_call_ui_type":{"_value":"0","_type":"int32"}}})");
  EXPECT_EQ(FirstJson(tone_name, 4),
            R"({"on_call_tones_data":{"guide_words":{"index_page_words":"i",)"
            R"("on_call_words":"o","replace_rules":[{"text":"voice",)"
            R"("color":"#111","dark_color":"#eee"}],"red_dot":true,)"
            R"("tone_ids":["t1","t2"]},"tones":[)"
            R"({"order":{"_value":"1","_type":"int32"},"tone_id":"t1",)"
            R"("tone_name":"Warm","tag":"",)"
            R"("on_call_ui_type":{"_value":"0","_type":"int32"},)"
            R"("source":{"_value":"2","_type":"int32"},)"
            R"("speed":{"_value":"1.250000","_type":"float"},)"
            R"("call_tag":"","sample":"s","update_on_select":false}]}})");
  EXPECT_EQ(FirstJson(tone_name, 6), R"({"ui_style":2})");
  EXPECT_EQ(FirstJson(voices, 0),
            R"({"tone_list":{"tone_list":[{"tone_id":"v1","tone_name":"",)"
            R"("sample_url":"","source":{"_value":"4","_type":"int32"},)"
            R"("is_checked":true,"show_animation":false,)"
            R"("show_separator_line":true}]}})");
  EXPECT_EQ(FirstJson(voices, 1),
            R"({"current_tone":{"tone_id":"v1","tone_name":"","sample":"",)"
            R"("source":{"_value":"-1","_type":"int32"},)"
            R"("order":{"_value":"0","_type":"int32"},"tag":"",)"
            R"("on_call_ui_type":{"_value":"0","_type":"int32"},)"
            R"("speed":{"_value":"1.500000","_type":"double"},)"
            R"("call_tag":"","update_on_select":false}})");

  // Every later value reaches the observer too, once per change.
  auto recorder = std::make_unique<tv::test::Recorder>();
  KEVDAViewModelObserveState(timeout, 0, &tv::test::Recorder::OnText,
                             recorder->Descriptor());
  Settle();
  OnMain([&] {
    Noted<NotedTimeout>(timeout)->SetAlert(0);
    Noted<NotedTimeout>(timeout)->SetAlert(1);
  });
  std::vector<std::string> texts = recorder->Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(tv::test::CompactJson(texts[1]),
            R"({"show_timeout_alert_info":{"type":0}})");
  EXPECT_EQ(tv::test::CompactJson(texts[2]),
            R"({"show_timeout_alert_info":{"type":1}})");
  recorders_.push_back(std::move(recorder));
}

// The camera preview's identifier and switch, and the camera button's
// permission check, as the page follows them: every later value arrives,
// each as its one-key object.
TEST_F(CallAdaptersTest, VideoStatesFollowTheirViewModels) {
  void* preview = Open(27);
  void* button = Open(28);
  struct Watch {
    void* handle;
    int state;
    std::vector<std::string> texts;
  };
  Watch watches[] = {
      {preview, 0, {R"({"device_id":""})", R"({"device_id":"cam \"1\""})"}},
      {preview,
       6,
       {R"({"loading":false})", R"({"loading":true})", R"({"loading":false})"}},
      {button,
       2,
       {R"({"check_permission_for_auto_open_state":false})",
        R"({"check_permission_for_auto_open_state":true})",
        R"({"check_permission_for_auto_open_state":false})"}},
  };
  std::vector<std::unique_ptr<tv::test::Recorder>> recorders;
  for (const Watch& watch : watches) {
    recorders.push_back(std::make_unique<tv::test::Recorder>());
    KEVDAViewModelObserveState(watch.handle, watch.state,
                               &tv::test::Recorder::OnText,
                               recorders.back()->Descriptor());
  }
  Settle();
  OnMain([&] {
    Noted<NotedVideoPreview>(preview)->SetDevice("cam \"1\"");
    Noted<NotedVideoPreview>(preview)->SetLoading(true);
    Noted<NotedVideoPreview>(preview)->SetLoading(false);
    Noted<NotedVideo>(button)->InvertCheck();
    Noted<NotedVideo>(button)->InvertCheck();
  });
  Settle();
  for (size_t i = 0; i < recorders.size(); ++i) {
    SCOPED_TRACE(watches[i].state);
    std::vector<std::string> texts;
    for (const std::string& text : recorders[i]->Texts())
      texts.push_back(tv::test::CompactJson(text));
    EXPECT_EQ(texts, watches[i].texts);
    recorders_.push_back(std::move(recorders[i]));
  }
}

// Types 24, 25 and 26 have adapters and no view model: the page gets no
// handle, and the adapters, reached directly, read their records alike.
TEST_F(CallAdaptersTest, AdaptersWithoutViewModels) {
  for (int type : {24, 25, 26}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(KEVDAViewModelOf(type, 3), nullptr);
  }
  IViewModelWrapper* icon = CallSubtitleIconViewModelWrapperInstance();
  IViewModelWrapper* item = CallSubtitleItemViewModelWrapperInstance();
  IViewModelWrapper* list = CallSubtitleViewModelWrapperInstance();
  EXPECT_EQ(ViewModelWrappers().at(24), icon);
  EXPECT_EQ(ViewModelWrappers().at(25), item);
  EXPECT_EQ(ViewModelWrappers().at(26), list);

  struct Direct {
    IViewModelWrapper* adapter;
    int id;
    const char* text;
    const char* handed;  // null: refused
    std::string log;
  };
  const std::string none = kNoStruct;
  const std::string key = kKey;
  const std::string status = Refused("CallSubtitleIcon", "InitSubtitleStatus");
  const std::string context = Refused("CallSubtitleItem", "InitContext");
  const Direct rows[] = {
      {icon, 0, "{}", "0/0:ClickSubtitleButtonArgs", ""},
      {icon, 0, R"({"subtitle_enabled":1})", "0/0:ClickSubtitleButtonArgs", ""},
      {icon, 0, "[]", nullptr,
       Refused("CallSubtitleIcon", "ClickSubtitleButton")},
      {icon, 1, R"({"subtitle_enabled":true})",
       "0/1:InitSubtitleStatusArgs:true", ""},
      {icon, 1, R"({"subtitle_enabled":1})", nullptr,
       key + "subtitle_enabled|" + status},
      {icon, 1, R"({"subtitle_enabled":"true"})", nullptr,
       key + "subtitle_enabled|" + status},
      {icon, 1, R"({"subtitle_enabled":null})", nullptr,
       key + "subtitle_enabled|" + status},
      {icon, 1, "{}", nullptr, key + "subtitle_enabled|" + status},
      // After a refusal and a true, false arrives as false.
      {icon, 1, R"({"subtitle_enabled":false,"x":1})",
       "0/1:InitSubtitleStatusArgs:false", ""},
      {icon, 1, "null", nullptr, status},
      {icon, 2, "{}", nullptr, none + "2"},
      {icon, -1, "{}", nullptr, none + "4294967295"},
      {item, 0, R"({"session_id":""})", "0/0:InitContextArgs:", ""},
      {item, 0, R"({"session_id":"s-9","video_on":true})",
       "0/0:InitContextArgs:s-9", ""},
      {item, 0, R"({"session_id":5})", nullptr, key + "session_id|" + context},
      {item, 0, R"({"session_id":null})", nullptr,
       key + "session_id|" + context},
      {item, 0, "{}", nullptr, key + "session_id|" + context},
      {item, 0, "[]", nullptr, context},
      {item, 0, "", nullptr, "json parser failed|" + context},
      {item, 1, "{}", nullptr, none + "1"},
      // The list takes no action at all: not even its text is parsed.
      {list, 0, "{}", nullptr, none + "0"},
      {list, 0, "{", nullptr, none + "0"},
      {list, 1, "[]", nullptr, none + "1"},
  };
  auto any = std::make_shared<AnyViewModel>();
  OnMain([&] {
    kevda::ViewModelInternalApi::Initialize(*any, 0, nullptr);
    kevda::ViewModelInternalApi::PerformCreate(*any, nullptr);
  });
  for (const Direct& row : rows) {
    SCOPED_TRACE(std::to_string(row.id) + " " + row.text);
    std::vector<std::string> needles = tv::test::SplitAtBars(row.log);
    std::vector<size_t> before;
    for (const std::string& needle : needles)
      before.push_back(Logged(needle));
    const size_t parsed = Logged("json parser");
    bool result = false;
    OnMain([&] {
      result = row.adapter->HandleVmAction(any.get(), row.id, row.text);
    });
    EXPECT_EQ(result, row.handed != nullptr);
    for (size_t i = 0; i < needles.size(); ++i)
      EXPECT_EQ(Logged(needles[i]), before[i] + 1) << needles[i];
    // An id without a record is refused before the text is looked at.
    if (row.log.rfind(none, 0) == 0)
      EXPECT_EQ(Logged("json parser"), parsed);
    else
      EXPECT_EQ(Logged("json parser"), parsed + 1);
    std::vector<std::string> notes = Handed::Get().Take();
    if (row.handed)
      EXPECT_EQ(notes, std::vector<std::string>{row.handed});
    else
      EXPECT_TRUE(notes.empty());
  }
  // Over a view model without their states they observe nothing: the
  // page's context goes at once.
  for (IViewModelWrapper* adapter : {icon, item, list}) {
    tv::test::Recorder recorder;
    OnMain([&] {
      adapter->ObserveState(any.get(), 1, 0, &tv::test::Recorder::OnText,
                            recorder.Descriptor());
    });
    EXPECT_TRUE(recorder.Texts().empty());
    EXPECT_EQ(recorder.releases, 1);
  }
  OnMain([&] { kevda::ViewModelInternalApi::PerformDispose(*any); });
}

// The subtitle adapters, reached directly over stand-ins that hold their
// states, write each value under the state's name in the page's forms.
TEST_F(CallAdaptersTest, AdaptersWithoutViewModelsWriteTheirStates) {
  IViewModelWrapper* icon = CallSubtitleIconViewModelWrapperInstance();
  IViewModelWrapper* item = CallSubtitleItemViewModelWrapperInstance();
  IViewModelWrapper* list = CallSubtitleViewModelWrapperInstance();
  auto icon_vm = std::make_shared<IconStates>();
  auto item_vm = std::make_shared<ItemStates>();
  auto list_vm = std::make_shared<ListStates>();
  std::vector<std::shared_ptr<kevda::ViewModel>> vms = {icon_vm, item_vm,
                                                        list_vm};
  OnMain([&] {
    for (const auto& vm : vms) {
      kevda::ViewModelInternalApi::Initialize(*vm, 0, nullptr);
      kevda::ViewModelInternalApi::PerformCreate(*vm, nullptr);
    }
  });

  struct Watch {
    IViewModelWrapper* adapter;
    kevda::ViewModel* vm;
    int state;
    const char* first;  // null: nothing observed
    const char* later;  // after the values below were set
  };
  const Watch watches[] = {
      {icon, icon_vm.get(), 0, R"({"subtitle_enabled":false})",
       R"({"subtitle_enabled":true})"},
      {icon, icon_vm.get(), 1, nullptr, nullptr},
      {icon, icon_vm.get(), -1, nullptr, nullptr},
      {item, item_vm.get(), 0,
       R"({"session_info":{"id":"","text":"","type":0,"is_stream":false}})",
       R"({"session_info":{"id":"s-1","text":"hello \"you\"","type":-3,)"
       R"("is_stream":true}})"},
      {item, item_vm.get(), 1, R"({"video_on":false})", R"({"video_on":true})"},
      {item, item_vm.get(), 2, nullptr, nullptr},
      {list, list_vm.get(), 0,
       R"({"subtitle_id_list":{"subtitle_id_list":[]}})",
       R"({"subtitle_id_list":{"subtitle_id_list":["a","b"]}})"},
      {list, list_vm.get(), 1, R"({"video_on":false})", R"({"video_on":true})"},
      {list, list_vm.get(), 2, R"({"ui_style":0})", R"({"ui_style":2})"},
      {list, list_vm.get(), 3, nullptr, nullptr},
  };
  std::vector<std::unique_ptr<tv::test::Recorder>> recorders;
  for (const Watch& watch : watches) {
    SCOPED_TRACE(watch.state);
    auto recorder = std::make_unique<tv::test::Recorder>();
    OnMain([&] {
      watch.adapter->ObserveState(watch.vm, 7, watch.state,
                                  &tv::test::Recorder::OnText,
                                  recorder->Descriptor());
    });
    Settle();
    std::vector<std::string> texts = recorder->Texts();
    if (watch.first) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(tv::test::CompactJson(texts[0]), watch.first);
      EXPECT_EQ(recorder->releases, 0);
    } else {
      EXPECT_TRUE(texts.empty());
      EXPECT_EQ(recorder->releases, 1);
    }
    recorders.push_back(std::move(recorder));
  }

  OnMain([&] {
    icon_vm->enabled->SetValue(true);
    SessionInfo info;
    info.id = "s-1";
    info.text = "hello \"you\"";
    info.type = -3;
    info.is_stream = true;
    item_vm->session->SetValue(std::move(info));
    item_vm->video_on->SetValue(true);
    SubtitleIdList ids;
    ids.subtitle_id_list = {"a", "b"};
    list_vm->ids->SetValue(std::move(ids));
    list_vm->video_on->SetValue(true);
    list_vm->ui_style->SetValue(static_cast<SubtitleUIStyle>(2));
  });
  Settle();
  for (size_t i = 0; i < recorders.size(); ++i) {
    SCOPED_TRACE(watches[i].state);
    std::vector<std::string> texts = recorders[i]->Texts();
    if (!watches[i].later) {
      EXPECT_TRUE(texts.empty());
      continue;
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(tv::test::CompactJson(texts[1]), watches[i].later);
  }

  // Each observation holds the page's context until its view model ends.
  OnMain([&] {
    for (const auto& vm : vms)
      kevda::ViewModelInternalApi::PerformDispose(*vm);
    vms.clear();
    icon_vm.reset();
    item_vm.reset();
    list_vm.reset();
  });
  Settle();
  for (const auto& recorder : recorders)
    EXPECT_EQ(recorder->releases, 1);
}

}  // namespace
}  // namespace call_view_model_adapters_test
}  // namespace tv::Call
