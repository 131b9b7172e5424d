// Every page of the main window in both themes at the largest and the
// smallest window size: the real tavelin with its built-in content package
// against the service stand-in, a probe added to each page that reports
// its colours and the boxes that must hold still; screenshots of each page,
// size and theme under <build>/artifacts/page_looks/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "probe_reports_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"
#include "window_x.h"

namespace chat_window {
namespace page_looks_test {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using tavelin::test::MarksIn;
using namespace std::chrono_literals;

constexpr char kMark[] = "page_looks_mark ";
constexpr char kPart[] = "page_looks_part ";
const char* const kPages[] = {"chat.html",      "settings.html",
                              "favorites.html", "memory.html",
                              "projects.html",  "project-knowledge.html"};
// The tour the probe's F8 follows, ending on the knowledge page.
const char* const kTour[] = {"chat",   "settings", "favorites",
                             "memory", "projects", "project-knowledge"};
// Half a pixel of rounding is no move.
constexpr double kSlack = 0.5;

// The JSON array of numbers `a` as doubles.
std::vector<double> Numbers(const JsonValue& a) {
  std::vector<double> out;
  for (size_t i = 0; i < a.Size(); ++i)
    out.push_back(a[i].AsReal());
  return out;
}

// Whether two lists of boxes ([left, top, width] each) are the same.
bool SameBoxes(const JsonValue& a, const JsonValue& b) {
  if (a.Size() != b.Size() || a.Size() == 0)
    return false;
  for (size_t i = 0; i < a.Size(); ++i) {
    const std::vector<double> x = Numbers(a[i]);
    const std::vector<double> y = Numbers(b[i]);
    if (x.size() != y.size())
      return false;
    for (size_t k = 0; k < x.size(); ++k) {
      if (std::fabs(x[k] - y[k]) > kSlack)
        return false;
    }
  }
  return true;
}

// The relative luminance of "#rrggbb".
double Luminance(const std::string& hex) {
  if (hex.size() != 7)
    return -1;
  double out = 0;
  const double weights[] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    const double s = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
    out += weights[i] *
           (s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4));
  }
  return out;
}

class PageLooksTest : public WindowRunTest {
 protected:
  // A click at a place the probe reported.
  bool ClickAt(const JsonValue& at) {
    return at.Size() == 2 && run_.Click(static_cast<int>(at[0].AsInteger()),
                                        static_cast<int>(at[1].AsInteger()));
  }

  // Opens the list a click at `at` opens (a window of its own over the
  // page), keeps a picture of it as `path` and closes it again: dark or
  // light as the theme is.
  void CheckOpenList(const JsonValue& at, bool dark, const fs::path& path) {
    const std::vector<unsigned long> before = run_.VisibleWindows();
    ASSERT_TRUE(ClickAt(at));
    unsigned long list = 0;
    base::threading::test::WaitUntil(
        [&] {
          for (unsigned long window : run_.VisibleWindows()) {
            if (std::find(before.begin(), before.end(), window) == before.end())
              list = window;
          }
          return list != 0;
        },
        20000);
    ASSERT_NE(list, 0u) << "no open list";
    double grey = -1;
    std::string said;
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return SaveWindowPng(list, path.string(), &said, &grey); }, 5000))
        << said;
    if (dark)
      EXPECT_LT(grey, 0.35) << "the open list is light in the dark theme";
    else
      EXPECT_GT(grey, 0.65) << "the open list is dark in the light theme";
    ASSERT_TRUE(run_.Key("Escape"));
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return run_.VisibleWindows().size() == before.size(); }, 20000));
  }

  // The newest report of a load after `after_visit` that `ready` takes;
  // null data and a failure naming `what` after `limit`.
  JsonValue WaitMark(const std::string& what,
                     int64_t after_visit,
                     const std::function<bool(const JsonValue&)>& ready,
                     std::chrono::milliseconds limit = 60s) {
    JsonValue newest;
    const bool held = base::threading::test::WaitUntil(
        [&] {
          const std::vector<JsonValue> marks =
              MarksIn(run_.LogLines("page_looks_"), kMark, kPart);
          if (marks.empty())
            return false;
          newest = marks.back();
          return newest["visit"].AsInteger() > after_visit && ready(newest);
        },
        limit.count());
    if (held)
      return newest;
    ADD_FAILURE() << "timed out waiting for " << what
                  << "; last report: " << newest.ToCompactString() << "\n"
                  << TailOf(run_.Output(), 3000);
    return JsonValue();
  }
};

