// Tests only: the audio/video library started as the engine start does,
// with the process-wide loopers of one case (the main looper on a thread of
// its own, as in production), events raised through the library's test
// hooks, and the analytics events kevda reports captured.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/vomrex_data.h"
#include "kevda/av/vomrex_engine.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/util/report_util.h"
#include "vomrex/vomrex_test_hooks.h"

namespace kevda::av::test {

struct ReportedEvent {
  int32_t type;  // 1 quality, 2 audio/video library
  std::string code;
  utils::ReportParams params;
};

// What kevda handed to the event reporter; the reporter's slot is the
// process's, so the journal is too.
inline std::mutex& ReportMutex() {
  static std::mutex mutex;
  return mutex;
}
inline std::vector<ReportedEvent>& ReportJournal() {
  static std::vector<ReportedEvent> journal;
  return journal;
}
inline void CaptureReport(int32_t type,
                          const std::string& code,
                          utils::ReportParams&& params) {
  std::lock_guard<std::mutex> lock(ReportMutex());
  ReportJournal().push_back({type, code, std::move(params)});
}

// A dictionary built in one expression: D({{"type", I32(2)}}). The builders
// hand over one reference each.
inline vomrex_variant_t* I32(int32_t v) {
  return vomrex_variant_int32_alloc(v);
}
inline vomrex_variant_t* U32(uint32_t v) {
  return vomrex_variant_uint32_alloc(v);
}
inline vomrex_variant_t* B(bool v) {
  return vomrex_variant_bool_alloc(v);
}
inline vomrex_variant_t* S(const char* v) {
  return vomrex_variant_string_alloc(v);
}
inline vomrex_variant_t* D(
    std::initializer_list<std::pair<const char*, vomrex_variant_t*>> entries) {
  vomrex_variant_t* d = vomrex_variant_dict_alloc();
  for (const auto& [key, value] : entries) {
    vomrex_variant_dict_set(d, key, value);
    vomrex_variant_unref(value);
  }
  return d;
}
inline vomrex_variant_t* A(std::initializer_list<vomrex_variant_t*> items) {
  vomrex_variant_t* a = vomrex_variant_array_alloc();
  for (vomrex_variant_t* item : items) {
    vomrex_variant_array_append(a, item);
    vomrex_variant_unref(item);
  }
  return a;
}

inline std::string Dump(const vomrex_variant_t* v) {
  char* text = vomrex_variant_dump_standard(v);
  std::string out = text;
  vomrex_string_free(text);
  return out;
}

// Each case starts the library afresh (StartUp) and ends with every event
// handed out and run, the library reset and no variant alive.
class AvEventsTest : public ::testing::Test {
 protected:
  // With `network`, the channel calls go to the transport the library starts
  // with, over the network, instead of the test transport.
  explicit AvEventsTest(bool network = false) : over_network_(network) {}

  void SetUp() override {
    vomrex_test_reset();
    ASSERT_EQ(vomrex_variant_live_count(), 0);
    {
      std::lock_guard<std::mutex> lock(ReportMutex());
      ReportJournal().clear();
    }
    saved_report_ = GetRuntimeHooks().report_event;
    MutableRuntimeHooks().report_event = &CaptureReport;
    ASSERT_EQ(StartUp(), 0);
    if (over_network_)
      return;
    // These cases never reach the network: the library's test transport
    // takes the channel calls, answering a join as a library without a
    // network would, until a case says otherwise.
    ASSERT_EQ(
        vomrex_test_transport_answer("join", VOMREX_ERR_UNSUPPORTED, nullptr),
        0);
  }

  void TearDown() override {
    Deliver();
    MutableRuntimeHooks().report_event = saved_report_;
    vomrex_test_reset();
    // A network transport raises events until the reset has ended it: those
    // handed out since Deliver wait on the main looper, each holding its
    // variant.
    EXPECT_TRUE(base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper()));
    EXPECT_EQ(vomrex_variant_live_count(), 0);
  }

  // Raises `event` (taking over its reference) in `category` on the
  // library's event thread.
  static void Raise(const char* category, vomrex_variant_t* event) {
    vomrex::vomrex_data held(event);
    ASSERT_EQ(vomrex_test_raise_event(category, held.handle()), 0);
  }

  // Every event raised so far handed out by the library, and every task
  // they posted run on the main looper.
  static void Deliver() {
    ASSERT_EQ(vomrex_test_flush_events(), 0);
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper()));
  }

  static std::vector<ReportedEvent> Reports() {
    std::lock_guard<std::mutex> lock(ReportMutex());
    return ReportJournal();
  }

  // Lines at every level, for the cases that read them.
  kevda::test::LogCaptureForTest log_;
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "av"};

 private:
  const bool over_network_;
  decltype(RuntimeHooks::report_event) saved_report_ = nullptr;
};

}  // namespace kevda::av::test
