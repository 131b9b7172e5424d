/*
 * Checks the renaming of base library events by catching what reaches the runtime's report_event
 * hook. The fixture swaps the hook for a recorder and puts the old one back. A single table of
 * cases runs through both logging methods of one adapter, comparing event type, name, parameters
 * and log lines.
 */
#include "kevda/services/analytics/event_reporter/event_reporter_impl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"

namespace kevda::event_reporter {
namespace {

struct Reported {
  int32_t type;
  std::string code;
  std::unordered_map<std::string, std::string> params;
};
// The recorder lambda captures nothing and finds the running fixture's vector through this
// pointer, which is null between tests.
std::vector<Reported>* g_reported = nullptr;

class EventReporterImplTest : public ::testing::Test {
 protected:
  EventReporterImplTest() {
    g_reported = &reported_;
    saved_ = MutableRuntimeHooks().report_event;
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          g_reported->push_back({type, code, std::move(params)});
        };
  }
  ~EventReporterImplTest() override {
    MutableRuntimeHooks().report_event = saved_;
    g_reported = nullptr;
  }

  test::LogCaptureForTest log_;
  std::vector<Reported> reported_;
  decltype(RuntimeHooks::report_event) saved_ = nullptr;
};

TEST_F(EventReporterImplTest, BaseEventsBecomeQualityEventsOfTheProgram) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> properties;
    std::string reported_name;
    std::unordered_map<std::string, std::string> reported;
    std::vector<std::string> lines;
  };
  // "extra" has no row in the conversion table, so it vanishes from the reported parameters and
  // leaves a log line. "kevda_already" has the prefix and must not get it twice.
  const Case cases[] = {
      {"sqlite_exception",
       {{"action", "open"}, {"message", "locked"}, {"extra", "x"}},
       "kevda_sqlite_exception",
       {{"MV501", "open"}, {"MV502", "locked"}},
       {"Can not convert event:sqlite_exception,key:extra"}},
      {"download_error_status_code",
       {{"download_error_status_code", "404"}},
       "kevda_download_error_status_code",
       {{"MV501", "404"}},
       {}},
      {"e#file_find_regex_error",
       {{"message", "bad"}, {"file_name", "f"}},
       "kevda_e#file_find_regex_error",
       {{"MV501", "bad"}, {"MV502", "f"}},
       {}},
      {"unknown_event",
       {{"word", "v"}},
       "kevda_unknown_event",
       {{"word", "v"}},
       {"Use ReportQualityEvent instead:unknown_event"}},
      {"kevda_already",
       {{"word", "v"}},
       "kevda_already",
       {{"word", "v"}},
       {"Use ReportQualityEvent instead:kevda_already"}},
  };
  EventReporterImpl adapter;
  for (bool immediately : {false, true}) {
    for (const Case& c : cases) {
      reported_.clear();
      // The log capture lives through all cases and both passes: in the second pass a line has
      // been counted once already, so the check below asks for one more than before, not for
      // exactly one.
      const size_t lines_before = c.lines.empty() ? 0 : log_.Count(c.lines[0]);
      auto properties = c.properties;
      if (immediately)
        adapter.LogEventWithPropertiesImmediately(c.name,
                                                  std::move(properties));
      else
        adapter.LogEventWithProperties(c.name, std::move(properties));
      // Nothing is flushed before this check, so the hook has to run inside the logging call.
      ASSERT_EQ(reported_.size(), 1u) << c.name;
      EXPECT_EQ(reported_[0].type, 1) << c.name;
      EXPECT_EQ(reported_[0].code, c.reported_name);
      EXPECT_EQ(reported_[0].params, c.reported) << c.name;
      for (const std::string& line : c.lines)
        EXPECT_EQ(log_.Count(line), lines_before + 1) << line;
    }
  }
}

}  // namespace
}  // namespace kevda::event_reporter
