/*
 * Drives the reporter from the test thread and looks at what a recording sink received on the file
 * looper. Each test starts with a fresh runtime and reset process state, because the defaults, the
 * stop flag and the sample check are shared by all reporters of the process. Events() flushes the
 * file looper before it copies the record, so results are read only after the queued work is done.
 * Two tests block the looper with a promise to fix which calls wait together.
 */
#include "kevda/services/analytics/event_reporter/event_reporter.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/services/analytics/event_reporter/analytics_peer_for_test.h"
#include "kevda/services/analytics/event_reporter/file_looper_for_test.h"

namespace kevda {
namespace {

struct Delivered {
  std::string kind;
  std::string name;
  EventParams params;
};

// Owned by the fixture and the sinks together, so the events stay readable after a reporter and
// its sink are destroyed.
struct SinkRecord {
  std::vector<Delivered> events;
  std::vector<std::string> lorvids;
};

class RecordingSink : public PlaformAnalytics {
 public:
  explicit RecordingSink(std::shared_ptr<SinkRecord> record)
      : record_(std::move(record)) {}
  void SetLorvid36(const std::string& id) override {
    record_->lorvids.push_back(id);
  }
  void ReportBusinessEvent(const std::string& name,
                           const EventParams& params) override {
    record_->events.push_back({"business", name, params});
  }
  void ReportQualityEvent(const std::string& name,
                          const EventParams& params) override {
    record_->events.push_back({"quality", name, params});
  }
  void ReportVomrexEvent(const std::string& name,
                         const EventParams& params) override {
    record_->events.push_back({"vomrex", name, params});
  }

 private:
  std::shared_ptr<SinkRecord> record_;
};

class EventReporterTest : public ::testing::Test {
 protected:
  // The runtime comes first because the queue is drained on its file looper. Create puts the
  // recording sink in place of the desktop one that Instance would make.
  EventReporterTest() {
    test::StartRuntimeForTest(log_);
    test::FlushFileLooper();
    EventReporterTestPeer::ResetProcessState();
    reporter_ = EventReporter::Create(std::make_unique<RecordingSink>(record_));
  }
  ~EventReporterTest() override {
    // Destroying the reporter sets the stop flag and posts the freeing of the defaults to the file
    // looper; the flush lets that task run before the process state is reset and the runtime shut
    // down.
    reporter_.reset();
    test::FlushFileLooper();
    EventReporterTestPeer::ResetProcessState();
    Runtime::ShutdownRuntime();
  }

  std::vector<Delivered> Events() {
    test::FlushFileLooper();
    std::vector<Delivered> events;
    // The sink writes the record on the file looper, so the copy is made there too and does not
    // race with a delivery.
    test::OnFileLooper([&] { events = record_->events; });
    return events;
  }

