// What a newcomer sees on the first run, kept as screenshots under the build
// folder (artifacts/first_run/) for a reviewer: the real tavelin with its
// built-in content package against the service stand-in streaming at a
// reader's pace. A probe added to the pages reports what each page shows;
// each screenshot is checked against that report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat_road_harness.h"
#include "screen_capture/png_encoder.h"
#include "screen_shot.h"

namespace first_run {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using namespace std::chrono_literals;

constexpr char kMarkMarker[] = "chat_road_mark ";
constexpr char kDoneMarker[] = "chat_road_done ";
constexpr char kRecording[] = "/tools/service_standin/answers/photo.txt";
// The stand-in's reader's pace between two text events.
constexpr int kReaderPaceMs = 33;

JsonValue Json(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text.data(), text.size()), 0) << text;
  return value;
}

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text of the recorded answer: the "msg" of its text events.
std::string RecordedText() {
  return chat_road::RecordedAnswerText(std::string(TAVELIN_SOURCE_DIR) +
                                       kRecording);
}

// The length of UTF-8 `text` as the page counts it: UTF-16 code units.
int64_t PageLength(const std::string& text) {
  int64_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) != 0x80)
      units += byte >= 0xf0 ? 2 : 1;
  }
  return units;
}

// What the probe has reported so far, in the order it saw it, and whether
// it has finished (and how).
struct Report {
  std::vector<JsonValue> marks;
  bool done = false;
  JsonValue summary;

  const JsonValue* Last(const std::string& step) const {
    for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
      if ((*it)["step"].AsString() == step)
        return &*it;
    }
    return nullptr;
  }
};

Report ReadReport(const chat_road::ChatRoadRun& run) {
  Report report;
  std::istringstream lines(run.Logs());
  for (std::string line; std::getline(lines, line);) {
    for (const bool done : {false, true}) {
      const char* marker = done ? kDoneMarker : kMarkMarker;
      const size_t at = line.find(marker);
      if (at == std::string::npos)
        continue;
      JsonValue value;
      const std::string text = line.substr(at + std::strlen(marker));
      if (value.ParseFromJson(text.data(), text.size()) != 0)
        continue;
      if (done) {
        report.done = true;
        report.summary = std::move(value);
      } else {
        report.marks.push_back(std::move(value));
      }
    }
  }
  std::stable_sort(report.marks.begin(), report.marks.end(),
                   [](const JsonValue& a, const JsonValue& b) {
                     return a["t"].AsInteger() < b["t"].AsInteger();
                   });
  return report;
}

// Reads the report until `ready` holds for it, the probe gives up, or
// `limit` passes.
template <typename Ready>
Report WaitFor(const chat_road::ChatRoadRun& run,
               std::chrono::milliseconds limit,
               Ready ready) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Report report;
  do {
    report = ReadReport(run);
    if (ready(report) || report.done)
      return report;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return report;
}

// A picture of the whole X screen, as the user would see it.
struct Shot {
  int64_t taken_ms = 0;
  size_t colours = 0;
  std::vector<uint8_t> rgb;
};

Shot TakeShot(const std::string& name) {
  Shot shot;
  std::string error;
  std::optional<ScreenPicture> picture = CaptureScreen(&error);
  shot.taken_ms = Now();
  if (!picture) {
    ADD_FAILURE() << name << ": " << error;
    return shot;
  }
  const int width = picture->width;
  const int height = picture->height;
  shot.rgb = std::move(picture->rgb);
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < shot.rgb.size() && colours.size() < 1000; i += 3) {
    colours.insert(static_cast<uint32_t>(shot.rgb[i]) << 16 |
                   static_cast<uint32_t>(shot.rgb[i + 1]) << 8 |
                   shot.rgb[i + 2]);
  }
  shot.colours = colours.size();

  const auto png = tavelin::screen_capture::encode_png(
      shot.rgb.data(), width, height, width * 3, 3, &error);
  if (!png) {
    ADD_FAILURE() << name << ": " << error;
    return shot;
  }
  const fs::path folder =
      fs::path(TAVELIN_BINARY_DIR) / "artifacts" / "first_run";
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(png->data()),
             static_cast<std::streamsize>(png->size()));
  return shot;
}

// The probe's marks of one step: the last before `when` and the first
// after it.
std::pair<const JsonValue*, const JsonValue*> Around(const Report& report,
                                                     const std::string& step,
                                                     int64_t when) {
  const JsonValue* before = nullptr;
  const JsonValue* after = nullptr;
  for (const JsonValue& mark : report.marks) {
    if (mark["step"].AsString() != step)
      continue;
    if (mark["t"].AsInteger() <= when)
      before = &mark;
    else if (!after)
      after = &mark;
  }
  return {before, after};
}

