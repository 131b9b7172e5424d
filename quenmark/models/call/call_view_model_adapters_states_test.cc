// The call page's JSON adapters writing their states as the page reads
// them, and the wrapper-only types (24 to 26), which have no view model:
// the page gets no handle for them, and their adapters are driven directly.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/call/call_view_model_adapters_fixture_for_test.h"

namespace tv::Call {
namespace call_view_model_adapters_test {
namespace {

// Values other than the initial ones, in the forms the page takes apart.
TEST_F(CallAdaptersTest, StateValuesAsThePageReadsThem) {
  // Each number picks the type whose noting view model the fixture bound; the class named in Noted
  // below must match it, as 19 does NotedMain.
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
  // All values are set before anything observes, so the first text of each observation already
  // carries them.
  OnMain([&] {
    CallBaseInfo info;
    info.session_id = "s-1";
    info.voice_call_id = "v-1";
    Noted<NotedMain>(main)->SetCallBaseInfo(std::move(info));
    // The quotes and the line break have to come back escaped within the JSON string.
    Noted<NotedMain>(main)->SetToastContent("say \"hi\"\n");
    // A negative style checks that an enum is written as a signed number.
    Noted<NotedBgm>(bgm)->SetStyle(-1);
    ExtensionList list;
    // An empty entry is pushed and then filled in through back(). The second entry leaves visible
    // alone and is read as false, so default members are written too.
    list.extension_info.push_back({});
    list.extension_info.back().extension_id = "kExtensionMic";
    list.extension_info.back().visible = true;
    list.extension_info.push_back({});
    list.extension_info.back().extension_id = "kExtensionHangUp";
    Noted<NotedToolBar>(tool_bar)->SetExtensions(std::move(list));
    // The sign has to survive inside the "_value" text.
    Noted<NotedFloatBall>(ball)->SetPulse(-37);
    // A message that is JSON itself stays one string.
    Noted<NotedDebug>(debug)->SetSend(R"({"cmd":"startCall"})");
    Noted<NotedTimeout>(timeout)->SetAlert(1);
    RecommendList items;
    // Not in sorted order, so a writer that sorted the items would show.
    for (const char* id : {"b", "a", "c"}) {
      items.recommend_list.push_back({});
      items.recommend_list.back().item_id = id;
      // Only "a" gets an empty text, which must appear as "" and not be dropped.
      items.recommend_list.back().text = id[0] == 'a' ? "" : "t";
    }
    Noted<NotedRecommend>(recommend)->SetList(std::move(items));

    ToneList rows;
    rows.tone_list.push_back({});
    // The reference holds until the list is moved away below; another push_back in between could
    // leave it dangling.
    ToneInfo& row = rows.tone_list.back();
    row.tone_id = "t1";
    row.tone_name = "Warm";
    row.sample_url = "https://s/t1.mp3";
    row.source = -1;
    row.is_checked = true;
    row.show_animation = true;
    // Set to false on purpose: the voice row further down leaves the member of that name alone and
    // is read as true.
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
    // A double, written with six decimals as "1.500000".
    current.speed = 1.5;
    current.call_tag = "ct";
    current.update_on_select = true;
    Noted<NotedToneSelector>(tone_selector)->SetCurrent(std::move(current));

    UiData ui;
    ui.tone_name = "Warm";
    ui.tone_id = "t1";
    // theme_type and on_call_ui_type stay unset. Both are read as 0, the first as a bare number
    // and the second as an int32 pair.
    ui.source = 2;
    Noted<NotedToneName>(tone_name)->SetName(std::move(ui));
    OnCallTonesData data;
    data.guide_words.index_page_words = "i";
    data.guide_words.on_call_words = "o";
    // The rules and the ids are lists inside a nested record, so this value checks two levels of
    // nesting and both objects and strings as list items.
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
    // A float beside the double above: the page is told "float" as its type. 1.25 is exact in
    // binary, so the six decimals show no rounding.
    item.speed = 1.25f;
    item.sample = "s";
    Noted<NotedToneName>(tone_name)->SetTones(std::move(data));
    Noted<NotedToneName>(tone_name)->SetStyle(2);

    // The types of the tones area are separate from the call's of the same name; their rows carry
    // no update_on_select in the JSON.
    Tones::ToneList voice_rows;
    voice_rows.tone_list.push_back({});
    voice_rows.tone_list.back().tone_id = "v1";
    voice_rows.tone_list.back().source = 4;
    voice_rows.tone_list.back().is_checked = true;
    Noted<NotedVoiceSelector>(voices)->SetRows(std::move(voice_rows));
    // Members left alone here are still expected in full, with empty texts, zeros and false.
    Tones::CurrentTone voice;
    voice.tone_id = "v1";
    voice.source = -1;
    voice.speed = 1.5;
    Noted<NotedVoiceSelector>(voices)->SetCurrent(std::move(voice));
  });
  // The second argument is the state's id. The outer key is the state's name, and the record's
  // members follow inside it.
  EXPECT_EQ(FirstJson(main, 5),
            R"({"call_base_info":{"session_id":"s-1","voice_call_id":"v-1"}})");
  EXPECT_EQ(FirstJson(main, 7), R"({"toast_content":"say \"hi\"\n"})");
  EXPECT_EQ(FirstJson(bgm, 0), R"({"style":-1})");
  // The name appears twice: once for the state and once for the record's list member.
  EXPECT_EQ(FirstJson(tool_bar, 0),
            R"({"extension_info":{"extension_info":[)"
            R"({"extension_id":"kExtensionMic","visible":true},)"
            R"({"extension_id":"kExtensionHangUp","visible":false}]}})");
  // An int32 goes out as a pair, its value as text beside the name of its type.
  EXPECT_EQ(FirstJson(ball, 2),
            R"({"pulse_param":{"_value":"-37","_type":"int32"}})");
  // The message's own quotes are escaped, so the page reads a string and not a nested object.
  EXPECT_EQ(FirstJson(debug, 0), R"({"send":"{\"cmd\":\"startCall\"}"})");
  // Unlike the pulse, this type is a bare number.
  EXPECT_EQ(FirstJson(timeout, 0), R"({"show_timeout_alert_info":{"type":1}})");
  EXPECT_EQ(FirstJson(recommend, 0),
            R"({"recommend_list":{"recommend_list":[)"
            R"({"item_id":"b","text":"t"},{"item_id":"a","text":""},)"
            R"({"item_id":"c","text":"t"}]}})");

