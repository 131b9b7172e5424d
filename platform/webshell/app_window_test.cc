// The framework end to end, its windows and its package: large entries,
// other origins, the web process's end, windows by label, geometry, files
// dragged over a page, and the run's end.
#include "webshell/app.h"
#include "webshell/app_test_fixture.h"

#include <fstream>
#include <string>

// Present when a sanitizer's allocator runs the heap.
extern "C" size_t __sanitizer_get_current_allocated_bytes()
    __attribute__((weak));

namespace webshell::app_test {
namespace {

// The bytes this process holds now: on a sanitizer's heap, what it counts as
// allocated (its quarantine of freed blocks would swamp the resident size);
// otherwise the resident size.
int64_t HeldBytes() {
  if (&__sanitizer_get_current_allocated_bytes)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(AppTest, LargePackageEntryReachesThePageWithoutBeingHeldWhole) {
  // 160 MiB of zeros, inflated from a package of a few hundred KiB.
  constexpr int64_t kSize = 160ll << 20;
  const std::string dir = temp_.path() + "/big";
  ASSERT_TRUE(util::file::EnsureDirExist(dir));
  std::ofstream(dir + "/index.html") << "<!doctype html><p>big</p>";
  { std::ofstream(dir + "/big.bin"); }
  ASSERT_EQ(::truncate((dir + "/big.bin").c_str(), kSize), 0);
  base::file::FileZipper::Request request;
  request.zip_path = temp_.path() + "/big.pkg";
  request.files = {dir + "/index.html", dir + "/big.bin"};
  ASSERT_EQ(base::file::ZipFiles(request), 0);
  util::file::RemoveFile(dir + "/big.bin");
  std::string error;
  auto provider = OpenZipContent(request.zip_path, &error);
  ASSERT_TRUE(provider) << error;
  ASSERT_TRUE(app_->RegisterUriScheme(
      "grosspkg", MakeContentSchemeHandler(std::move(provider), {"pkg", ""})));
  auto window = OpenPage("big", "grosspkg://pkg/");
  ASSERT_TRUE(window);

  // The page reads the body through and throws it away; what the process
  // holds meanwhile is looked at every few milliseconds.
  const int64_t before = HeldBytes();
  ASSERT_GT(before, 0);
  int64_t peak = before;
  testing::StartInPage(*window, R"JS(fetch('/big.bin').then(async (r) => {
    const reader = r.body.getReader();
    let n = 0;
    for (;;) {
      const {done, value} = await reader.read();
      if (done) return n;
      n += value.length;
    }
  }))JS");
  std::string answer;
  ASSERT_TRUE(RunMainLoopUntil(
      [&] {
        peak = std::max(peak, HeldBytes());
        answer = testing::SettledInPage(*window);
        return !answer.empty();
      },
      60000));
  JsonValue read = testing::ParseJson(answer);
  ASSERT_TRUE(read["ok"].AsBoolean()) << answer;
  EXPECT_EQ(read["value"].AsInteger(), kSize);
  // Held whole, the entry alone would be kSize more. On a loaded machine
  // tens of MiB have been seen in flight between the inflater and a page
  // that reads slowly: the bound is half the entry, far from both.
  EXPECT_LT(peak - before, kSize / 2)
      << "bytes more at the peak while serving " << kSize;
}

TEST_F(AppTest, PagesOfOtherOriginsMayNotInvokeAppCommands) {
  auto window = OpenPage("third", "data:text/html,<p>elsewhere</p>");
  ASSERT_TRUE(window);
  EXPECT_EQ(Eval(*window, "typeof window.__WEBSHELL__"), "\"object\"");
  JsonValue app_command =
      Await(*window, "__WEBSHELL__.invoke('greet', {name: 'x'})");
  EXPECT_FALSE(app_command["ok"].AsBoolean());
  EXPECT_EQ(app_command["error"].AsString(),
            "command greet not allowed on pages of other origins");
  JsonValue plugin =
      Await(*window, "__WEBSHELL__.invoke('plugin:test|echo', {text: 'x'})");
  EXPECT_FALSE(plugin["ok"].AsBoolean());
  ASSERT_FALSE(authorizer_->seen.empty());
  EXPECT_FALSE(authorizer_->seen.back().local);
  EXPECT_EQ(authorizer_->seen.back().url.substr(0, 5), "data:");
}

// A page the window has left is let go: stepping back loads it anew rather
// than bringing back its document, its scripts' state and what it made.
TEST_F(AppTest, APageLeftIsNotKeptForAStepBack) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  Eval(*window, "window.left = 'still here'");
  window->Navigate("halvenor://tavelin/index.html?next");
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return LoadCount("main", PageLoadKind::kFinished) == 2; }));
  Eval(*window, "history.back()");
  ASSERT_TRUE(RunMainLoopUntil([&] {
    return Eval(*window, "location.search") == "\"\"" &&
           Eval(*window, "document.readyState") == "\"complete\"";
  }));
  EXPECT_EQ(Eval(*window, "typeof window.left"), "\"undefined\"");
}

