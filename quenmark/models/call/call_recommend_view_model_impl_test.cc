// The call page's recommended prompts (view-model type 36), made and driven
// on kevda's main looper as the page does it, over recording call models:
// the typed "kCall" with its recommendation answers set by each case (the
// real model keeps the switch off) and the page-level calls recorded, and
// the legacy "kCall" with the call status and video each case scripts and
// the events it fires.
#include "quenmark/models/call/call_recommend_view_model_impl.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/variant/variant.h"
#include "quenmark/models/call/call_page_fixture_for_test.h"
#include "quenmark/models/call/recording_call_models_for_test.h"
#include "quenmark/models/call/subtitle_model_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_recommend_view_model_impl_test {
namespace {

using base::variant::Variant;
using test::RecordingCallBizModel;
using test::RecordingCallTypeModel;
using Impl = CallRecommendViewModelImpl;
using LegacyCall = biz_methods::Call;
using Properties = std::unordered_map<std::string, std::string>;

// The view model with its state getter in reach.
class RecommendProbe : public CallRecommendViewModelImpl {
 public:
  using kevda::ViewModel::GetTypedState;
};

CallRecommendInfo Entry(const std::string& id, const std::string& text) {
  CallRecommendInfo entry;
  entry.item_id = id;
  entry.text = text;
  return entry;
}

// What both models answer: by default every condition of a visible list.
struct World {
  bool enabled = true;
  int32_t status = 2;
  bool video_on = false;
  bool miravel_o = true;
  std::vector<CallRecommendInfo> list = {Entry("id-1", "Tell me a joke"),
                                         Entry("id-2", "What is new?")};
};

class CallRecommendTest : public test::CallPageTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    ASSERT_TRUE(bindings.BindBizModel(
        tv::test::StandInBizModel<RecordingCallBizModel>("kCall")));
    ASSERT_TRUE(
        bindings.BindTypeModel(RegisterTypeModel<RecordingCallTypeModel>()));
  }

  void TearDown() override {
    Release(vm_);
    OnMain([&] { subtitles_.reset(); });
    CallPageTest::TearDown();
  }

  // From now on "kSubtitle" finds a subtitle model.
  void WithSubtitles() {
    OnMain([&] {
      subtitles_ =
          std::make_unique<test::ScopedSubtitleModel>(&runtime_.runtime());
    });
  }
  void SubtitleUpdate(int64_t kind) {
    OnMain([kind] { test::SubtitleStandIn::Current()->Updated(kind); });
  }

  // Both models answer as `world` says; no event is fired.
  void Set(const World& world) {
    OnMain([&] {
      RecordingCallTypeModel& typed = *RecordingCallTypeModel::Get();
      typed.recommend_enabled = world.enabled;
      typed.miravel_o = world.miravel_o;
      typed.recommendations = world.list;
      RecordingCallBizModel& legacy = *RecordingCallBizModel::Current();
      Variant status(base::variant::kVariantTypeMap);
      status.Set("status", Variant(world.status));
      legacy.Script(LegacyCall::Sync::kCallStatus, true, status);
      ScriptVideo(legacy, world.video_on);
    });
  }
  void Make(const World& world) {
    Set(world);
    vm_ = Create<RecommendProbe>();
  }

  // The legacy model's events, as it fires them.
  void StatusEvent(int32_t status) {
    OnMain([&] { RecordingCallBizModel::Current()->ChangeStatus(status); });
  }
  void VideoEvent(bool on) {
    OnMain([&] {
      RecordingCallBizModel& legacy = *RecordingCallBizModel::Current();
      ScriptVideo(legacy, on);
      Variant payload(base::variant::kVariantTypeMap);
      payload.Set("state", Variant(on ? 2 : 0));
      legacy.Fire(LegacyCall::Event::kVideoStateChanged, &payload);
    });
  }
  // The video the legacy model answers from now on.
  static void ScriptVideo(RecordingCallBizModel& legacy, bool on) {
    Variant video(base::variant::kVariantTypeMap);
    video.Set("video_on", Variant(on));
    legacy.Script(LegacyCall::Sync::kGetVideoOn, true, video);
  }
  void ListEvent() {
    OnMain([] { RecordingCallTypeModel::Get()->AnnounceRecommendList(); });
  }

  bool Visible() { return Value<bool>(*vm_, Impl::kStateRecommendVisible); }
  std::vector<std::pair<std::string, std::string>> ListShown() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const RecommendInfo& entry :
         Value<RecommendList>(*vm_, Impl::kStateRecommendList).recommend_list)
      out.emplace_back(entry.item_id, entry.text);
    return out;
  }
  std::vector<bool> Visibilities() {
    return FromMain([] { return RecordingCallTypeModel::Get()->visibilities; });
  }
  std::vector<std::string> Clicked() {
    return FromMain(
        [] { return RecordingCallTypeModel::Get()->clicked_items; });
  }
  // The reports of `code` so far, their properties.
  std::vector<Properties> Reports(const std::string& code) {
    return FromMain([&] {
      std::vector<Properties> out;
      for (const auto& report : RecordingCallTypeModel::Get()->reports) {
        if (report.code == code)
          out.push_back(report.properties);
      }
      return out;
    });
  }
  size_t Exposures() { return Reports(Impl::kExposureEvent).size(); }
  // Log lines of the view model holding `text`.
  size_t Logged(const std::string& text) {
    return LogCount("[call recommend vm] " + text);
  }

  static std::vector<std::pair<std::string, std::string>> Pairs(
      const std::vector<CallRecommendInfo>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const CallRecommendInfo& entry : list)
      out.emplace_back(entry.item_id, entry.text);
    return out;
  }

  std::shared_ptr<RecommendProbe> vm_;
  std::unique_ptr<test::ScopedSubtitleModel> subtitles_;
};

