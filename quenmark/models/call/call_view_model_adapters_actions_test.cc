// The call page's JSON adapters (types 19 to 34 and 36), and of the voice
// selector outside the call (39), read as a page hands them actions: each
// row says what reached the view model, and a refused record leaves
// nothing behind.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/call/call_view_model_adapters_fixture_for_test.h"

namespace tv::Call {
namespace call_view_model_adapters_test {
namespace {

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
      // An enumeration's text is unsigned: a minus sign negates within 32 bits.
      Act(23, 0, R"({"type":"-1"})", "23/0:4294967295"),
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
      Act(28, 1, R"({"scene":"-1"})", "28/1:4294967295"),
      Act(28, 1, R"({"scene":" 1 "})", "28/1:1"),
      Act(28, 1, R"({"scene":"1 2"})", "", key + "scene"),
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
  // After every action that reached an adapter, refused or not.
  EXPECT_EQ(Logged("find TypedActionArgs sucess"), handed + refused);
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

}  // namespace
}  // namespace call_view_model_adapters_test
}  // namespace tv::Call