TEST_F(AppTest, WebProcessEndIsReported) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  window->TerminateWebProcess();
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return LoadCount("main", PageLoadKind::kCrashed) == 1; }));
  EXPECT_EQ(page_loads_.back().error, "terminated");
  // The window survives its page and loads again.
  window->Reload();
  EXPECT_TRUE(RunMainLoopUntil(
      [&] { return LoadCount("main", PageLoadKind::kFinished) == 2; }));
}

TEST_F(AppTest, WindowsAreFoundByLabelAndCloseUnlessPrevented) {
  std::vector<std::pair<std::string, WindowEventKind>> events;
  bool keep_open = true;
  app_->AddWindowEventHandler([&](Window& w, const WindowEvent& e) {
    events.emplace_back(w.label(), e.kind);
    if (e.kind == WindowEventKind::kCloseRequested && keep_open)
      e.PreventClose();
  });
  std::string error;
  WindowOptions options;
  options.title = "First";
  options.webview_label = "first-view";
  options.size = {640, 480};
  auto window = app_->CreateWindow("first", options, &error);
  ASSERT_TRUE(window) << error;
  EXPECT_EQ(app_->GetWindow("first"), window);
  EXPECT_EQ(app_->GetWindow("first-view"), window);
  EXPECT_FALSE(app_->CreateWindow("first", options, &error));
  EXPECT_FALSE(
      app_->CreateWindow("other", options, &error));  // view label taken
  EXPECT_EQ(window->Title(), "First");
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return window->IsVisible() && window->NativeHandle() != 0; }));

  auto seen = [&](WindowEventKind kind) {
    return std::count(events.begin(), events.end(),
                      std::make_pair(std::string("first"), kind));
  };
  EXPECT_EQ(seen(WindowEventKind::kCreated), 1);
  EXPECT_GE(seen(WindowEventKind::kShown), 1);

  window->Hide();
  EXPECT_FALSE(window->IsVisible());
  EXPECT_GE(seen(WindowEventKind::kHidden), 1);
  window->Show();

  window->Close();
  EXPECT_EQ(seen(WindowEventKind::kCloseRequested), 1);
  EXPECT_TRUE(window->IsAlive());

  keep_open = false;
  window->Close();
  EXPECT_FALSE(window->IsAlive());
  EXPECT_EQ(seen(WindowEventKind::kDestroyed), 1);
  EXPECT_EQ(app_->GetWindow("first"), nullptr);
  EXPECT_TRUE(app_->Windows().empty());
  window->Show();  // a destroyed window ignores what it is asked
  EXPECT_FALSE(window->IsVisible());
  EXPECT_TRUE(app_->CreateWindow("first", options, &error)) << error;
}

TEST_F(AppTest, GeometryChangesAreReported) {
  std::vector<WindowEvent> events;
  app_->AddWindowEventHandler([&](Window&, const WindowEvent& e) {
    if (e.kind == WindowEventKind::kMoved ||
        e.kind == WindowEventKind::kResized)
      events.push_back(e);
  });
  auto has = [&](WindowEventKind kind, auto match) {
    return std::any_of(events.begin(), events.end(), [&](const WindowEvent& e) {
      return e.kind == kind && match(e);
    });
  };
  std::string error;
  WindowOptions options;
  options.position = Position{10, 20};
  options.size = {300, 200};
  auto window = app_->CreateWindow("geometry", options, &error);
  ASSERT_TRUE(window) << error;
  ASSERT_TRUE(RunMainLoopUntil([&] {
    return has(WindowEventKind::kResized, [](const WindowEvent& e) {
      return e.size == Size{300, 200};
    });
  }));
  window->SetSize({420, 260});
  window->SetPosition({50, 60});
  EXPECT_TRUE(RunMainLoopUntil([&] {
    return has(WindowEventKind::kResized,
               [](const WindowEvent& e) {
                 return e.size == Size{420, 260};
               }) &&
           has(WindowEventKind::kMoved, [](const WindowEvent& e) {
             return e.position == Position{50, 60};
           });
  }));
  EXPECT_EQ(window->InnerSize(), (Size{420, 260}));
  EXPECT_EQ(window->ScaleFactor(), 1.0);
}

