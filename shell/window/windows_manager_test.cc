// The windows manager on a real application: the main window's creation and
// show logic, hiding, the window registry and saved placement. Each case
// runs in a child process with the stand-in library bound.
#include "window/windows_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "content/web_db.h"
#include "records/window_records.h"
#include "window/placement.h"
#include "window/window_registry.h"
#include "window/window_test_support.h"
#include "window_builder/page_url.h"

namespace tavelin::window {
namespace {

using bridge::testing::RunInChildProcess;
using testing::ShellHarness;
using webshell::testing::RunMainLoopUntil;

// Counts the window events of one kind per label.
struct EventCounter {
  // The handler stores `this`, so the counter must stay where it is while events of its kind can
  // arrive. Each event adds one entry, so a window shown twice is listed twice.
  explicit EventCounter(webshell::App& app, webshell::WindowEventKind kind) {
    app.AddWindowEventHandler([this, kind](webshell::Window& window,
                                           const webshell::WindowEvent& event) {
      if (event.kind == kind)
        labels.push_back(window.label());
    });
  }
  size_t Count(const std::string& label) const {
    return std::count(labels.begin(), labels.end(), label);
  }
  std::vector<std::string> labels;
};

// Judges by the main window's address alone, not by a load event; false while there is no main
// window.
bool MainPageFinished(webshell::App& app) {
  auto main = app.GetWindow(kMainWindowLabel);
  return main && main->Url().find(kMainWindowPage) != std::string::npos;
}

TEST(WindowsManagerTest, MainIsMadeHiddenOnTheLaunchPageWithItsParameters) {
  RunInChildProcess([] {
    ShellHarness shell;
    bool finished = false;
    // Added before setup, so the first finished load cannot pass unseen.
    shell.app().AddPageLoadHandler(
        [&](webshell::Window& window, const webshell::PageLoadEvent& event) {
          if (window.label() == kMainWindowLabel &&
              event.kind == webshell::PageLoadKind::kFinished)
            finished = true;
        });
    setup_windows_manager(shell.app(), shell.state());
    auto main = shell.app().GetWindow(kMainWindowLabel);
    ASSERT_TRUE(main);
    ASSERT_TRUE(RunMainLoopUntil([&] { return finished; }));
    // Nobody asked for a show, so the finished load must leave the window hidden.
    EXPECT_FALSE(main->IsVisible());
    EXPECT_FALSE(main->Title().empty());
    const std::string url = main->Url();
    // rfind with position 0 tests for a prefix. The prefix stops at app_lang= because the language
    // depends on the machine that runs the test.
    EXPECT_EQ(url.rfind("halvenor://tavelin/chat.html?app_theme=system&"
                        "app_lang=",
                        0),
              0u)
        << url;
    EXPECT_NE(url.find("&system_lang="), std::string::npos) << url;
    // The page and what it loads are in the shell's own package.
    EXPECT_EQ(shell.AnswerFor(kMainWindowPage), 200);
    // These requests come from the page itself while it loads. AnswerFor gives 0 for a part not
    // yet requested, so a missing reference fails as clearly as a missing part.
    for (const char* part : {"chat.css", "theme.js", "chat.js", "markdown.js",
                             "vendor/marked.min.js", "vendor/purify.min.js"})
      EXPECT_EQ(shell.AnswerFor(part), 200) << part;
    // Comparing with an empty list makes a failure print each unserved address with its status.
    EXPECT_EQ(shell.NotServed(), std::vector<std::string>());

    auto start = shell.log().With("[trace] windows manager setup start");
    auto end = shell.log().With("[trace] windows manager setup end");
    EXPECT_EQ(start.size(), 1u);
    EXPECT_EQ(end.size(), 1u);
    // Setup hands the creation's outcome on exactly once: one success line in the log and one
    // analytics call.
    EXPECT_EQ(shell.log().With("webview2 create success").size(), 1u);
    auto ready = shell.CallsWith(R"("MV501":"webview2_ready")");
    EXPECT_EQ(ready.size(), 1u);
    EXPECT_EQ(open_window_count(), 1u);
  });
}

TEST(WindowsManagerTest, ThePackagesEntryLeadsToTheLaunchPage) {
  RunInChildProcess([] {
    ShellHarness shell;
    webshell::WindowOptions options;
    options.url = content_page_url("");
    options.visible = false;
    std::string error;
    // Created directly on the application, without the windows manager, so neither launch
    // parameters nor saved placement play a part.
    auto entry = shell.app().CreateWindow("entry", options, &error);
    ASSERT_TRUE(entry) << error;
    // The move to the launch page happens while the loop runs; the address is the sign that it
    // took place.
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return entry->Url().find("launch.html") != std::string::npos;
    })) << entry->Url();
    EXPECT_EQ(shell.AnswerFor(""), 200);
    EXPECT_EQ(shell.AnswerFor("launch.html"), 200);
    EXPECT_EQ(shell.NotServed(), std::vector<std::string>());
  });
}