TEST(FirstRunTest, ScreenshotsOfTheLaunchPageAndAPhotoAnswerAsItStreams) {
  for (const char* name :
       {"launch.png", "answer_streaming.png", "answer_finished.png"}) {
    std::error_code ignored;
    fs::remove(fs::path(TAVELIN_BINARY_DIR) / "artifacts" / "first_run" / name,
               ignored);
  }
  chat_road::ChatRoadRun run;
  run.UsePackage(TAVELIN_CONTENT_DIR, [](const std::string& dir) {
    std::ifstream probe(
        std::string(TAVELIN_SOURCE_DIR) + "/tests/first_run/first_run_probe.js",
        std::ios::binary);
    std::ofstream(dir + "/first_run_probe.js",
                  std::ios::binary | std::ios::trunc)
        << probe.rdbuf();
    for (const char* page :
         {"/chat.html", "/launch.html", "/photo-answer.html"}) {
      std::ifstream in(dir + page);
      std::string html((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
      const size_t body_end = html.rfind("</body>");
      ASSERT_NE(body_end, std::string::npos) << page;
      html.insert(body_end, "<script src=\"first_run_probe.js\"></script>\n");
      std::ofstream(dir + page, std::ios::trunc) << html;
    }
  });
  // The harness starts the stand-in with every answer at once; the control
  // file gives the photo question its recorded Markdown answer back at the
  // reader's pace a user sees.
  JsonValue control = Json(R"({"chat": [{"mode": "replay", "delay_ms": )" +
                           std::to_string(kReaderPaceMs) + "}]}");
  control.SetJsonObject(
      "recording", JsonValue(std::string(TAVELIN_SOURCE_DIR) + kRecording));
  std::string error;
  ASSERT_TRUE(run.Start(control, Json(R"({"run": "first_run"})"), &error))
      << error;

  // The launch page, once its lead line says the assistant is ready.
  Report report = WaitFor(run, 40s, [](const Report& r) {
    return r.Last("launch_ready") != nullptr;
  });
  const JsonValue* ready = report.Last("launch_ready");
  ASSERT_TRUE(ready) << report.summary.ToCompactString() << Tail(run.Logs())
                     << Tail(run.Output());
  const Shot launch = TakeShot("launch.png");
  const JsonValue& leads = (*ready)["leads"];
  ASSERT_GE(leads.Size(), 2u) << leads.ToCompactString();
  EXPECT_EQ(leads[0].AsString(), "The assistant is starting.");
  EXPECT_EQ(leads[leads.Size() - 1].AsString(), "The assistant is ready.");
  EXPECT_EQ((*ready)["library"].AsString(), "Ready");

  // The answer mid-stream: the first report of text on the page while it
  // streams. The page renders what arrived on its next frame, so a report
  // can hold markdown that is not drawn yet; the picture waits for text.
  report = WaitFor(run, 30s, [](const Report& r) {
    const JsonValue* answer = r.Last("answer");
    return answer && (*answer)["streaming"].AsBoolean() &&
           (*answer)["length"].AsInteger() > 0 &&
           (*answer)["shown"].AsInteger() > 0;
  });
  const Shot streaming = TakeShot("answer_streaming.png");

  // The answer finished, held still, and the probe's last word said (it
  // logs that after its mark of the end).
  report = WaitFor(run, 30s, [](const Report& r) {
    return r.Last("answer_end") != nullptr && r.done;
  });
  const JsonValue* end = report.Last("answer_end");
  ASSERT_TRUE(end) << report.summary.ToCompactString() << Tail(run.Logs());
  const Shot finished = TakeShot("answer_finished.png");
  EXPECT_TRUE(report.summary["ok"].AsBoolean())
      << report.summary.ToCompactString();
  EXPECT_EQ(run.Stop(), 0) << Tail(run.Output());

  // The launch page was still there when its picture was taken.
  const JsonValue* left = report.Last("launch_leave");
  ASSERT_TRUE(left);
  EXPECT_LT(launch.taken_ms, (*left)["t"].AsInteger());

  // Mid-stream: text on the page, Stop offered, and more text after the
  // picture than before it, the stream still going.
  const auto [before, after] = Around(report, "answer", streaming.taken_ms);
  ASSERT_TRUE(before);
  ASSERT_TRUE(after);
  EXPECT_GT((*before)["length"].AsInteger(), 0);
  EXPECT_GT((*before)["shown"].AsInteger(), 0);
  EXPECT_TRUE((*before)["streaming"].AsBoolean());
  EXPECT_TRUE((*before)["stop"].AsBoolean());
  EXPECT_TRUE((*after)["streaming"].AsBoolean())
      << "the answer ended before its mid-stream picture";
  EXPECT_GT((*after)["length"].AsInteger(), (*before)["length"].AsInteger());

  // The end: the whole recorded answer, rendered as Markdown, Stop gone.
  EXPECT_FALSE((*end)["streaming"].AsBoolean());
  EXPECT_FALSE((*end)["stop"].AsBoolean());
  EXPECT_FALSE((*end)["failed"].AsBoolean());
  EXPECT_EQ((*end)["notices"].AsInteger(), 0);
  EXPECT_EQ((*end)["length"].AsInteger(), PageLength(RecordedText()));
  EXPECT_GE((*end)["headings"].AsInteger(), 1);
  EXPECT_GE((*end)["items"].AsInteger(), 1);
  EXPECT_EQ((*end)["first_heading"].AsString(), "What the photo shows");

  // Each picture shows a drawn window, and the three differ.
  for (const Shot* shot : {&launch, &streaming, &finished})
    EXPECT_GT(shot->colours, 16u);
  EXPECT_NE(launch.rgb, streaming.rgb);
  EXPECT_NE(streaming.rgb, finished.rgb);
}

}  // namespace
}  // namespace first_run