  test::LogCaptureForTest log_;
  std::shared_ptr<SinkRecord> record_ = std::make_shared<SinkRecord>();
  std::shared_ptr<EventReporter> reporter_;
};

std::string NamingLine(const std::string& event, const std::string& key) {
  return "事件[" + event + "]的key[" + key + "]命名格式错误请改名。";
}

TEST_F(EventReporterTest, BadlyNamedKeysAreLoggedAndDeliveredAllTheSame) {
  // The flag says whether the key passes the naming check: "MV" has no digit, "MV5a" and "MV501 "
  // have a character other than a digit after the prefix, and the prefix must be upper case.
  const std::pair<const char*, bool> keys[] = {
      {"MV501", true}, {"device_id", true}, {"mv501", false}, {"MV", false},
      {"MV5a", false}, {"A3", false},       {"MV501 ", false}};
  EventParams params;
  for (const auto& [key, good] : keys)
    params[key] = "v";
  reporter_->ReportBusinessEvent("ev_keys", EventParams(params));
  reporter_->ReportQualityEvent("ev_keys_q", EventParams(params));
  reporter_->ReportVomrexEvent("ev_keys_v", EventParams(params));
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& [key, good] : keys) {
    for (const auto& event : events)
      EXPECT_EQ(event.params.count(key), 1u) << key;
    EXPECT_EQ(log_.Count(NamingLine("ev_keys", key)), good ? 0u : 1u) << key;
    EXPECT_EQ(log_.Count(NamingLine("ev_keys_q", key)), good ? 0u : 1u) << key;
    // Audio/video events are never checked.
    EXPECT_EQ(log_.Count(NamingLine("ev_keys_v", key)), 0u) << key;
  }
}

TEST_F(EventReporterTest, DefaultsWinOverTheEventsOwnAndTheIdIsReplaced) {
  reporter_->SetDefaultParams("MV1", "default");
  // An empty default value still counts as a default and replaces the event's own "MV2"; an empty
  // key is refused before anything is queued.
  reporter_->SetDefaultParams("MV2", "");
  reporter_->SetDefaultParams("", "refused");
  reporter_->ReportBusinessEvent("ev_merge", {{"MV1", "own"},
                                              {"MV2", "own"},
                                              {"MV3", "own"},
                                              {"log_unique_id", "mine"}});
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const EventParams& params = events[0].params;
  EXPECT_EQ(params.at("MV1"), "default");
  EXPECT_EQ(params.at("MV2"), "");
  EXPECT_EQ(params.at("MV3"), "own");
  EXPECT_EQ(params.count(""), 0u);
  ASSERT_EQ(params.count("log_unique_id"), 1u);
  EXPECT_NE(params.at("log_unique_id"), "mine");
  EXPECT_FALSE(params.at("log_unique_id").empty());
  // MV1 and MV2 clash with defaults, giving two lines. The event's own log_unique_id is
  // overwritten as well, but by a plain assignment that logs nothing.
  EXPECT_EQ(log_.Count("私参不能与公参重名，会被公参覆盖。"), 2u);
  EXPECT_EQ(log_.Count("key is empty."), 1u);
}

// The batch's ids are drawn before the check runs, but an id joins the parameters only after it.
// So the check sees none, and a dropped event leaves its sampling line without the line that shows
// an id.
TEST_F(EventReporterTest, SampleCheckDropsBeforeAnyIdIsDrawn) {
  std::vector<std::string> seen_defaults;
  reporter_->SetDefaultParams("MV9", "d");
  reporter_->SetSampleCheckInterceptor([&](const std::string& name,
                                           const EventParams& params,
                                           const EventParams& defaults) {
    // It sees the event as reported: nothing merged, no id.
    EXPECT_EQ(params.count("log_unique_id"), 0u);
    EXPECT_EQ(params.count("MV9"), 0u);
    seen_defaults.push_back(defaults.count("MV9") ? defaults.at("MV9") : "");
    return name == "ev_drop";
  });
  reporter_->ReportBusinessEvent("ev_drop", {{"MV1", "a"}});
  reporter_->ReportBusinessEvent("ev_keep", {{"MV1", "a"}});
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ev_keep");
  EXPECT_EQ(seen_defaults, (std::vector<std::string>{"d", "d"}));
  EXPECT_EQ(log_.Count("event_name[ev_drop] is ignored by sampling config."),
            1u);
  EXPECT_EQ(log_.Count("event_name [ev_drop] unique_id["), 0u);
  EXPECT_EQ(log_.Count("event_name [ev_keep] unique_id["), 1u);
}

TEST_F(EventReporterTest, EventsArriveInTheOrderReported) {
  for (int i = 0; i < 20; ++i)
    reporter_->ReportQualityEvent("ev_" + std::to_string(i), {});
  const auto events = Events();
  ASSERT_EQ(events.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(events[i].name, "ev_" + std::to_string(i));
}

// Reports and the calls between them that wait together on a busy file
// looper still take effect in the order they were made.
TEST_F(EventReporterTest, CallsQueuedTogetherTakeEffectInTheirOrder) {
  // With the looper blocked, the calls below gather in the queue and are taken as one batch;
  // otherwise the first could be drained before the second is made.
  std::promise<void> release;
  auto released = release.get_future().share();
  base::threading::LooperThread::FileLooper()->PostTask(
      FROM_HERE, [released] { released.wait(); });
  reporter_->ReportQualityEvent("ev_before", {{"MV1", "a"}});
  reporter_->SetDefaultParams("MV7", "d");
  reporter_->ReportQualityEvent("ev_after_default", {{"MV1", "b"}});
  reporter_->SetSampleCheckInterceptor(
      [](const std::string& name, const EventParams&, const EventParams&) {
        return name == "ev_dropped";
      });
  reporter_->ReportBusinessEvent("ev_dropped", {});
  reporter_->ReportBusinessEvent("ev_last", {});
  bool ran_in_turn = false;
  // The batch's single drain was posted by the first report, so it is ahead of this task in the
  // looper. Three events must be there by then: ev_before, ev_after_default and ev_last.
  base::threading::LooperThread::FileLooper()->PostTask(
      FROM_HERE, [&] { ran_in_turn = record_->events.size() == 3; });
  release.set_value();
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "ev_before");
  EXPECT_EQ(events[0].params.count("MV7"), 0u);
  EXPECT_EQ(events[1].name, "ev_after_default");
  EXPECT_EQ(events[1].params.at("MV7"), "d");
  EXPECT_EQ(events[2].name, "ev_last");
  EXPECT_EQ(events[2].kind, "business");
  // A task posted after the reports runs after their delivery.
  EXPECT_TRUE(ran_in_turn);
}

TEST_F(EventReporterTest, AReportWithoutAFileLooperIsLostAloneWithoutOthers) {
  // Without a file looper the drain's closure is freed unrun and its ticket empties the queue. If
  // the slot count stayed at 1, ev_later would be the second waiting call and post no drain, as
  // only the first of a batch does.
  Runtime::ShutdownRuntime();
  reporter_->ReportQualityEvent("ev_lost", {});
  reporter_->SetDefaultParams("MV7", "lost");
  test::StartRuntimeForTest(log_);
  reporter_->ReportQualityEvent("ev_later", {});
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ev_later");
  EXPECT_EQ(events[0].params.count("MV7"), 0u);
}

TEST_F(EventReporterTest, EveryEventGetsItsOwnHexId) {
  constexpr int kEvents = 300;
  // The reports may spread over several batches, so the ids must differ between draws as well as
  // within one; 16 bytes give 32 hex digits.
  for (int i = 0; i < kEvents; ++i)
    reporter_->ReportQualityEvent("ev_id", {{"MV1", std::to_string(i)}});
  const auto events = Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
  std::set<std::string> ids;
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(events[i].params.at("MV1"), std::to_string(i));
    const std::string& id = events[i].params.at("log_unique_id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos)
        << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kEvents));
}