// A drag source of its own on the test's X server: it speaks the drag
// protocol to the window under test as another program would, so the
// toolkit, the web engine and the page all take part as in a real drag.
class XdndSource {
 public:
  explicit XdndSource(std::string uri_list) : uri_list_(std::move(uri_list)) {
    x_ = XOpenDisplay(nullptr);
    if (!x_)
      return;
    window_ =
        XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    selection_ = Intern("XdndSelection");
    XSetSelectionOwner(x_, selection_, window_, CurrentTime);
    XFlush(x_);
  }
  ~XdndSource() {
    if (!x_)
      return;
    XDestroyWindow(x_, window_);
    XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }

  void Enter(::Window target, const std::vector<std::string>& types) {
    long data[5] = {static_cast<long>(window_), 5L << 24, 0, 0, 0};
    for (size_t i = 0; i < types.size() && i < 3; ++i)
      data[2 + i] = static_cast<long>(Intern(types[i].c_str()));
    Send(target, "XdndEnter", data);
  }
  // At `x`, `y` of the root window; waits for the target's answer.
  bool MoveTo(::Window target, int x, int y) {
    const int before = statuses_;
    long data[5] = {static_cast<long>(window_), 0, (long{x} << 16) | y,
                    CurrentTime, static_cast<long>(Intern("XdndActionCopy"))};
    Send(target, "XdndPosition", data);
    return testing::RunMainLoopUntil([&] {
      Serve();
      return statuses_ > before;
    });
  }
  void Leave(::Window target) {
    long data[5] = {static_cast<long>(window_), 0, 0, 0, 0};
    Send(target, "XdndLeave", data);
  }
  void Drop(::Window target) {
    long data[5] = {static_cast<long>(window_), 0, CurrentTime, 0, 0};
    Send(target, "XdndDrop", data);
  }
  // Answers the target's requests for the data; notes its replies.
  void Serve() {
    while (XPending(x_)) {
      XEvent e;
      XNextEvent(x_, &e);
      if (e.type == SelectionRequest) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == Intern("text/uri-list")) {
          XChangeProperty(
              x_, r.requestor, r.property, r.target, 8, PropModeReplace,
              reinterpret_cast<const unsigned char*>(uri_list_.data()),
              static_cast<int>(uri_list_.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(x_, r.requestor, False, NoEventMask, &reply);
        XFlush(x_);
      } else if (e.type == ClientMessage) {
        if (e.xclient.message_type == Intern("XdndStatus"))
          ++statuses_;
        else if (e.xclient.message_type == Intern("XdndFinished"))
          finished_ = true;
      }
    }
  }
  bool finished() const { return finished_; }

 private:
  Atom Intern(const char* name) { return XInternAtom(x_, name, False); }
  void Send(::Window target, const char* type, const long (&data)[5]) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = Intern(type);
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i)
      e.xclient.data.l[i] = data[i];
    XSendEvent(x_, target, False, NoEventMask, &e);
    XFlush(x_);
  }

  std::string uri_list_;
  Display* x_ = nullptr;
  ::Window window_ = 0;
  Atom selection_ = 0;
  int statuses_ = 0;
  bool finished_ = false;
};