TEST(WindowsManagerTest, AShowAskedBeforeTheFirstLoadHappensOnceThen) {
  RunInChildProcess([] {
    ShellHarness shell;
    // Counts shows from before setup, so an early show of the main window would be noticed.
    EventCounter shown(shell.app(), webshell::WindowEventKind::kShown);
    setup_windows_manager(shell.app(), shell.state());
    // Asked twice, once from another thread, before the page has loaded.
    EXPECT_TRUE(show_and_focus_main(shell.app()).ok());
    // Starts as a failure, so the check below passes only if the thread stored a success.
    ShellResult<void> from_thread = ShellError::Failed();
    std::atomic<bool> asked{false};
    std::thread asker([&] {
      from_thread = show_and_focus_main(shell.app());
      asked = true;
    });
    // The asker waits for the main thread, which runs here.
    ASSERT_TRUE(RunMainLoopUntil([&] { return asked.load(); }));
    asker.join();
    EXPECT_TRUE(from_thread.ok());
    auto main = shell.app().GetWindow(kMainWindowLabel);
    ASSERT_TRUE(main);
    // Both requests have returned success, yet they only set the mark.
    EXPECT_EQ(shown.Count(kMainWindowLabel), 0u);
    ASSERT_TRUE(RunMainLoopUntil([&] { return main->IsVisible(); }));
    // Runs the loop a little longer, so that a second show, if the two requests led to one each,
    // would arrive and be counted.
    webshell::testing::RunMainLoopFor(200);
    EXPECT_EQ(shown.Count(kMainWindowLabel), 1u);

    // Once loaded, a show is at once; a hidden main is shown again.
    ASSERT_TRUE(hide_window_by_label(shell.app(), kMainWindowLabel).ok());
    EXPECT_FALSE(main->IsVisible());
    ASSERT_TRUE(show_and_focus_main(shell.app()).ok());
    EXPECT_TRUE(main->IsVisible());
    // One show at the first load plus this direct one make two.
    EXPECT_EQ(shown.Count(kMainWindowLabel), 2u);
  });
}

TEST(WindowsManagerTest, WithoutSetUpTheOperationsRefuse) {
  RunInChildProcess([] {
    ShellHarness shell;
    // These two need the stored application and state, so they refuse although a working
    // application is passed to the first.
    EXPECT_EQ(show_and_focus_main(shell.app()).error().kind(),
              ShellError::Kind::kInitFailed);
    EXPECT_EQ(add_window_option("x", {}).error().kind(),
              ShellError::Kind::kInitFailed);
    EXPECT_EQ(window_by_label(kMainWindowLabel), nullptr);
    EXPECT_TRUE(webview_windows().empty());
    // Hiding uses only the application it is given, hence NotFound here and not InitFailed.
    EXPECT_EQ(hide_window_by_label(shell.app(), "nothing").error().kind(),
              ShellError::Kind::kNotFound);
  });
}

TEST(WindowsManagerTest, HideAndShowReachThePageWithoutPayload) {
  RunInChildProcess([] {
    ShellHarness shell;
    setup_windows_manager(shell.app(), shell.state());
    ASSERT_TRUE(
        RunMainLoopUntil([&] { return MainPageFinished(shell.app()); }));
    std::vector<std::string> got;
    // The minimize event is listened for although nothing here minimizes; the exact comparison at
    // the end then shows that neither step sends it.
    for (const char* name :
         {"bridge_api://window_show", "bridge_api://window_hide",
          "bridge_api://window_minimize"}) {
      ASSERT_NE(shell.app().Listen(kMainWindowLabel, name,
                                   [&got](const webshell::Event& e) {
                                     got.push_back(e.name + " " + e.payload);
                                   }),
                0u);
    }
    // If the first load has not been reported yet, this show is put off until it is; the wait
    // below covers both cases.
    ASSERT_TRUE(show_and_focus_main(shell.app()).ok());
    ASSERT_TRUE(RunMainLoopUntil([&] { return got.size() == 1; }));
    ASSERT_TRUE(hide_window_by_label(shell.app(), kMainWindowLabel).ok());
    ASSERT_TRUE(RunMainLoopUntil([&] { return got.size() == 2; }));
    // An event without a payload reaches the listener as the JSON text null.
    EXPECT_EQ(got, (std::vector<std::string>{"bridge_api://window_show null",
                                             "bridge_api://window_hide null"}));
  });
}

