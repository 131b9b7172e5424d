#include "kevda/av/exception_manager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/network_event_handler.h"

namespace kevda::av {
namespace {

using base::threading::test::RunOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

class ExceptionManagerTest : public AvEventsTest {
 protected:
  void SetUp() override {
    AvEventsTest::SetUp();
    // Made once per process, on the main looper, as the media service does.
    // Another case may have ended the scope singletons since, the
    // dispatcher with them: the manager is then added to the new one.
    ASSERT_TRUE(RunOnMainLooper([] {
      ExceptionEventDispatcher::GetInstance()->AddListener(
          ExceptionManager::GetInstance().get());
    }));
  }
};

// The library's records as they arrive through the exception events: which
// are passed on, with which parameters.
TEST_F(ExceptionManagerTest, ListedRecordsArePassedOnWithTheirFields) {
  const struct {
    const char* what;
    vomrex_variant_t* event;
    bool reported;
    utils::ReportParams params;
  } cases[] = {
      {"malformed fields are skipped",
       D({{"type", S("report.immediately")},
          {"event-code", S("e#ai_audio_player_info")},
          {"report-fields", A({S("a=1"), S("b=x=y"), S("c"), S("=v"), S("k="),
                               S(""), I32(3)})}}),
       true,
       {{"a", "1"}, {"b", "x=y"}}},
      {"a code not in the list",
       D({{"type", S("report.immediately")},
          {"event-code", S("e#ai_audio_player_info_x")},
          {"report-fields", A({S("a=1")})}}),
       false,
       {}},
      {"no fields at all",
       D({{"type", S("report.leave-channel")},
          {"event-code", S("video_encoder_base_info_stats")}}),
       true,
       {}},
      {"a key met again",
       D({{"type", S("report.immediately")},
          {"event-code", S("e#vomrex_sys_device")},
          {"report-fields", A({S("a=1"), S("a=2")})}}),
       true,
       {{"a", "2"}}},
      {"another exception type",
       D({{"type", S("network.state")},
          {"event-code", S("e#vomrex_sys_device")},
          {"report-fields", A({S("a=1")})}}),
       false,
       {}},
      {"a code that is not a string",
       D({{"type", S("report.immediately")},
          {"event-code", I32(1)},
          {"report-fields", A({S("a=1")})}}),
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(ReportMutex());
      ReportJournal().clear();
    }
    vomrex::vomrex_data held(c.event);
    const std::string code =
        vomrex::vomrex_data(
            vomrex_variant_dict_get(held.handle(), "event-code"))
            .ToString();
    Raise("event.exception", vomrex_variant_ref(held.handle()));
    Deliver();
    std::vector<ReportedEvent> reports = Reports();
    if (!c.reported) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, 2);
    EXPECT_EQ(reports[0].code, code);
    EXPECT_EQ(reports[0].params, c.params);
  }
  // The skipped fields of the first case, one line each.
  EXPECT_EQ(log_.Count("item c lack of '='"), 1u);
  EXPECT_EQ(log_.Count("=v key is empty"), 1u);
  EXPECT_EQ(log_.Count("k= val is empty"), 1u);
  EXPECT_EQ(log_.Count("item 5 is not string or empty"), 1u);
  EXPECT_EQ(log_.Count("item 6 is not string or empty"), 1u);
  EXPECT_EQ(log_.Count("report-fields is not array"), 1u);
  EXPECT_EQ(log_.Count("vomrex report event_name: [e#vomrex_sys_device]"), 1u);
}

TEST_F(ExceptionManagerTest, ConversionFailsOnlyWithoutAFieldArray) {
  const struct {
    vomrex_variant_t* event;
    bool converted;
    size_t entries;
  } cases[] = {
      {D({{"report-fields", A({S("a=1"), S("nope")})}}), true, 1},
      {D({{"report-fields", A({})}}), true, 0},
      {D({{"report-fields", S("a=1")}}), false, 0},
      {D({}), false, 0},
      {S("not a dictionary"), false, 0},
  };
  for (const auto& c : cases) {
    vomrex::vomrex_data event(c.event);
    ReportRecord record;
    EXPECT_EQ(ConvertVomrexDataToReportRecord(event, record), c.converted)
        << Dump(event.handle());
    EXPECT_EQ(record.size(), c.entries) << Dump(event.handle());
  }
}

// Every network listener first holds the new fatal error, then hears of
// it; one that only reads it later finds it too.
TEST_F(ExceptionManagerTest, AFatalNetworkErrorReachesEveryNetworkListener) {
  struct Listener : INetworkEventListener {
    void OnNetworkFatalError(uint32_t err) override {
      heard.push_back(err);
      latest_when_heard.push_back(GetLatestFatalError());
    }
    std::vector<uint32_t> heard;
    std::vector<uint32_t> latest_when_heard;
  };
  struct ReadsOnly : INetworkEventListener {};
  Listener first;
  ReadsOnly reader;
  Listener last;
  ASSERT_TRUE(RunOnMainLooper([&] {
    for (INetworkEventListener* l :
         std::vector<INetworkEventListener*>{&first, &reader, &last})
      NetworkEventHandler::GetInstance()->AddListener(l);
  }));
  Raise("event.exception",
        D({{"type", S("network.fatal-error")}, {"err", U32(7)}}));
  Deliver();
  ASSERT_TRUE(RunOnMainLooper([&] {
    for (INetworkEventListener* l :
         std::vector<INetworkEventListener*>{&first, &reader, &last})
      NetworkEventHandler::GetInstance()->RemoveListener(l);
  }));
  for (const Listener* l : {&first, &last}) {
    EXPECT_EQ(l->heard, std::vector<uint32_t>{7});
    EXPECT_EQ(l->latest_when_heard, std::vector<uint32_t>{7});
  }
  EXPECT_EQ(reader.GetLatestFatalError(), 7u);
  EXPECT_EQ(log_.Count("[vx exception event handler] network fatal error, "
                       "err = 7, this = "),
            1u);
}

}  // namespace
}  // namespace kevda::av
