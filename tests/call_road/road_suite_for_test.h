// Tests only: a suite of end-to-end cases around one run of the shell
// (road_run_for_test.h) on a sound server of the suite's own, signed in
// once for all of its cases, and the voice service's command line as the
// cases use it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "call_audio_for_test.h"
#include "road_run_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

namespace call_road {

// Made in a fixture's SetUpTestSuite (Start), deleted in its
// TearDownTestSuite: the run ends, then the sound server.
struct RoadSuite {
  std::unique_ptr<CallSoundServer> sound;
  std::unique_ptr<RoadRun> road;
  // What did not come up; empty when the cases can run.
  std::string error;

  RoadSuite() = default;
  // The shell's end is judged here, where the program would otherwise
  // never look at it: a leak its exit-time check finds, or a sanitizer
  // report, fails the suite (gtest counts a failure in TearDownTestSuite
  // against the program), as the end of a case's own shell fails that
  // case.
  ~RoadSuite() {
    if (!road || !road->started())
      return;
    std::string why;
    EXPECT_TRUE(road->EndShell(&why)) << "the suite's shell: " << why;
  }
  RoadSuite(const RoadSuite&) = delete;
  RoadSuite& operator=(const RoadSuite&) = delete;

  // Starts the sound server, then the run in $TMPDIR/<stem>-XXXXXX with
  // `options` (`prepare`, when given, filling in what depends on the run's
  // folder), and signs in as a person does until `signed_in` holds of the
  // window (`what` names that in the error).
  void Start(
      const std::string& stem,
      chat_window::WindowRun::Options options,
      const std::function<void(RoadRun&, chat_window::WindowRun::Options*)>&
          prepare,
      const std::function<bool(const chat_window::AccessibleNode&)>& signed_in,
      const std::string& what) {
    sound = CallSoundServer::Start(&error);
    if (!sound)
      return;
    road = std::make_unique<RoadRun>(stem);
    if (prepare)
      prepare(*road, &options);
    if (road->Start(*sound, options, &error))
      road->SignIn(signed_in, what, false, &error);
  }

  // Why no case can run, with the tail of the shell's output once the
  // shell was started.
  std::string Trouble() const {
    return error + (road && road->started()
                        ? chat_window::TailOf(road->window().Output())
                        : "");
  }

  // A command on the voice service's command line, the case failing when
  // the service refuses it; the service's answer.
  base::json::JsonValue Voice(const std::string& command) {
    base::json::JsonValue answer;
    std::string why;
    EXPECT_TRUE(road->Voice(command, &answer, &why)) << command << ": " << why;
    return answer;
  }
};

}  // namespace call_road