TEST(WindowsManagerTest, ANewWindowIsAnnouncedAndItsDestructionToTheOthers) {
  RunInChildProcess([] {
    ShellHarness shell;
    std::vector<std::string> created;
    // Added before setup, so the main window's own creation is heard as well.
    add_window_created_listener(
        [&](const std::string& label) { created.push_back(label); });
    setup_windows_manager(shell.app(), shell.state());
    webshell::WindowOptions options;
    options.url = "tray-menu.html";
    options.visible = false;
    ASSERT_TRUE(add_window_option("tray-menu", options).ok());
    // The label is taken now.
    EXPECT_FALSE(add_window_option("tray-menu", options).ok());
    // Two names for three attempts: the refused second "tray-menu" is not announced.
    EXPECT_EQ(created, (std::vector<std::string>{"main", "tray-menu"}));
    // Two lines, since the refused attempt is logged before the label is checked.
    EXPECT_EQ(shell.log().With("[trace] add_window_option: tray-menu").size(),
              2u);
    ASSERT_TRUE(window_by_label("tray-menu"));
    EXPECT_EQ(webview_windows().size(), 2u);
    {
      // The block limits how long the lock is held; creating a window needs the same lock to
      // record it.
      auto controller = shell.state().windows_controller.lock();
      ASSERT_TRUE(controller);
      EXPECT_EQ((*controller)->windows,
                (std::vector<std::string>{"main", "tray-menu"}));
      EXPECT_EQ((*controller)->window_options.count("tray-menu"), 1u);
    }
    std::vector<std::string> got;
    ASSERT_NE(
        shell.app().Listen(
            kMainWindowLabel, "bridge_api://tavelin_tray-menu_window_destroyed",
            [&](const webshell::Event& e) { got.push_back(e.payload); }),
        0u);
    {
      auto controller = shell.state().windows_controller.lock();
      ASSERT_TRUE(controller);
      // destroy_window changes the controller's own lists, so it is called with the controller
      // locked. On the main thread its look-up and the destruction run directly, without posting.
      EXPECT_TRUE((*controller)->destroy_window("tray-menu").ok());
    }
    ASSERT_TRUE(RunMainLoopUntil([&] { return !got.empty(); }));
    // Two quote characters: the JSON form of an empty text, unlike the bare null of the show and
    // hide events.
    EXPECT_EQ(got, (std::vector<std::string>{"\"\""}));
    EXPECT_EQ(window_by_label("tray-menu"), nullptr);
    EXPECT_EQ(shell.log().With("[trace] will destroy window: tray-menu").size(),
              1u);
    // Lets everything posted so far run, so the check below sees the lists after the destruction
    // has been handled.
    shell.Drain();
    auto controller = shell.state().windows_controller.lock();
    ASSERT_TRUE(controller);
    EXPECT_EQ((*controller)->windows, (std::vector<std::string>{"main"}));

    // Two windows were registered; with this label removed, one is left, and the log line carries
    // that number. Finding exactly one such line shows that nothing before this call had logged
    // it.
    perf_window_destroy("tray-menu");
    EXPECT_EQ(open_window_count(), 1u);
    EXPECT_EQ(shell.log()
                  .With("perf_window_destroy, label: tray-menu, win_num: 1")
                  .size(),
              1u);
  });
}