  // The flags stay bare booleans while the source in the same row is a pair.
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
  // The keys are compared in order as well, since the whole text is matched.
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
  // The speed is a double here too, although the type is the tones area's own.
  EXPECT_EQ(FirstJson(voices, 1),
            R"({"current_tone":{"tone_id":"v1","tone_name":"","sample":"",)"
            R"("source":{"_value":"-1","_type":"int32"},)"
            R"("order":{"_value":"0","_type":"int32"},"tag":"",)"
            R"("on_call_ui_type":{"_value":"0","_type":"int32"},)"
            R"("speed":{"_value":"1.500000","_type":"double"},)"
            R"("call_tag":"","update_on_select":false}})");

  // Every later value reaches the observer too, once per change.
  auto recorder = std::make_unique<tv::test::Recorder>();
  // A new observer of a state that already holds type 1, so its first text is that value.
  KEVDAViewModelObserveState(timeout, 0, &tv::test::Recorder::OnText,
                             recorder->Descriptor());
  Settle();
  OnMain([&] {
    // Starting from 1, setting 0 and then 1 makes two changes; with the first text that is three.
    Noted<NotedTimeout>(timeout)->SetAlert(0);
    Noted<NotedTimeout>(timeout)->SetAlert(1);
  });
  std::vector<std::string> texts = recorder->Texts();
  // Stops the test on a wrong count, since the lines below index into the texts.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(tv::test::CompactJson(texts[1]),
            R"({"show_timeout_alert_info":{"type":0}})");
  EXPECT_EQ(tv::test::CompactJson(texts[2]),
            R"({"show_timeout_alert_info":{"type":1}})");
  // The observation lasts until the fixture releases the handle, so the recorder has to live on in
  // the fixture.
  recorders_.push_back(std::move(recorder));
}

// The camera preview's identifier and switch, and the camera button's
// permission check, as the page follows them: every later value arrives,
// each as its one-key object.
TEST_F(CallAdaptersTest, VideoStatesFollowTheirViewModels) {
  void* preview = Open(27);
  void* button = Open(28);
  // What one observer should get from start to end: the value at the time of observing, then each
  // change in order.
  struct Watch {
    void* handle;
    int state;
    std::vector<std::string> texts;
  };
  // The first text of each entry is the initial value, seen before the setters run. The two
  // loading changes and the two inversions both end where they began, so a missed middle value
  // would show.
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
    // The observers are all in place before any value changes.
    KEVDAViewModelObserveState(watch.handle, watch.state,
                               &tv::test::Recorder::OnText,
                               recorders.back()->Descriptor());
  }
  // Lets the initial values arrive before the changes below are made.
  Settle();
  // All changes are made in one task, and each must still arrive by itself: loading going true and
  // false within the task must not collapse into its last value.
  OnMain([&] {
    Noted<NotedVideoPreview>(preview)->SetDevice("cam \"1\"");
    Noted<NotedVideoPreview>(preview)->SetLoading(true);
    Noted<NotedVideoPreview>(preview)->SetLoading(false);
    Noted<NotedVideo>(button)->InvertCheck();
    Noted<NotedVideo>(button)->InvertCheck();
  });
  Settle();
  for (size_t i = 0; i < recorders.size(); ++i) {
    // Names the state id in a failure, as the same check runs for every watch.
    SCOPED_TRACE(watches[i].state);
    std::vector<std::string> texts;
    for (const std::string& text : recorders[i]->Texts())
      texts.push_back(tv::test::CompactJson(text));
    EXPECT_EQ(texts, watches[i].texts);
    // Moves the pointer and not the recorder, so the descriptor still held by the observation
    // stays good.
    recorders_.push_back(std::move(recorders[i]));
  }
}

