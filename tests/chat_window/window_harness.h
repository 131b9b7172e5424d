// Reads the real shell's main window as a user and an assistive tool see it:
// tavelin with the real libquenmark.so and its built-in content package on
// an X server of the test's own, HOME and XDG_* in a temporary folder, the
// service stand-in as scripts/run.sh starts it, and a private session bus
// with the accessibility bus on it, through which the window's accessible
// tree (roles, names, text) is read. Keys and clicks go in through xdotool;
// screenshots go to <build>/artifacts/chat_window/. Every process is
// ended by its pid when the run ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webshell/testing/log_texts.h"

// libdbus's.
struct DBusConnection;

namespace webshell::testing {
class TestDisplay;
}

namespace chat_window {

// One element of the accessible tree.
struct AccessibleNode {
  std::string role;  // as the accessibility bus names it: "push button"
  std::string name;
  std::string text;  // the text interface's whole text, when it has one
  // Its state names as the bus gives them ("focused", "pressed",
  // "enabled", ...), and where it is in the window's coordinates.
  std::vector<std::string> states;
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<AccessibleNode> children;

  bool Has(const std::string& state) const;
};

// Whether `node` is there and has `state`: a node a changing page has
// taken away (null from a look-up) has none, so that a wait goes on.
bool HasState(const AccessibleNode* node, const std::string& state);

// The first node (depth first) for which `match` holds, or null.
const AccessibleNode* FindNode(
    const AccessibleNode& root,
    const std::function<bool(const AccessibleNode&)>& match);
// The first node of `role` whose name begins with `name_prefix`.
const AccessibleNode* FindNode(const AccessibleNode& root,
                               const std::string& role,
                               const std::string& name_prefix);
// Every node (depth first) for which `match` holds.
std::vector<const AccessibleNode*> FindAll(
    const AccessibleNode& root,
    const std::function<bool(const AccessibleNode&)>& match);
// The text a reader hears for `node`: its own text with each embedded
// child (the text interface's U+FFFC) replaced by that child's text, or its
// children's text joined when it has none of its own.
std::string TextOf(const AccessibleNode& node);
// The tree as indented lines, for a failure's message.
std::string Describe(const AccessibleNode& root, size_t limit = 8000);

class WindowRun {
 public:
  struct Options {
    // Added to the stand-in's command line (run.sh passes --instant for
    // --standin-instant).
    std::vector<std::string> standin_flags;
    // The stand-in's chat_road.json; empty: none.
    std::string control_json;
    // Serve the long connection too, as scripts/run.sh does (its pushes
    // after each sign-in, its control line at lc_control_port()).
    bool long_connection = false;
    // The program to start; empty: the build's tavelin.
    std::string executable;
    // When set, the settings document's "update" member: this key and the
    // stand-in as the web service origin.
    std::string update_public_key;
    // The stand-in as the web service origin without a key, as
    // scripts/run.sh names it (update_public_key gives one instead).
    bool update_service = false;
    // When set, what the stand-in serves for the desktop's remote
    // configuration (the form of its remote_config/10001.json), pulled by
    // tavelin under a key pair of the run. Only a build made with remote
    // configuration texts pulls at all (BuildPullsRemoteConfig).
    std::string remote_config;
    // The X server's screen ("2560x1440x24"); empty: the display's default
    // (1280x1024). A window is only seen whole (and shot) inside it.
    std::string screen;
    // When set, the content package is this folder's copy, put where the
    // shell finds it before its built-in one, and `prepare_package` (when
    // set) may change the copy (its folder given) before tavelin starts:
    // a test adds its probe to a page so.
    std::string package_source;
    std::function<void(const std::string&)> prepare_package;
    // Set in tavelin's environment (a sound server's address, say), at
    // every start of the shell.
    std::map<std::string, std::string> shell_environment;
    // The folder under <build>/artifacts/ that screenshots go to; empty:
    // "chat_window".
    std::string artifacts;
    // Whether the test reads the window's accessible tree (ReadTree and
    // what is built on it). Only then does the shell load the toolkit's
    // accessibility bridge, on an accessibility bus of the run, and run
    // under a sanitizer with the slow unwinder the bridge's leaks need to be
    // told from ours (window_harness.cc). A run that only acts through the
    // X server and reads the page's log or the stand-in is spared both:
    // the unwinder alone is a third or more of the shell's time.
    bool accessibility = true;
  };

