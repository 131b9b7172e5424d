// "Check for updates" on the launch page against the service stand-in, with
// the network settings scripts/run.sh writes: the stand-in is the update
// service, no update key is named and the library's road is left as the
// build has it. Every check reaches the stand-in and ends on the page, at
// 1600x1000 and at 800x600: with "No update was found.", the version the
// stand-in offers, or why the check failed, when the service answers with
// an error and when it takes the query and never answers. Screenshots go
// to artifacts/chat_window/update_check_*.png.
#include <gtest/gtest.h>

#include "update_road_for_test.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process; nothing else here uses glib.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window::update_road {
namespace {

constexpr char kFailed[] = "The check for updates failed: ";

// The upgrade-info queries the stand-in took so far.
size_t UpdateQueries(const WindowRun& run) {
  size_t queries = 0;
  std::ifstream in(run.standin_dir() + "/requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    base::json::JsonValue entry;
    queries += entry.ParseFromJson(line.data(), line.size()) ==
                   base::json::kJsonParseOk &&
               entry.IsObject() && entry["kind"].IsString() &&
               entry["kind"].AsString() == "update";
  }
  return queries;
}

// The launch page's push button `name`, scrolled into the view of the
// main window of `height` (a small window holds the page only in part);
// nothing when it is not there.
std::optional<AccessibleNode> ButtonInView(WindowRun* run,
                                           const std::string& name,
                                           int width,
                                           int height) {
  for (int step = 0; step < 30; ++step) {
    std::optional<AccessibleNode> tree = run->WaitForTree(Button(name), 10s);
    if (!tree)
      return std::nullopt;
    const AccessibleNode* button = FindNode(*tree, "push button", name);
    if (!button)
      return std::nullopt;
    if (button->width > 0 && button->height > 0 && button->y >= 0 &&
        button->y + button->height <= height)
      return tree;
    const int was = button->y;
    run->Wheel(width / 2, height / 2, button->y < 0 ? 3 : -3);
    run->WaitForTree(
        [&](const AccessibleNode& t) {
          const AccessibleNode* now = FindNode(t, "push button", name);
          return !now || now->y != was;
        },
        2s);
  }
  return std::nullopt;
}

bool ShowsText(const AccessibleNode& tree, const std::string& prefix) {
  return FindNode(tree, [&](const AccessibleNode& n) {
           return TextOf(n).rfind(prefix, 0) == 0;
         }) != nullptr;
}

TEST(UpdateCheckEndToEnd, EndsWithNoneTheOfferOrWhyItFailed) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path.empty());
  const fs::path updates = fs::path(scratch.path) / "updates";
  fs::create_directories(updates);
  ::setenv("TAVELIN_STANDIN_UPDATES", updates.c_str(), 1);

  WindowRun run;
  WindowRun::Options options;
  options.update_service = true;
  options.screen = "2560x1440x24";
  std::string error;
  ASSERT_TRUE(run.Start(options, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(OpenLaunchPage(&run));
  // The check takes the road the library offers once it has said whether
  // it offers one; either road ends the same way on the page.
  std::string log;
  const std::string ability = WaitForAbility(run, scratch.path, &log);
  EXPECT_FALSE(ability.empty()) << Tail(log);

  struct Case {
    const char* name;
    std::string manifest;  // empty: none
    std::string answer;    // the stand-in's answer.json; empty: none
    // The page's words once the check ended: the status, or the start of
    // the failure.
    std::string status;
    std::string failure;
  } const cases[] = {
      {"none", "", "", "No update was found.", ""},
      {"offer", Manifest("unsigned", "1"), "", "A new version is available.",
       ""},
      {"error", "", R"({"status": 503})", "", kFailed},
      // The check's own time-out ends it, before the page gives up.
      {"silence", "", R"({"silent": true})", "", kFailed},
  };
  const struct { int width, height; } sizes[] = {{1600, 1000}, {800, 600}};
  for (const auto& size : sizes) {
    ASSERT_TRUE(run.Resize(size.width, size.height));
    const std::string suffix =
        std::to_string(size.width) + "x" + std::to_string(size.height);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + suffix);
      std::error_code ec;
      fs::remove(updates / "manifest.json", ec);
      fs::remove(updates / "answer.json", ec);
      if (!c.manifest.empty())
        util::crypto::test::WriteWholeFile((updates / "manifest.json").string(),
                                           c.manifest);
      if (!c.answer.empty())
        util::crypto::test::WriteWholeFile((updates / "answer.json").string(),
                                           c.answer);
      const size_t queries = UpdateQueries(run);
      std::optional<AccessibleNode> tree =
          ButtonInView(&run, "Check for updates", size.width, size.height);
      ASSERT_TRUE(tree) << Describe(run.ReadTree().value_or(AccessibleNode()))
                        << Tail(run.Output());
      ASSERT_TRUE(
          run.Click(*FindNode(*tree, "push button", "Check for updates")));
      // An offer's version line can come a moment after its status line.
      auto ended = [&](const AccessibleNode& t) {
        if (!c.failure.empty())
          return ShowsText(t, c.failure);
        return ShowsText(t, c.status) &&
               (std::string(c.name) != "offer" ||
                ShowsText(t, std::string("Version ") + kNewVersion));
      };
      // The shell's check gives up after 30 s; the page after 45 s.
      tree = run.WaitForTree(ended, 120s);
      ASSERT_TRUE(tree && ended(*tree))
          << (tree ? Describe(*tree) : "") << UpdaterLog(run, scratch.path);
      EXPECT_GT(UpdateQueries(run), queries) << "no query reached the service";
      EXPECT_FALSE(ShowsText(*tree, "Checking for updates"));
      if (!c.failure.empty()) {
        // Why, in words, and not the page's own give-up.
        const AccessibleNode* failure =
            FindNode(*tree, [&](const AccessibleNode& n) {
              return TextOf(n).rfind(c.failure, 0) == 0;
            });
        EXPECT_GT(TextOf(*failure).size(), c.failure.size());
        EXPECT_EQ(TextOf(*failure).find("no answer came in time"),
                  std::string::npos)
            << TextOf(*failure);
      }
      EXPECT_FALSE(
          run.Screenshot("update_check_" + std::string(c.name) + "_" + suffix)
              .empty());
      if (std::string(c.name) == "offer") {
        EXPECT_TRUE(ShowsText(*tree, std::string("Version ") + kNewVersion))
            << Describe(*tree);
        // Declined: the next check starts from a page without an offer.
        std::optional<AccessibleNode> later =
            ButtonInView(&run, "Later", size.width, size.height);
        ASSERT_TRUE(later);
        ASSERT_TRUE(run.Click(*FindNode(*later, "push button", "Later")));
        ASSERT_TRUE(run.WaitForTree(
            [](const AccessibleNode& t) {
              return FindNode(t, "push button", "Later") == nullptr;
            },
            20s));
      }
    }
  }
  fs::remove(updates / "answer.json");
  EXPECT_EQ(run.StopShell(), 0) << Tail(run.Output());
  ::unsetenv("TAVELIN_STANDIN_UPDATES");
}

}  // namespace
}  // namespace chat_window::update_road