// Types 24, 25 and 26 have adapters and no view model: the page gets no
// handle, and the adapters, reached directly, read their records alike.
TEST_F(CallAdaptersTest, AdaptersWithoutViewModels) {
  // No view model is bound for these types, so opening one gives null.
  for (int type : {24, 25, 26}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(KEVDAViewModelOf(type, 3), nullptr);
  }
  IViewModelWrapper* icon = CallSubtitleIconViewModelWrapperInstance();
  IViewModelWrapper* item = CallSubtitleItemViewModelWrapperInstance();
  IViewModelWrapper* list = CallSubtitleViewModelWrapperInstance();
  // The table must hold the very instance the function returns; at() throws if the type has no
  // entry, which fails the test.
  EXPECT_EQ(ViewModelWrappers().at(24), icon);
  EXPECT_EQ(ViewModelWrappers().at(25), item);
  EXPECT_EQ(ViewModelWrappers().at(26), list);

  // One action sent straight to an adapter, with what should reach the view model and the log.
  struct Direct {
    IViewModelWrapper* adapter;
    int id;
    const char* text;
    const char* handed;  // null: refused
    // Lines split at '|', each expected once more than before the row.
    std::string log;
  };
  // Completed in the rows with the action id; the same prefix later tells which rows must not have
  // parsed their text.
  const std::string none = kNoStruct;
  const std::string key = kKey;
  // The line that closes a refusal of this record. A bad member is logged by its key as well,
  // while a text that is no object gives this line without a key.
  const std::string status = Refused("CallSubtitleIcon", "InitSubtitleStatus");
  const std::string context = Refused("CallSubtitleItem", "InitContext");
  // The rows run in order over one view model. A record without fields takes any object and
  // ignores extra members, but "[]" is refused. A flag must be a JSON boolean: 1, "true", null and
  // a missing key are all refused. An empty session_id is accepted, while a number, null or a
  // missing key is not. Action -1 is logged as 4294967295, its 32-bit unsigned form.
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
  // One view model serves all three adapters, since it takes any record and notes what kind it is.
  auto any = std::make_shared<AnyViewModel>();
  OnMain([&] {
    // With no handle to open, the test takes the view model through its steps by hand on the main
    // looper: Initialize, PerformCreate and, at the end, PerformDispose.
    kevda::ViewModelInternalApi::Initialize(*any, 0, nullptr);
    kevda::ViewModelInternalApi::PerformCreate(*any, nullptr);
  });
  for (const Direct& row : rows) {
    SCOPED_TRACE(std::to_string(row.id) + " " + row.text);
    std::vector<std::string> needles = tv::test::SplitAtBars(row.log);
    // Several rows write the same line, so the counts before the row are kept and only the growth
    // is checked.
    std::vector<size_t> before;
    for (const std::string& needle : needles)
      before.push_back(Logged(needle));
    // A parse is expected to add one line with this text whether it succeeds or not. For the empty
    // text, "json parser failed" is itself that line.
    const size_t parsed = Logged("json parser");
    bool result = false;
    // The wait inside OnMain makes it sound to write `result` by reference and read it right
    // after.
    OnMain([&] {
      result = row.adapter->HandleVmAction(any.get(), row.id, row.text);
    });
    // True exactly where a record reached the view model.
    EXPECT_EQ(result, row.handed != nullptr);
    for (size_t i = 0; i < needles.size(); ++i)
      EXPECT_EQ(Logged(needles[i]), before[i] + 1) << needles[i];
    // An id without a record is refused before the text is looked at.
    if (row.log.rfind(none, 0) == 0)
      EXPECT_EQ(Logged("json parser"), parsed);
    else
      EXPECT_EQ(Logged("json parser"), parsed + 1);
    // Taking the notes also clears them, so the next row starts with none.
    std::vector<std::string> notes = Handed::Get().Take();
    if (row.handed)
      EXPECT_EQ(notes, std::vector<std::string>{row.handed});
    else
      EXPECT_TRUE(notes.empty());
  }
  // Over a view model without their states they observe nothing: the
  // page's context goes at once.
  for (IViewModelWrapper* adapter : {icon, item, list}) {
    // On the stack this time: the context is expected back before the recorder goes out of scope.
    tv::test::Recorder recorder;
    OnMain([&] {
      adapter->ObserveState(any.get(), 1, 0, &tv::test::Recorder::OnText,
                            recorder.Descriptor());
    });
    EXPECT_TRUE(recorder.Texts().empty());
    // Counts how often the page's context was let go; one means neither kept nor released twice.
    EXPECT_EQ(recorder.releases, 1);
  }
  // Ends the view model on the main looper, where it was created.
  OnMain([&] { kevda::ViewModelInternalApi::PerformDispose(*any); });
}