  // Whether tavelin was built with the remote configuration's texts, which
  // it signs its pulls with; without them it never pulls, and every key
  // reads as its default.
  static bool BuildPullsRemoteConfig();

  WindowRun();
  ~WindowRun();
  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;

  // Starts the display, the buses, the stand-in and tavelin. False, with
  // `error` set, when a part does not come up.
  bool Start(const Options& options, std::string* error);

  // tavelin's accessible tree as it is now, or nothing when the
  // application is not (yet) on the accessibility bus (or the run was
  // started without it: Options::accessibility, said on standard error).
  std::optional<AccessibleNode> ReadTree();
  // Reads the tree until `ready` holds for it or `limit` passes; the last
  // tree read (or nothing). This and every other bound of the run is
  // stretched by the build's test time factor
  // (base/threading/test_time_factor.h).
  std::optional<AccessibleNode> WaitForTree(
      const std::function<bool(const AccessibleNode&)>& ready,
      std::chrono::milliseconds limit);
  // Why the last read (ReadTree) gave no tree, with how many reads of the
  // last WaitForTree came to nothing; empty when the last read gave one.
  // A read gives none rather than part of the tree when a question on the
  // bus went unanswered (a loaded shell answering late), so that a window
  // the test waits for is never taken for an empty one. With
  // CHAT_WINDOW_TREE_TROUBLE set in the test's environment, each read that
  // gives none says why on standard error as it happens.
  std::string TreeTrouble() const;

  // The X window of tavelin's main window (0 when none is mapped yet),
  // whatever tooltip or popup of the process is shown beside it.
  unsigned long MainWindow();
  // Every mapped top-level X window of tavelin, in the X server's order.
  std::vector<unsigned long> VisibleWindows();
  // Puts the pointer in the middle of `node` without clicking.
  bool Hover(const AccessibleNode& node);
  // Raises an X window above its siblings.
  bool Raise(unsigned long window);
  // Puts the main window at the screen's top left corner and makes it
  // `width` x `height`, as a person drags its edges (the X server has no
  // window manager holding it to the window's minimum); true once the X
  // server reports that size.
  bool Resize(int width, int height);
  // xdotool on the main window: keys ("ctrl+n", "Escape"), text, a click at
  // window coordinates.
  bool Key(const std::string& keys);
  bool Type(const std::string& text, int delay_ms = 20);
  bool Click(int x, int y);
  // A click in the middle of `node`, as a pointer user would.
  bool Click(const AccessibleNode& node);
  // Turns the mouse wheel at window coordinates: `clicks` notches up
  // (positive) or down (negative).
  bool Wheel(int x, int y, int clicks);
  // The text on the X server's clipboard (the CLIPBOARD selection), read
  // as another application pastes it; nothing when none can be read.
  std::optional<std::string> Clipboard();
  // A screenshot of the main window as <build>/artifacts/<the run's
  // artifacts folder>/`name`.png; its path, or empty on failure. With
  // `mean_grey`, the shot's mean grey level (window_x.h's MeanGrey).
  std::string Screenshot(const std::string& name, double* mean_grey = nullptr);