// The text marker's tool bar and note: none at set-up; asked for at every
// press, made once, hidden; one destroyed is made again at the next need.
TEST(WindowsManagerTest, TheMarkersWindowsAreMadeOnceOnFirstNeed) {
  RunInChildProcess([] {
    ShellHarness shell;
    setup_windows_manager(shell.app(), shell.state());
    // Work that setup may have posted gets its turn first, so the two checks below would catch
    // windows made at start.
    shell.Drain();
    // Asks the application directly, so the check does not depend on the windows manager's own
    // look-up.
    const auto made = [&](const char* label) {
      return shell.app().GetWindow(label) != nullptr;
    };
    // Counts attempts by their log line. The warning for a failed attempt begins with the same
    // words, so a failure would raise the number too.
    const auto creations = [&](const std::string& label) {
      return shell.log().With("pre-create " + label).size();
    };
    EXPECT_FALSE(made("sysmenu"));
    EXPECT_FALSE(made("select-text-note"));

    // Presses in quick succession: one creation.
    for (int press = 0; press < 3; ++press)
      spawn_pre_create_windows(shell.app());
    // Running the loop is what lets the worker task go on: its look-ups and creations are done on
    // this thread.
    ASSERT_TRUE(RunMainLoopUntil(
        [&] { return made("sysmenu") && made("select-text-note"); }));
    for (const char* label : {"sysmenu", "select-text-note"}) {
      SCOPED_TRACE(label);
      EXPECT_FALSE(shell.app().GetWindow(label)->IsVisible());
      EXPECT_TRUE(RunMainLoopUntil([&] { return creations(label) == 1; }));
    }

    {
      // The lock must be gone before the next creation, which records the new window through the
      // same controller.
      auto controller = shell.state().windows_controller.lock();
      ASSERT_TRUE(controller);
      EXPECT_TRUE((*controller)->destroy_window("sysmenu").ok());
    }
    ASSERT_TRUE(RunMainLoopUntil([&] { return !made("sysmenu"); }));
    shell.Drain();
    // Presses go on: one that comes before the window's end has been told
    // finds it made, a later one makes it again.
    ASSERT_TRUE(RunMainLoopUntil([&] {
      // Calls again on every turn: one that meets a running task is dropped, and the next after
      // its end starts a new look.
      spawn_pre_create_windows(shell.app());
      return made("sysmenu");
    }));
    // One creation before the destruction and one after it; the note window was there all along
    // and keeps its single one.
    EXPECT_EQ(creations("sysmenu"), 2u);
    EXPECT_EQ(creations("select-text-note"), 1u);
    // The main window, the tool bar and the note window.
    EXPECT_EQ(webview_windows().size(), 3u);
  });
}

TEST(WindowsManagerTest, PageLoadReportsCarryTheirFiveParameters) {
  RunInChildProcess([] {
    ShellHarness shell;
    // Needs no setup: the report goes out with only the library bound. The negative code and the
    // quotes in the message check the conversion to text and the escaping.
    report_event_page_load("main", "halvenor://tavelin/a.html", "error", -3,
                           "boom \"quoted\"");
    auto calls = shell.CallsWith("\"page_load\"");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(R"("type":1)"), std::string::npos) << calls[0];
    // Every value travels as a JSON string, the number too: -3 arrives as "-3". The inner quotes
    // of the message stay escaped.
    for (const char* part :
         {R"("MV501":"main")", R"("MV502":"halvenor://tavelin/a.html")",
          R"("MV503":"error")", R"("MV504":"-3")",
          R"("MV505":"boom \"quoted\"")"}) {
      EXPECT_NE(calls[0].find(part), std::string::npos) << part << calls[0];
    }
  });
}

TEST(WindowsManagerTest, APlacementIsRestoredInTheNextRun) {
  RunInChildProcess([] {
    ShellHarness shell;
    setup_windows_manager(shell.app(), shell.state());
    webshell::WindowOptions options;
    options.url = "launchbox.html";
    // This size and position differ from those set later, so after the restart they cannot be
    // mistaken for the saved ones.
    options.size = {320, 240};
    options.position = webshell::Position{40, 30};
    ASSERT_TRUE(add_window_option("launchbox", options).ok());
    auto box = window_by_label("launchbox");
    ASSERT_TRUE(box);
    ASSERT_TRUE(RunMainLoopUntil([&] { return box->IsVisible(); }));
    box->SetPosition({210, 160});
    box->SetSize({360, 250});
    // The display server applies a move and a resize separately: wait for
    // both, or the placement saved on hiding may still hold the old size.
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return box->OuterPosition() == webshell::Position{210, 160} &&
             box->OuterSize() == webshell::Size{360, 250};
    }));
    // Hiding is the step that saves the placement; the read from the user's store right after it
    // relies on that.
    ASSERT_TRUE(hide_window_by_label(shell.app(), "launchbox").ok());
    ShellResult<std::string> saved =
        content::user_kv_get(placement_key("launchbox"));
    ASSERT_TRUE(saved.ok());
    EXPECT_NE(saved.value().find("\"x\":210"), std::string::npos)
        << saved.value();
    EXPECT_NE(saved.value().find("\"width\":360"), std::string::npos)
        << saved.value();

    // Lets go of the window before Restart destroys the application it belongs to.
    box.reset();
    shell.Restart();
    setup_windows_manager(shell.app(), shell.state());
    // The same options as in the first run, still asking for 40,30 and 320 by 240: only the saved
    // placement can lead to 210,160 and 360 by 250.
    ASSERT_TRUE(add_window_option("launchbox", options).ok());
    box = window_by_label("launchbox");
    ASSERT_TRUE(box);
    ASSERT_TRUE(RunMainLoopUntil([&] { return box->IsVisible(); }));
    EXPECT_TRUE(RunMainLoopUntil([&] {
      return box->OuterPosition() == webshell::Position{210, 160} &&
             box->OuterSize() == webshell::Size{360, 250};
    })) << box->OuterPosition().x
        << "," << box->OuterPosition().y << " " << box->OuterSize().width << "x"
        << box->OuterSize().height;
  });
}