// The subtitle adapters, reached directly over stand-ins that hold their
// states, write each value under the state's name in the page's forms.
TEST_F(CallAdaptersTest, AdaptersWithoutViewModelsWriteTheirStates) {
  IViewModelWrapper* icon = CallSubtitleIconViewModelWrapperInstance();
  IViewModelWrapper* item = CallSubtitleItemViewModelWrapperInstance();
  IViewModelWrapper* list = CallSubtitleViewModelWrapperInstance();
  // The typed pointers reach the states' fields; `vms` holds the same objects by their base class
  // for the common steps. Both sets own them, so both must let go at the end.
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

  // One observation through an adapter, with the JSON before and after the single change made
  // below.
  struct Watch {
    IViewModelWrapper* adapter;
    // Borrowed from the shared pointers above, and not used after these are dropped.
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
    // The observation is begun on the main looper, and a failure shows the state id from the
    // trace.
    OnMain([&] {
      watch.adapter->ObserveState(watch.vm, 7, watch.state,
                                  &tv::test::Recorder::OnText,
                                  recorder->Descriptor());
    });
    Settle();
    std::vector<std::string> texts = recorder->Texts();
    // A known state delivers its current value once and keeps the context, so no release is
    // counted yet. An unknown one delivers nothing and gives the context back at once.
    if (watch.first) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(tv::test::CompactJson(texts[0]), watch.first);
      EXPECT_EQ(recorder->releases, 0);
    } else {
      EXPECT_TRUE(texts.empty());
      EXPECT_EQ(recorder->releases, 1);
    }
    // Kept in the order of `watches`, because the later loop pairs the two by index.
    recorders.push_back(std::move(recorder));
  }

  OnMain([&] {
    // Each named state is set once to a value other than its first, so an observer ends with two
    // texts.
    icon_vm->enabled->SetValue(true);
    SessionInfo info;
    info.id = "s-1";
    info.text = "hello \"you\"";
    // Negative, to check that this number keeps its sign as a bare JSON number.
    info.type = -3;
    info.is_stream = true;
    item_vm->session->SetValue(std::move(info));
    item_vm->video_on->SetValue(true);
    SubtitleIdList ids;
    ids.subtitle_id_list = {"a", "b"};
    list_vm->ids->SetValue(std::move(ids));
    list_vm->video_on->SetValue(true);
    // The cast gives a style by number, read back as 2.
    list_vm->ui_style->SetValue(static_cast<SubtitleUIStyle>(2));
  });
  Settle();
  for (size_t i = 0; i < recorders.size(); ++i) {
    SCOPED_TRACE(watches[i].state);
    std::vector<std::string> texts = recorders[i]->Texts();
    // The ids that were not observed must still have no text after the other states changed.
    if (!watches[i].later) {
      EXPECT_TRUE(texts.empty());
      continue;
    }
    // Guards the index below: one text from observing and one from the change.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(tv::test::CompactJson(texts[1]), watches[i].later);
  }

  // Each observation holds the page's context until its view model ends.
  OnMain([&] {
    // Disposed first, while the owners still hold them.
    for (const auto& vm : vms)
      kevda::ViewModelInternalApi::PerformDispose(*vm);
    // Dropping every owner inside this task lets the view models be destroyed on the main looper
    // and not on the test's thread.
    vms.clear();
    icon_vm.reset();
    item_vm.reset();
    list_vm.reset();
  });
  // Lets releases posted by the disposal run before they are counted.
  Settle();
  // One for all recorders: the live observations let go now, and those released at the start must
  // not be released again.
  for (const auto& recorder : recorders)
    EXPECT_EQ(recorder->releases, 1);
}

}  // namespace
}  // namespace call_view_model_adapters_test
}  // namespace tv::Call