  // Ends tavelin (SIGTERM, then SIGKILL); its exit status, or -1.
  int StopShell();
  // Starts tavelin again on the same folders, buses and stand-in (after
  // StopShell), as a person reopens the application.
  bool StartShell(std::string* error);
  // Ends the stand-in and starts it again on the same port and folders
  // (what it keeps of conversations included), as scripts/run.sh does at
  // every start: the shell's settings stay valid. After StopShell; not
  // with Options::long_connection.
  bool RestartStandin(std::string* error);
  // Waits at most `limit` for the shell to end by itself; its exit status
  // (128 + the signal that ended it), or -1 while it still runs (it is left
  // running).
  int WaitForShellExit(std::chrono::milliseconds limit);
  // Takes `pid` as the shell of the run: a process the shell started in
  // its place (after WaitForShellExit). Not a child of the run: it is
  // ended by its pid when the run ends.
  void AdoptShell(pid_t pid);

  // The pids of every process of the run still running (the shell and its
  // web processes, the stand-in, the buses and the accessibility registry),
  // for a test that they all go with the run.
  std::vector<pid_t> RunProcesses() const;

  int port() const { return port_; }
  // The long connection's control line (Options::long_connection); 0 when
  // none.
  int lc_control_port() const { return lc_control_port_; }
  pid_t shell_pid() const { return shell_pid_; }
  const std::string& root() const;
  const std::string& standin_dir() const { return standin_dir_; }
  std::string Output() const;
  // The chat page's own lines in the application's log (what it dropped or
  // refused without a word on screen), oldest first.
  std::string PageLog() const;
  // The lines of the application's log that hold `part`. The log is
  // written in batches a moment apart: a line a test waits for comes, but
  // not at once.
  std::string LogLines(const std::string& part) const;

 private:
  // Moves the pointer to window coordinates, then waits until no tooltip
  // stands between it and the window.
  bool MoveTo(unsigned long window, int x, int y);
  bool StartBuses(std::string* error);
  bool StartStandin(const Options& options, std::string* error);
  bool PreparePackage(const Options& options, std::string* error);
  void EndAll();

  std::unique_ptr<webshell::testing::TestDisplay> display_;
  std::string standin_dir_;
  std::string bus_dir_;
  pid_t session_bus_pid_ = -1;
  pid_t launcher_pid_ = -1;
  pid_t standin_pid_ = -1;
  std::vector<std::string> standin_argv_;
  pid_t shell_pid_ = -1;
  bool shell_adopted_ = false;
  std::string executable_;  // empty: the build's
  std::map<std::string, std::string> shell_environment_;
  std::string artifacts_ = "chat_window";
  bool accessibility_ = true;
  // The sanitizer's options for the shell (Start), set for its start only.
  std::string shell_asan_options_;
  unsigned long main_window_ = 0;  // of the running shell, once found
  int port_ = 0;
  int lc_control_port_ = 0;
  int starts_ = 0;
  // The log files as read so far (LogLines).
  mutable webshell::testing::LogTexts log_texts_;
  // The run's own connection to its accessibility bus.
  DBusConnection* a11y_bus_ = nullptr;
  // What each object on it implements, by bus name and path, as read so
  // far (accessible_tree.cc); forgotten with the bus.
  std::map<std::string, std::vector<std::string>> known_interfaces_;
  // Why the last read gave no tree (empty: it gave one), and the reads of
  // the last WaitForTree that gave none.
  std::string tree_trouble_;
  int unread_trees_ = 0;
};

// The accessible tree of the object `path` of the process that holds the
// bus name `name` on `bus`, every call on it bounded by `call_timeout_ms`;
// `interfaces` keeps what each object implements between reads. Nothing,
// with `trouble` set, when a question went unanswered or the root gave no
// role: a process too busy to answer is not an empty window.
std::optional<AccessibleNode> ReadBusTree(
    DBusConnection* bus,
    const std::string& name,
    const std::string& path,
    int call_timeout_ms,
    std::map<std::string, std::vector<std::string>>* interfaces,
    std::string* trouble);

// Whether a process of that pid still runs (a zombie does not count).
bool ProcessRuns(pid_t pid);

}  // namespace chat_window