struct Round {
  std::string theme;
  int width;
  int height;
  // What goes back from the knowledge page to the projects page.
  std::string back_key;
};

TEST_F(PageLooksTest, EveryPageFollowsTheThemeAndHoldsStill) {
  WindowRun::Options options;
  options.accessibility = false;
  options.screen = "1920x1200x24";
  options.artifacts = "page_looks";
  options.package_source = TAVELIN_CONTENT_DIR;
  options.prepare_package = [](const std::string& dir) {
    const fs::path probe = fs::path(TAVELIN_SOURCE_DIR) / "tests" /
                           "chat_window" / "page_looks_probe.js";
    fs::copy_file(probe, fs::path(dir) / "page_looks_probe.js",
                  fs::copy_options::overwrite_existing);
    for (const char* page : kPages) {
      std::ifstream in(fs::path(dir) / page);
      std::string html((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
      const size_t body_end = html.rfind("</body>");
      ASSERT_NE(body_end, std::string::npos) << page;
      html.insert(body_end, "<script src=\"page_looks_probe.js\"></script>\n");
      std::ofstream(fs::path(dir) / page, std::ios::trunc) << html;
    }
  };
  std::string error;
  ASSERT_TRUE(run_.Start(options, &error)) << error;

  JsonValue now = WaitMark(
      "the signed-in chat page", 0,
      [](const JsonValue& m) {
        return m["page"].AsString() == "chat" && m["ready"].AsBoolean();
      },
      180s);
  ASSERT_TRUE(now.IsObject());
  int64_t visit = now["visit"].AsInteger() - 1;

  const Round rounds[] = {{"light", 1600, 1000, "Escape"},
                          {"light", 800, 600, "alt+Left"},
                          {"dark", 800, 600, "Escape"},
                          {"dark", 1600, 1000, "alt+Left"}};
  for (const Round& round : rounds) {
    const std::string size =
        std::to_string(round.width) + "x" + std::to_string(round.height);
    SCOPED_TRACE(size + " " + round.theme);
    const bool dark = round.theme == "dark";
    ASSERT_TRUE(run_.Resize(round.width, round.height));
    ASSERT_TRUE(run_.Key(dark ? "F7" : "F6"));
    for (const char* page : kTour) {
      SCOPED_TRACE(page);
      now = WaitMark(
          std::string(page) + " settled", visit, [&](const JsonValue& m) {
            return m["page"].AsString() == page && m["ready"].AsBoolean() &&
                   m["w"].AsInteger() == round.width &&
                   m["h"].AsInteger() == round.height &&
                   m["dark"].AsBoolean() == dark;
          });
      ASSERT_TRUE(now.IsObject());
      visit = now["visit"].AsInteger();
      EXPECT_EQ(now["problem"].AsString(), "") << now.ToCompactString();
      EXPECT_FALSE(now.Contain("probe_error")) << now.ToCompactString();
      const std::string shot =
          run_.Screenshot(std::string(page) + "_" + size + "_" + round.theme);
      EXPECT_FALSE(shot.empty());
      // The page itself, the engine's own parts with it, and every text on
      // it readable.
      EXPECT_EQ(now["scheme"].AsString(), round.theme);
      const double ground = Luminance(now["body_bg"].AsString());
      if (dark)
        EXPECT_LT(ground, 0.05) << now["body_bg"].AsString();
      else
        EXPECT_GT(ground, 0.8) << now["body_bg"].AsString();
      EXPECT_EQ(now["low"].Size(), 0u) << now["low"].ToCompactString();

      const std::string name = page;
      if (name == "chat") {
        // The projects to move the ticked conversations into.
        const JsonValue& picker = now["picker"];
        EXPECT_TRUE(picker["shown"].AsBoolean()) << picker.ToCompactString();
        EXPECT_GT(picker["projects"].AsInteger(), 0);
        EXPECT_GE(picker["ratio"].AsReal(), 4.5) << picker.ToCompactString();
        for (double option : Numbers(picker["options"]))
          EXPECT_GE(option, 4.5) << picker.ToCompactString();
        // Its open list, a window of its own over the page, in the theme.
        CheckOpenList(
            picker["at"], dark,
            fs::path(shot).parent_path() /
                ("chat_move_into_" + size + "_" + round.theme + ".png"));
      } else if (name == "settings") {
        // The status line came without moving a row.
        EXPECT_NE(now["status"].AsString(), "");
        EXPECT_TRUE(SameBoxes(now["rows_before"], now["rows_after"]))
            << now["rows_before"].ToCompactString() << " then "
            << now["rows_after"].ToCompactString();
      } else if (name == "favorites") {
        // Before the list, with it, and on every tab chosen, the tabs
        // stand where they stood.
        const JsonValue& tabs = now["tabs"];
        ASSERT_GE(tabs.Size(), 2u);
        for (size_t i = 1; i < tabs.Size(); ++i) {
          EXPECT_TRUE(SameBoxes(tabs[0], tabs[i]))
              << i << ": " << tabs.ToCompactString();
        }
      } else if (name == "project-knowledge") {
        EXPECT_GT(now["files"].AsInteger(), 0);
        EXPECT_EQ(now["layouts"].AsInteger(), 1) << now.ToCompactString();
        if (&round == &rounds[std::size(rounds) - 1]) {
          // The list loses its longest name: the columns stay.
          const JsonValue listed = now["columns"];
          ASSERT_TRUE(run_.Key("F4"));
          now = WaitMark(
              "the knowledge page after a delete", visit - 1,
              [](const JsonValue& m) { return m["deleted"].AsString() != ""; });
          ASSERT_TRUE(now.IsObject());
          EXPECT_EQ(now["layouts"].AsInteger(), 1) << now.ToCompactString();
          EXPECT_TRUE(SameBoxes(listed, now["columns"]))
              << listed.ToCompactString() << " then "
              << now["columns"].ToCompactString();
        }
        // Back to the projects page on the key, then home.
        ASSERT_TRUE(run_.Key(round.back_key));
        now = WaitMark("the projects page after " + round.back_key, visit,
                       [](const JsonValue& m) {
                         return m["page"].AsString() == "projects";
                       });
        ASSERT_TRUE(now.IsObject());
        visit = now["visit"].AsInteger();
        ASSERT_TRUE(run_.Key("F9"));
        now = WaitMark("the chat page", visit, [](const JsonValue& m) {
          return m["page"].AsString() == "chat" && m["ready"].AsBoolean();
        });
        ASSERT_TRUE(now.IsObject());
        visit = now["visit"].AsInteger() - 1;
        continue;
      }
      ASSERT_TRUE(run_.Key("F8"));
    }
  }

  // Opened again, the application starts in the dark theme it was left
  // in, its pages' own parts with it. The new shell's pages count their
  // loads afresh: only its reports are newer than the last one.
  const int64_t stopped_at = now["t"].AsInteger();
  ASSERT_EQ(run_.StopShell(), 0);
  ASSERT_TRUE(run_.StartShell(&error)) << error;
  now = WaitMark(
      "the chat page after the restart", 0,
      [&](const JsonValue& m) {
        return m["t"].AsInteger() > stopped_at &&
               m["page"].AsString() == "chat" && m["ready"].AsBoolean() &&
               m["dark"].AsBoolean();
      },
      180s);
  ASSERT_TRUE(now.IsObject());
  EXPECT_EQ(now["scheme"].AsString(), "dark");
  EXPECT_EQ(now["low"].Size(), 0u) << now["low"].ToCompactString();
  const std::string shot = run_.Screenshot("chat_restarted_dark");
  EXPECT_FALSE(shot.empty());
  CheckOpenList(now["picker"]["at"], true,
                fs::path(shot).parent_path() / "chat_move_into_restarted.png");
}

}  // namespace
}  // namespace page_looks_test
}  // namespace chat_window