TEST(WindowsManagerTest,
     AnEarlierVersionsPlacementIsTakenOnceFromTheCommonStore) {
  RunInChildProcess([] {
    ShellHarness shell;
    setup_windows_manager(shell.app(), shell.state());
    const std::string key = placement_key("note");
    // Puts a placement in the common store only, so load_window_placement has to find it there and
    // carry it over.
    ASSERT_TRUE(
        content::global_kv_set(
            key, R"({"width":300,"height":200,"x":50,"y":60,"scale":1})")
            .ok());
    std::optional<records::GeometryWindowInfo> read =
        load_window_placement("note");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->x, 50);
    // The stand-in keeps one map for every store: the calls tell them
    // apart. Removed from the common store, then written per user.
    std::vector<std::string> calls = shell.CallsWith(key);
    // A recorded call starts with model and method; the space after the number keeps method 11
    // from matching a longer number with the same first digits.
    auto removed = std::find_if(calls.begin(), calls.end(), [](auto& line) {
      return line.rfind("kZkv 11 ", 0) == 0;
    });
    ASSERT_NE(removed, calls.end());
    // The search begins at the removal, so a write that came before it would not count. The
    // placement is a JSON text inside the call's JSON arguments, which is why its quotes are
    // looked for with backslashes.
    auto written = std::find_if(removed, calls.end(), [](auto& line) {
      return line.rfind("kZkv 2 ", 0) == 0 &&
             line.find("\\\"x\\\":50") != std::string::npos;
    });
    EXPECT_NE(written, calls.end());
  });
}

TEST(PlacementTest, SavedGeometryIsFittedToTheMonitors) {
  webshell::Monitor left;
  left.position = {0, 0};
  left.size = {1920, 1080};
  left.work_area_position = {0, 0};
  left.work_area_size = {1920, 1040};
  // The two monitors lie side by side: the left covers x from 0 to 1919, the right from 1920 to
  // 3839. Making the right one primary tells a fall-back to the primary monitor, at 1920,0, from
  // one to the origin.
  webshell::Monitor right = left;
  right.position = {1920, 0};
  right.work_area_position = {1920, 0};
  right.primary = true;
  // The saved values are width, height, x, y and scale; the expected ones are position first, then
  // size.
  struct Case {
    const char* what;
    records::GeometryWindowInfo saved;
    Placement expected;
  };
  // Saved values are divided by their scale: 2000,100 at scale 2 becomes 1000,50, and 800 by 600
  // becomes 400 by 300. x 5000 lies past 3839, so that window goes to the primary work area's
  // corner. y -3000 with height 2000 ends at -1000, above both screens, so it goes there too, its
  // height cut from 2000 to the work area's 1040. A scale of 0 is taken as 1.
  const Case cases[] = {
      {"on a monitor", {800, 600, 100, 50, 1.0}, {{100, 50}, {800, 600}}},
      {"saved at scale 2",
       {800, 600, 2000, 100, 2.0},
       {{1000, 50}, {400, 300}}},
      {"on the second monitor",
       {800, 600, 2500, 10, 1.0},
       {{2500, 10}, {800, 600}}},
      {"off every monitor", {800, 600, 5000, 10, 1.0}, {{1920, 0}, {800, 600}}},
      {"above the screen, too tall",
       {800, 2000, 10, -3000, 1.0},
       {{1920, 0}, {800, 1040}}},
      {"a broken scale", {800, 600, 100, 50, 0.0}, {{100, 50}, {800, 600}}},
  };
  for (const Case& c : cases) {
    std::optional<Placement> got = fit_to_monitors(c.saved, {left, right});
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.expected) << c.what;
  }
  // Without monitors there is nothing to fit to, so the result is empty rather than the saved
  // geometry.
  EXPECT_FALSE(fit_to_monitors({800, 600, 0, 0, 1.0}, {}));
}

}  // namespace
}  // namespace tavelin::window
