/*
 * Checks the sampler from file to verdict: each test writes a rules file, sends its notice through
 * a fake hub, then asks for verdicts or a copy of the rules. Since the rules belong to the file
 * looper, the helpers run their work there and wait for it, so a test sees the effect of one
 * delivery before it makes the next.
 */
#include "kevda/services/analytics/event_reporter/report_sampling_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/analytics/event_reporter/file_looper_for_test.h"
#include "kevda/services/analytics/event_reporter/report_sampling_peer_for_test.h"

namespace kevda {
namespace {

constexpr char kResource[] = "event_reporter_sampling_config";

class ReportSamplingTest : public ::testing::Test {
 protected:
  ReportSamplingTest() {
    // The runtime comes first because Init looks up the resource service and returns without
    // subscribing when there is none.
    test::StartRuntimeForTest(log_);
    sampler_ = ReportSamplingImpl::Create();
    sampler_->Init();
    dir_ = log_.temp().Path("sampling");
    std::filesystem::create_directories(dir_);
  }
  ~ReportSamplingTest() override {
    sampler_->UnInit();
    // Loads already posted run before the sampler is released and the runtime shut down.
    test::FlushFileLooper();
    sampler_.reset();
    Runtime::ShutdownRuntime();
  }

  // Delivers `text` as the resource's file and waits until it is read.
  void Deliver(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the whole text is written
    // before the hub sends the notice.
    std::ofstream(dir_ + "/sampling_config.json", std::ios::trunc) << text;
    adapters_.hub->Deliver(
        {kResource, dir_ + "/sampling_config.json", dir_, "md5", ""}, true);
    test::FlushFileLooper();
  }
  bool Ignore(const std::string& name,
              const EventParams& params = {},
              const EventParams& defaults = {}) {
    bool ignore = false;
    // ShouldIgnore checks that it runs on the file looper. The local can be captured by reference
    // because OnFileLooper waits for the work to finish.
    test::OnFileLooper(
        [&] { ignore = sampler_->ShouldIgnore(name, params, defaults); });
    return ignore;
  }
  SamplingRules Rules() {
    SamplingRules rules;
    // The copy is made on the looper, so the test thread does not read rules_ itself.
    test::OnFileLooper(
        [&] { rules = ReportSamplingTestPeer::rules(*sampler_); });
    return rules;
  }
  int Dropped(const std::string& name, int times, const EventParams& p = {}) {
    int dropped = 0;
    test::OnFileLooper([&] {
      for (int i = 0; i < times; ++i)
        dropped += sampler_->ShouldIgnore(name, p, {}) ? 1 : 0;
    });
    return dropped;
  }

  // Before the runtime starts: the resource service binds the fake hub.
  test::ScopedNetworkAdapters adapters_;
  test::LogCaptureForTest log_;
  std::shared_ptr<ReportSamplingImpl> sampler_;
  std::string dir_;
};

TEST_F(ReportSamplingTest, RatesZeroDropAndOneTwoOrTextKeep) {
  Deliver(R"([{"event_code":"r0","default_sample_rate":0},
              {"event_code":"r1","default_sample_rate":1},
              {"event_code":"r2","default_sample_rate":2},
              {"event_code":"rtext","default_sample_rate":"0"},
              {"event_code":"rnone"}])");
  // The number is the drops expected out of 50. Text "0" and a missing rate both count as 1, and
  // an event without a rule is kept.
  const std::pair<const char*, int> cases[] = {{"r0", 50},   {"r1", 0},
                                               {"r2", 0},    {"rtext", 0},
                                               {"rnone", 0}, {"no_rule", 0}};
  for (const auto& [code, dropped] : cases)
    EXPECT_EQ(Dropped(code, 50), dropped) << code;
}

TEST_F(ReportSamplingTest, HalfRateWithoutDimensionDropsAboutHalf) {
  Deliver(R"([{"event_code":"half","default_sample_rate":0.5}])");
  const int dropped = Dropped("half", 400);
  // For 400 draws at 0.5 the mean is 200 and the standard deviation 10, so both bounds lie eight
  // deviations away and a chance failure is practically impossible.
  EXPECT_GT(dropped, 120);
  EXPECT_LT(dropped, 280);
}

TEST_F(ReportSamplingTest, SameDimensionValueGetsTheSameDecision) {
  Deliver(R"([{"event_code":"dim","default_sample_rate":0.5,
               "sample_dimension":"MV1"}])");
  int kept_values = 0;
  for (int v = 0; v < 20; ++v) {
    const EventParams params{{"MV1", "user" + std::to_string(v)}};
    const int dropped = Dropped("dim", 10, params);
    // The hash settles all ten alike; random draws would nearly always give a count in between.
    EXPECT_TRUE(dropped == 0 || dropped == 10) << v;
    kept_values += dropped == 0;
  }
  EXPECT_GT(kept_values, 0);
  EXPECT_LT(kept_values, 20);
}