TEST_F(AppTest, FilesDraggedOverAWebViewAreItsRunEventsAndReachThePage) {
  std::vector<std::string> events;
  app_->AddRunEventHandler([&](const RunEvent& e) {
    if (e.kind == RunEventKind::kWebviewEvent)
      events.push_back(e.label + " " + DebugText(e.webview_event));
  });
  // The page takes the drop itself, and counts what it was shown.
  app_->AddPageScript(
      "window.__drag = [];"
      "for (const t of ['dragenter', 'dragover', 'dragleave', 'drop'])"
      "  document.addEventListener(t, e => {"
      "    if (window.__drag[window.__drag.length - 1] !== t)"
      "      window.__drag.push(t);"
      "    e.preventDefault();"
      "  }, true);",
      ScriptFrames::kTopFrame);
  auto window = OpenPage("drop");
  ASSERT_TRUE(window);
  Window::Impl* w = internal::WindowAccess::Of(*window);
  GdkWindow* top = gtk_widget_get_window(w->window);
  const ::Window target = GDK_WINDOW_XID(top);
  // The root position of a point of the view.
  auto root_of = [&](int x, int y) {
    int tx = 0, ty = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, x, y, &tx,
                                     &ty);
    gdk_window_get_origin(top, &ox, &oy);
    return std::pair<int, int>{ox + tx, oy + ty};
  };
  auto seen = [&](size_t n) {
    return RunMainLoopUntil([&] { return events.size() >= n; }, 10000);
  };

  {
    XdndSource source(
        "file:///tmp/a%20b.png\r\nhttps://example.com/not-a-file\r\n"
        "file:///tmp/c.txt\r\n");
    ASSERT_TRUE(source.ok());
    source.Enter(target, {"text/uri-list"});
    auto [x1, y1] = root_of(10, 20);
    ASSERT_TRUE(source.MoveTo(target, x1, y1));
    ASSERT_TRUE(seen(1));
    auto [x2, y2] = root_of(30, 45);
    ASSERT_TRUE(source.MoveTo(target, x2, y2));
    ASSERT_TRUE(seen(2));
    source.Drop(target);
    ASSERT_TRUE(seen(3));
    EXPECT_TRUE(RunMainLoopUntil([&] {
      source.Serve();
      return source.finished();
    }));
    // The toolkit's leave before the drop is no leave of the drag.
    testing::RunMainLoopFor(200);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "drop DragDrop(Enter { paths: [\"/tmp/a b.png\", "
                        "\"/tmp/c.txt\"], position: (10, 20) })",
                        "drop DragDrop(Over { position: (30, 45) })",
                        "drop DragDrop(Drop { paths: [\"/tmp/a b.png\", "
                        "\"/tmp/c.txt\"], position: (30, 45) })",
                    }));
  // The web engine still showed the page the drag, from its start to the
  // drop (what comes between is the engine's own business).
  EXPECT_TRUE(RunMainLoopUntil([&] {
    const std::string drag = Eval(*window, "window.__drag.join(' ')");
    return drag.rfind("\"dragenter ", 0) == 0 && drag.size() > 6 &&
           drag.substr(drag.size() - 6) == " drop\"";
  })) << Eval(*window, "window.__drag.join(' ')");

  // A drag without files enters with none and leaves.
  events.clear();
  {
    XdndSource source("");
    ASSERT_TRUE(source.ok());
    source.Enter(target, {"text/plain"});
    auto [x, y] = root_of(5, 6);
    ASSERT_TRUE(source.MoveTo(target, x, y));
    ASSERT_TRUE(seen(1));
    source.Leave(target);
    ASSERT_TRUE(seen(2));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "drop DragDrop(Enter { paths: [], position: (5, 6) })",
                        "drop DragDrop(Leave)"}));
}

TEST_F(AppTest, RunEndsWithTheExitCodeAndLaterPostsAreDropped) {
  std::vector<std::string> run_events;
  std::vector<int> order;
  std::thread poster;
  bool prevent_once = true;
  app_->AddRunEventHandler([&](const RunEvent& e) {
    switch (e.kind) {
      case RunEventKind::kReady:
        run_events.push_back("ready");
        // Work posted from other threads runs on the main thread in posting
        // order.
        poster = std::thread([&] {
          for (int i = 0; i < 100; ++i) {
            app_->PostToMainThread(FROM_HERE, [&order, i, this] {
              EXPECT_TRUE(app_->IsMainThread());
              order.push_back(i);
            });
          }
          app_->Exit(5);  // prevented
          app_->Exit(3);
        });
        break;
      case RunEventKind::kExitRequested:
        run_events.push_back("exit-requested " +
                             std::to_string(e.exit_code.value_or(-1)));
        if (prevent_once) {
          prevent_once = false;
          e.PreventExit();
        }
        break;
      case RunEventKind::kExit:
        run_events.push_back("exit " +
                             std::to_string(e.exit_code.value_or(-1)));
        break;
      case RunEventKind::kWebviewEvent:
        break;
    }
  });
  int code = app_->Run();
  poster.join();
  EXPECT_EQ(code, 3);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(order[i], i);
  EXPECT_EQ(run_events,
            (std::vector<std::string>{"ready", "exit-requested 5",
                                      "exit-requested 3", "exit 3"}));
  bool ran = false;
  EXPECT_FALSE(app_->PostToMainThread(FROM_HERE, [&] { ran = true; }));
  testing::RunMainLoopFor(50);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace webshell::app_test
