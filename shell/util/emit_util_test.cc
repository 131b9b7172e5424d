/*
 * Tests the event senders and the window listener against real windows and a running main loop.
 * Listeners append what they receive to a vector, and the tests pump the loop until the expected
 * number has arrived or, where nothing may arrive, for a short while. FillSlots() makes the app
 * visible to the senders; the first test leaves it out on purpose.
 */
#include "util/emit_util.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/app_test_fixture.h"
#include "util/core_test_support.h"

namespace tavelin::util {
namespace {

using base::json::JsonValue;
using tavelin::testing::LogLines;
using webshell::testing::RunMainLoopUntil;

// Collects received events in one list, so that tests can compare order and count across windows.
class EmitTest : public tavelin::testing::AppFixture {
 protected:
  // Records "<label> <event> <payload>" for every event a window's native
  // listeners get.
  void Record(const std::string& label, const std::string& event) {
    // A zero id would mean no listener, and a later "nothing arrived" check would then prove
    // nothing.
    ASSERT_NE(
        app_->Listen(label, event,
                     [this, label](const webshell::Event& e) {
                       got_.push_back(label + " " + e.name + " " + e.payload);
                     }),
        0u);
  }

  // Filled by listeners on the main loop and read by the test on the same thread, so it needs no
  // lock.
  std::vector<std::string> got_;
};

TEST_F(EmitTest, BeforeTheSlotIsFilledEventsAreLostWithoutALine) {
  OpenWindow("main");
  Record("main", "bridge_api://window_show");
  LogLines lines;
  emit_to_webview_event("main", "bridge_api://window_show");
  emit_to_global_event("bridge_api://window_show", JsonValue(1));
  bool called = false;
  EXPECT_FALSE(
      listen_window_event("main", "bridge_api://window_show",
                          [&](const webshell::Event&) { called = true; }));
  // Gives an event that was queued by mistake the chance to arrive before the checks for
  // emptiness.
  Drain();
  webshell::testing::RunMainLoopFor(50);
  EXPECT_TRUE(got_.empty());
  EXPECT_TRUE(lines.All().empty());
  EXPECT_FALSE(called);
}

TEST_F(EmitTest, EventsFromOneThreadArriveInPostOrderWithTheirLines) {
  OpenWindow("main");
  OpenWindow("sysmenu");
  FillSlots();
  Record("main", "bridge_api://tick");
  Record("sysmenu", "bridge_api://tick");
  LogLines lines;
  std::thread sender([] {
    // Ten even numbers go to "main" alone and ten odd ones to both windows: 10 + 10 * 2 = 30
    // events.
    for (int i = 0; i < 20; ++i) {
      if (i % 2 == 0)
        emit_to_webview_event("main", "bridge_api://tick", JsonValue(i));
      else
        emit_to_global_event("bridge_api://tick", JsonValue(i));
    }
  });
  // The main loop has not run yet, so by now all 20 tasks wait in the order they were posted.
  sender.join();
  ASSERT_TRUE(RunMainLoopUntil([&] { return got_.size() == 30; }))
      << got_.size();
  std::vector<std::string> expected;
  std::vector<std::string> expected_lines;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0) {
      expected.push_back("main bridge_api://tick " + n);
      expected_lines.push_back(
          "3 emit_to_webview_event label:main event:bridge_api://tick");
    } else {
      // A global event reaches each window once; the windows' order is the
      // framework's.
      expected.push_back("main bridge_api://tick " + n);
      expected.push_back("sysmenu bridge_api://tick " + n);
      expected_lines.push_back(
          "3 emit_to_global_event event:bridge_api://tick");
    }
  }
  std::vector<std::string> main_got;
  std::vector<std::string> main_expected;
  // The order between the two windows is not fixed, so only the sequence seen by "main" is
  // compared, and the other window just through the total.
  for (const std::string& e : got_)
    if (e.rfind("main ", 0) == 0)
      main_got.push_back(e);
  for (const std::string& e : expected)
    if (e.rfind("main ", 0) == 0)
      main_expected.push_back(e);
  EXPECT_EQ(main_got, main_expected);
  EXPECT_EQ(got_.size(), expected.size());
  // A global event writes one line however many windows it reaches, so 20 sends make 20 lines.
  EXPECT_EQ(lines.With("emit_to_"), expected_lines);
}

TEST_F(EmitTest, UnknownLabelWritesItsLineAndReachesNoPage) {
  OpenWindow("main");
  FillSlots();
  Record("main", "bridge_api://window_hide");
  LogLines lines;
  emit_to_webview_event("nobody", "bridge_api://window_hide");
  Drain();
  webshell::testing::RunMainLoopFor(50);
  EXPECT_TRUE(got_.empty());
  // The task logs before it looks for a window, so the line is the only trace of a send to an
  // unknown label.
  EXPECT_EQ(lines.With("emit_to_"),
            std::vector<std::string>{"3 emit_to_webview_event label:nobody "
                                     "event:bridge_api://window_hide"});
}

TEST_F(EmitTest, ListenWindowEventNeedsAWindowOfThatLabel) {
  OpenWindow("main");
  FillSlots();
  std::vector<std::string> heard;
  EXPECT_FALSE(listen_window_event("nobody", "bridge_api://window_minimize",
                                   [&](const webshell::Event& e) {
                                     heard.push_back("nobody " + e.payload);
                                   }));
  EXPECT_TRUE(listen_window_event(
      "main", "bridge_api://window_minimize",
      [&](const webshell::Event& e) { heard.push_back("main " + e.payload); }));
  emit_to_webview_event("main", "bridge_api://window_minimize");
  emit_to_global_event("bridge_api://window_minimize", JsonValue("x"));
  ASSERT_TRUE(RunMainLoopUntil([&] { return heard.size() == 2; }));
  // Runs the loop a little longer, so that a second delivery of either event would show in the
  // comparison.
  webshell::testing::RunMainLoopFor(50);
  // Payloads arrive as JSON text: null for the sender without a payload, and a string with its
  // quotes.
  EXPECT_EQ(heard, (std::vector<std::string>{"main null", "main \"x\""}));
}

}  // namespace
}  // namespace tavelin::util