TEST_F(ReportSamplingTest, EventsOwnDimensionValueWinsOverADefault) {
  Deliver(R"([{"event_code":"dim","default_sample_rate":0.5,
               "sample_dimension":"MV1"}])");
  std::string kept, dropped;
  for (int v = 0; (kept.empty() || dropped.empty()) && v < 1000; ++v) {
    // Finds one value of each kind whatever the hash gives. ShouldIgnoreAtRate uses no sampler
    // state, so it can be called off the looper.
    const std::string value = "user" + std::to_string(v);
    (ShouldIgnoreAtRate(0.5, value) ? dropped : kept) = value;
  }
  ASSERT_FALSE(kept.empty() || dropped.empty());
  EXPECT_FALSE(Ignore("dim", {{"MV1", kept}}, {{"MV1", dropped}}));
  EXPECT_TRUE(Ignore("dim", {{"MV1", dropped}}, {{"MV1", kept}}));
  EXPECT_TRUE(Ignore("dim", {}, {{"MV1", dropped}}));
}

TEST_F(ReportSamplingTest, FilterMatchesTheValueAsTextAndCapsItsRate) {
  Deliver(R"([{"event_code":"f","default_sample_rate":1,
               "filter":{"MV7":{"1":0,"2":5}}}])");
  EXPECT_TRUE(Ignore("f", {{"MV7", "1"}}));
  // "1.0" equals "1" as a number but not as text, so the filter is passed over and the rule's rate
  // of 1 keeps the event.
  EXPECT_FALSE(Ignore("f", {{"MV7", "1.0"}}));
  EXPECT_FALSE(Ignore("f", {{"MV7", "2"}}));
  EXPECT_FALSE(Ignore("f", {}));
  const SamplingRules rules = Rules();
  ASSERT_EQ(rules.at("f").filters.size(), 2u);
  EXPECT_EQ(rules.at("f").filters[1].rate, 1.0);
}

TEST_F(ReportSamplingTest, ElementWithoutCodeEndsTheRules) {
  Deliver(R"([{"event_code":"a","default_sample_rate":0},
              {"event_code":"b","default_sample_rate":0},
              {"default_sample_rate":0},
              {"event_code":"d","default_sample_rate":0}])");
  const SamplingRules rules = Rules();
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules.count("d"), 0u);
  EXPECT_EQ(log_.Count("invalid params, do check."), 1u);
}

TEST_F(ReportSamplingTest, DuplicateCodeTakesTheSecondRateAndAppendsFilters) {
  Deliver(R"([{"event_code":"dup","default_sample_rate":0.2,
               "sample_dimension":"MV1","filter":{"MV2":{"x":0}}},
              {"event_code":"dup","default_sample_rate":0.7,
               "sample_dimension":"MV3","filter":{"MV2":{"x":1}}}])");
  const SamplingRules rules = Rules();
  ASSERT_EQ(rules.count("dup"), 1u);
  // The filters are now x at 0, then x at 1; had the repeat replaced the list, only the 1 would be
  // left and the event below would be kept.
  EXPECT_EQ(rules.at("dup").rate, 0.7);
  EXPECT_EQ(rules.at("dup").sample_dimension, "MV3");
  EXPECT_EQ(log_.Count("same event name please check the json file"), 1u);
  // The first element's filter is tried first.
  EXPECT_TRUE(Ignore("dup", {{"MV2", "x"}}));
}

TEST_F(ReportSamplingTest, BadFilesKeepTheRulesAndEmptyOnesRemoveThem) {
  const char kRules[] = R"([{"event_code":"r0","default_sample_rate":0}])";
  Deliver(kRules);
  Deliver("[{\"event_code\":");
  EXPECT_EQ(Rules().size(), 1u);
  // Over the size bound: refused whole, rules kept.
  Deliver("[" + std::string(1024 * 1024, ' ') + "]");
  EXPECT_EQ(Rules().size(), 1u);
  // One from the cut-off JSON, one from the size check. The padded text has 1048578 bytes and
  // would parse as an empty array, so the surviving rule shows it was refused before parsing.
  EXPECT_EQ(log_.Count("report sampling update failed"), 2u);
  Deliver("[]");
  EXPECT_TRUE(Rules().empty());
  // Puts a rule back so that {} has something to remove.
  Deliver(kRules);
  Deliver("{}");
  EXPECT_TRUE(Rules().empty());
}

}  // namespace
}  // namespace kevda