// At creation: the first rule that fails hides the list and is logged; the
// list is taken over whenever the switch is on; the call model is told the
// visibility once; a visible list is reported as exposed with every text,
// each followed by ";".
TEST_F(CallRecommendTest, CreationShowsTheListOnlyWhenEveryRuleHolds) {
  struct Case {
    const char* what;
    World world;
    const char* cause;  // null: visible
  };
  World off;
  off.enabled = false;
  World connecting;
  connecting.status = 1;
  World video;
  video.video_on = true;
  World other_model;
  other_model.miravel_o = false;
  World empty;
  empty.list.clear();
  World all_wrong;
  all_wrong.enabled = false;
  all_wrong.status = 0;
  all_wrong.video_on = true;
  all_wrong.miravel_o = false;
  const Case cases[] = {
      {"everything holds", World(), nullptr},
      {"switch off", off, " off cause, switch disable"},
      {"not connected", connecting, " off cause, not connected"},
      {"video on", video, " off cause, video on"},
      {"not the Miravel-O model", other_model, " off cause, not miravel-o"},
      {"no entries", empty, " off cause, list empty"},
      {"the switch comes first", all_wrong, " off cause, switch disable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logged = c.cause ? Logged(c.cause) : 0;
    const size_t exposures = Exposures();
    const size_t told = Visibilities().size();
    Make(c.world);
    EXPECT_EQ(Visible(), c.cause == nullptr);
    EXPECT_EQ(ListShown(), c.world.enabled ? Pairs(c.world.list) : Pairs({}));
    const std::vector<bool> visibilities = Visibilities();
    ASSERT_EQ(visibilities.size(), told + 1);
    EXPECT_EQ(visibilities.back(), c.cause == nullptr);
    if (c.cause) {
      EXPECT_EQ(Logged(c.cause), logged + 1);
      EXPECT_EQ(Exposures(), exposures);
    } else {
      ASSERT_EQ(Exposures(), exposures + 1);
      EXPECT_EQ(Reports(Impl::kExposureEvent).back(),
                (Properties{{"MV58", "Tell me a joke;What is new?;"}}));
    }
    Release(vm_);
  }
  EXPECT_GE(Logged(" switch disable"), 2u);
}

// One exposure per showing: re-evaluations of a visible list report
// nothing; hiding and showing again reports again.
TEST_F(CallRecommendTest, AListIsExposedOncePerShowing) {
  Make(World());
  ASSERT_TRUE(Visible());
  EXPECT_EQ(Exposures(), 1u);
  StatusEvent(2);
  ListEvent();
  EXPECT_TRUE(Visible());
  EXPECT_EQ(Exposures(), 1u);
  EXPECT_EQ(Visibilities(), std::vector<bool>(3, true));

  StatusEvent(0);
  EXPECT_FALSE(Visible());
  StatusEvent(2);
  EXPECT_TRUE(Visible());
  EXPECT_EQ(Exposures(), 2u);
  EXPECT_EQ(Logged("status changed"), 3u);
  EXPECT_EQ(Logged("recommend list update"), 1u);
}

// A changed list is taken over on the model's event; an emptied one hides.
TEST_F(CallRecommendTest, TheListFollowsTheModel) {
  Make(World());
  World next;
  next.list = {Entry("id-9", "Sing")};
  Set(next);
  ListEvent();
  EXPECT_EQ(ListShown(), Pairs(next.list));
  EXPECT_TRUE(Visible());
  next.list.clear();
  Set(next);
  ListEvent();
  EXPECT_EQ(ListShown(), Pairs({}));
  EXPECT_FALSE(Visible());
  EXPECT_EQ(Logged(" off cause, list empty"), 1u);
}

// A click hides the list for good and reports the text the model holds for
// the item; an item the model no longer holds is not reported.
TEST_F(CallRecommendTest, AClickHidesTheListForGood) {
  struct Case {
    const char* what;
    const char* item;
    std::vector<Properties> reported;
  };
  const Case cases[] = {
      {"a listed item", "id-2", {{{"MV58", "What is new?"}}}},
      {"an item no longer listed", "id-gone", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(World());
    ASSERT_TRUE(Visible());
    const size_t selected = Logged(" off cause, selected");
    const size_t clicks = Reports(Impl::kClickEvent).size();
    Impl::ClickItemArgs args;
    args.item_id = c.item;
    Act(*vm_, Impl::kActionClickItem, std::move(args));
    EXPECT_FALSE(Visible());
    EXPECT_EQ(Clicked().back(), c.item);
    EXPECT_EQ(Visibilities().back(), false);
    EXPECT_EQ(Logged(" off cause, selected"), selected + 1);
    const std::vector<Properties> reports = Reports(Impl::kClickEvent);
    EXPECT_EQ(std::vector<Properties>(reports.begin() + clicks, reports.end()),
              c.reported);

    // Whatever comes later, the list stays hidden.
    ListEvent();
    StatusEvent(2);
    VideoEvent(false);
    EXPECT_FALSE(Visible());
    EXPECT_EQ(Logged(" off cause, selected"), selected + 4);
    Release(vm_);
  }
  EXPECT_EQ(LogCount("cms_id: id-2, text: What is new?"), 1u);
}

// A subtitle update that carries a question the user asked (kind 1) hides
// the list for good, said once; other updates change nothing.
TEST_F(CallRecommendTest, AQuestionAskedHidesTheListForGood) {
  WithSubtitles();
  Make(World());
  ASSERT_TRUE(Visible());
  const size_t told = Visibilities().size();
  SubtitleUpdate(0);
  SubtitleUpdate(2);
  EXPECT_TRUE(Visible());
  EXPECT_EQ(Visibilities().size(), told);
  EXPECT_EQ(Logged("question recived"), 0u);

  SubtitleUpdate(Impl::kSubtitleKindQuestion);
  EXPECT_FALSE(Visible());
  EXPECT_EQ(Visibilities().back(), false);
  EXPECT_EQ(Logged("question recived"), 1u);
  EXPECT_EQ(Logged(" off cause, question recived"), 1u);

  // A second question is not news; whatever comes later, the list stays
  // hidden, and the question comes before a click among the causes.
  SubtitleUpdate(Impl::kSubtitleKindQuestion);
  EXPECT_EQ(Logged("question recived"), 1u);
  Impl::ClickItemArgs args;
  args.item_id = "id-1";
  Act(*vm_, Impl::kActionClickItem, std::move(args));
  ListEvent();
  StatusEvent(2);
  EXPECT_FALSE(Visible());
  EXPECT_EQ(Logged(" off cause, question recived"), 4u);
  EXPECT_EQ(Logged(" off cause, selected"), 0u);
}

// The video event re-evaluates only when the video can change what shows:
// on over a visible list hides it, off under a hidden one may show it.
TEST_F(CallRecommendTest, VideoReEvaluatesOnlyWhenItMatters) {
  Make(World());
  ASSERT_TRUE(Visible());
  const size_t told = Visibilities().size();
  VideoEvent(false);  // off under a visible list
  EXPECT_EQ(Visibilities().size(), told);
  VideoEvent(true);  // on over a visible list
  EXPECT_FALSE(Visible());
  EXPECT_EQ(Visibilities().size(), told + 1);
  VideoEvent(true);  // on over a hidden list
  EXPECT_EQ(Visibilities().size(), told + 1);
  VideoEvent(false);  // off under a hidden list
  EXPECT_TRUE(Visible());
  EXPECT_EQ(Visibilities().size(), told + 2);
  EXPECT_EQ(Exposures(), 2u);
  EXPECT_EQ(Logged("video changed"), 4u);
}

// A swipe is reported without properties and changes nothing.
TEST_F(CallRecommendTest, ASwipeIsReported) {
  Make(World());
  Act(*vm_, Impl::kActionSwipeList, Impl::SwipeListArgs());
  EXPECT_EQ(Reports(Impl::kSwipeEvent), std::vector<Properties>{Properties()});
  EXPECT_TRUE(Visible());
}

// Disposed, the view model no longer hears either model.
TEST_F(CallRecommendTest, ADisposedViewModelHearsNothing) {
  Make(World());
  const size_t told = Visibilities().size();
  OnMain([&] { kevda::ViewModelInternalApi::PerformDispose(*vm_); });
  StatusEvent(0);
  VideoEvent(true);
  ListEvent();
  EXPECT_EQ(Visibilities().size(), told);
  EXPECT_TRUE(Visible());
}

}  // namespace
}  // namespace call_recommend_view_model_impl_test
}  // namespace tv::Call
