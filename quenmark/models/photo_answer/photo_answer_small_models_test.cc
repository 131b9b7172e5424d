// kParentalVerify and kPhotoAnswerReport on the module runtime, with a
// recording kAnalytics bound in the test runtime only.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/photo_answer/photo_answer_fixture_for_test.h"

namespace tv::PhotoAnswer {
namespace {

using test::AnalyticsRecord;
using test::OnMain;

class PhotoAnswerSmallModelsTest : public test::PhotoAnswerRuntimeTest {};

// Only a change of the mask is stored and reported.
TEST_F(PhotoAnswerSmallModelsTest, TheMaskReportsChangesOnly) {
  // `sets` are the values handed to the model in order, `events` what a subscriber gets for them,
  // `last` what the getter returns afterwards.
  struct Case {
    const char* name;
    std::vector<bool> sets;
    std::vector<std::string> events;
    bool last;
  };
  // Each model starts at false. In {true, true} the first call moves it to true and fires "1"; the
  // second finds true already stored and fires nothing, so one event is left.
  const Case cases[] = {
      {"false on a new model changes nothing", {false}, {}, false},
      {"true twice is one change", {true, true}, {"1"}, true},
      {"true then false are two", {true, false}, {"1", "0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime per case: the model keeps its state while it lives.
    runtime_.UnInit();
    runtime_.Init("");
    std::vector<std::string> events;
    OnMain([&] {
      scope_.emplace();
      std::optional<ParentalVerifyBizModelProxy> mask =
          ParentalVerifyBizModelProxy::Create();
      // A failed ASSERT returns from the lambda only; the comparison after OnMain still runs.
      ASSERT_TRUE(mask.has_value());
      // Pins the start value that the expected events are counted from: were it true, a first
      // false would be a change.
      EXPECT_FALSE(mask->GetAnswerMaskState({})->show_answer_mask);
      mask->SubscribeAnswerMaskStateChangedEvent(
          *scope_,
          [&](const ParentalVerifyBizModelStub::AnswerMaskStateChangedEvent&
                  e) { events.push_back(e.show_answer_mask ? "1" : "0"); });
      for (bool value : c.sets) {
        ParentalVerifyBizModelStub::SetAnswerMaskStateArgs args;
        args.show_answer_mask = value;
        mask->SetAnswerMaskState(args);
      }
      EXPECT_EQ(mask->GetAnswerMaskState({})->show_answer_mask, c.last);
      // The callback writes to events by reference, so the subscription's scope ends here, before
      // events goes away with this pass of the loop.
      scope_.reset();
    });
    EXPECT_EQ(events, c.events);
  }
}

// Every event carries the page's context; the context's keys win over the
// caller's, and a new context replaces the old one whole.
TEST_F(PhotoAnswerSmallModelsTest, ReportsCarryThePageContext) {
  OnMain([&] {
    std::optional<PhotoAnswerReportBizModelProxy> report =
        PhotoAnswerReportBizModelProxy::Create();
    ASSERT_TRUE(report.has_value());
    // Sent twice unchanged, so the two records differ only by the context set between them.
    PhotoAnswerReportBizModelStub::ReportEventArgs event;
    event.splicing_code = "click#PhotoPage##";
    event.conversation_id = "pa1";
    event.trace_id = "t1";
    // MV85 is also a key of the context, so this value must not arrive; k has no rival and must.
    event.properties = {{"MV85", "caller"}, {"k", "v"}};
    // Reported before a context is set: the record gets the defaults, agent_id "" and MV85 "0".
    report->ReportEvent(event);

    PhotoAnswerReportBizModelStub::SetReportDataArgs context;
    context.agent_id = "agent-7";
    context.chat_model_id = "model-1";
    context.source = 3;
    context.page_id = "page";
    context.refer_page_id = "refer";
    context.trid = "tr";
    report->SetReportData(context);
    report->ReportEvent(event);
    ReportData stored = report->GetReportData({})->report_data;
    EXPECT_EQ(stored.agent_id, "agent-7");
    EXPECT_EQ(stored.source, 3);
    EXPECT_EQ(stored.page_id, "page");
    EXPECT_EQ(stored.refer_page_id, "refer");
    EXPECT_EQ(stored.trid, "tr");

    // Only chat_model_id is filled in, so an agent_id still reading "agent-7" would mean that the
    // two contexts had been merged.
    context = {};
    context.chat_model_id = "model-2";
    report->SetReportData(context);
    EXPECT_EQ(report->GetReportData({})->report_data.agent_id, "");
  });
  const std::vector<std::string>& events = AnalyticsRecord::Get().events;
  // One record for each ReportEvent call; the two SetReportData calls add none. ASSERT, because
  // events[0] and events[1] are read below.
  ASSERT_EQ(events.size(), 2u);
  test::JsonValue first;
  ASSERT_EQ(first.ParseFromJson(events[0].data(), events[0].size()), 0);
  EXPECT_EQ(first["agent_id"].AsString(), "");
  EXPECT_EQ(first["properties"]["MV85"].AsString(), "0");
  EXPECT_EQ(first["properties"]["MV91"].AsString(), "");
  EXPECT_EQ(first["properties"]["k"].AsString(), "v");
  EXPECT_EQ(first["splicing_code"].AsString(), "click#PhotoPage##");
  EXPECT_EQ(first["conversation_id"].AsString(), "pa1");
  EXPECT_EQ(first["trace_id"].AsString(), "t1");
  test::JsonValue second;
  ASSERT_EQ(second.ParseFromJson(events[1].data(), events[1].size()), 0);
  EXPECT_EQ(second["agent_id"].AsString(), "agent-7");
  // A source of 3 arrives as the text "3", because the model turns the number into a string.
  EXPECT_EQ(second["properties"]["MV85"].AsString(), "3");
  EXPECT_EQ(second["properties"]["MV91"].AsString(), "model-1");
  // Stored with the context, yet not part of an event.
  EXPECT_FALSE(second.Contain("page_id"));
}

}  // namespace
}  // namespace tv::PhotoAnswer