TEST_F(EventReporterTest, NothingIsDeliveredOnceTheReporterIsGone) {
  // Hold the file looper so that the report waits behind the destruction.
  std::promise<void> release;
  auto released = release.get_future().share();
  base::threading::LooperThread::FileLooper()->PostTask(
      FROM_HERE, [released] { released.wait(); });
  reporter_->ReportBusinessEvent("ev_queued", {});
  auto second = EventReporter::Create(std::make_unique<RecordingSink>(record_));
  // The destructor sets the stop flag, which the whole process shares. So `second`, though alive,
  // refuses both calls below, while ev_queued is taken by a drain that can no longer lock its
  // reporter and skips it.
  reporter_.reset();
  second->ReportBusinessEvent("ev_after", {});
  second->SetLorvid36("after");
  release.set_value();
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(log_.Count("ev_queued"), 0u);
  EXPECT_EQ(log_.Count("ev_after"), 0u);
}

TEST_F(EventReporterTest, IdentitiesAreMaskedInTheLog) {
  // The default is logged when it is set; the event's own line is written before the merge and
  // does not show it.
  reporter_->SetDefaultParams("A1", "user-4711");
  reporter_->SetLorvid36("LORVID-0000-1111-2222-333333333333");
  reporter_->ReportBusinessEvent("ev_ids", {{"A3", "device-xyz"},
                                            {"device_id", "dev-abc"},
                                            {"MV1", "visible-value"},
                                            {"token", "tok-secret"}});
  ASSERT_EQ(Events().size(), 1u);
  test::FlushFileLooper();
  const std::string text = log_.Text();
  for (const char* secret :
       {"user-4711", "LORVID-0000", "device-xyz", "dev-abc", "tok-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("[MV1:visible-value]"), std::string::npos);
  EXPECT_NE(text.find("set default param [A1]:[***(9)]"), std::string::npos);
  std::vector<std::string> lorvids;
  test::OnFileLooper([&] { lorvids = record_->lorvids; });
  // Masking is for the log alone: the sink gets the whole value.
  EXPECT_EQ(lorvids,
            (std::vector<std::string>{"LORVID-0000-1111-2222-333333333333"}));
}

}  // namespace
}  // namespace kevda
