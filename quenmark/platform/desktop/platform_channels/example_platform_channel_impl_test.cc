// The desktop example channel: its registration, the services it refuses,
// the image dialog answered as a user would under a display of the test's
// own, and the orientation event.
#include "quenmark/platform/desktop/platform_channels/example_platform_channel_impl.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/view_context.h"
#include "quenmark/platform/desktop/platform_channels/platform_channel_factories.h"
#include "quenmark/platform/desktop/platform_channels/scoped_platform_channels_for_test.h"
#include "quenmark/platform/desktop/platform_channels/screen_orientation_watcher.h"
#include "quenmark/platform/desktop/platform_channels/screen_orientation_watcher_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "webshell/testing/main_loop.h"
#include "webshell/testing/xvfb_server.h"

namespace tv::Example::example_platform_channel_impl_test {
namespace {
bool g_toolkit_used = false;
}  // namespace
}  // namespace tv::Example::example_platform_channel_impl_test

// The toolkit keeps caches and type data for the life of the process and
// GLib drops its first quark table on purpose once the file chooser has made
// more quarks than it holds; none of it can be freed or named. Leak checking
// is left out for a process that started the toolkit (each test case runs in
// a process of its own under ctest).
extern "C" int __lsan_is_turned_off() {
  return tv::Example::example_platform_channel_impl_test::g_toolkit_used ? 1
                                                                         : 0;
}

// The toolkit is not built for the race detector and synchronises its own
// threads (the file chooser's) with primitives it cannot see; what they do
// through intercepted calls would read as races. Reports come from our own
// code only.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}

namespace tv::Example {
namespace example_platform_channel_impl_test {
namespace {

using base::threading::LooperThread;
using Client = ExamplePlatformChannelStub;

struct Answer {
  bool called = false;
  bool on_main = false;
  bool error = false;
  std::vector<ImageInfo> images;
};

kevda::MethodResultFunction Record(std::shared_ptr<Answer> answer) {
  return [answer](std::unique_ptr<kevda::TypedActionResult> result,
                  kevda::GenericError* error) {
    answer->called = true;
    answer->on_main = LooperThread::IsCurrentLooper(LooperThread::MainLooper());
    answer->error = error != nullptr;
    if (auto* picked = dynamic_cast<Client::PickImageResult*>(result.get()))
      answer->images = picked->images;
  };
}

std::shared_ptr<ExamplePlatformChannelImpl> MakeChannel() {
  auto made = PlatformChannelFactories().at("kExample")();
  return std::dynamic_pointer_cast<ExamplePlatformChannelImpl>(made);
}

class OtherChannel : public ExamplePlatformChannelImpl {};

TEST(ExamplePlatformChannelRegistrationTest, RegisteredAtLoadAndFirstStays) {
  ASSERT_EQ(PlatformChannelFactories().count("kExample"), 1u);
  EXPECT_NE(MakeChannel(), nullptr);
  EXPECT_FALSE(RegisterPlatformChannel<OtherChannel>("kExample"));
  auto again = PlatformChannelFactories().at("kExample")();
  EXPECT_EQ(dynamic_cast<OtherChannel*>(again.get()), nullptr);
  EXPECT_NE(dynamic_cast<ExamplePlatformChannelImpl*>(again.get()), nullptr);
}

// A desktop has no run-time permissions: asked, every one is granted at
// once, so that a pick waiting for the grant goes on.
TEST(ExamplePlatformChannelRegistrationTest, PermissionsAreGrantedAtOnce) {
  tv::test::ScopedPlatformChannels channels{
      kevda::PlatformChannelProvider::FactoryMap(PlatformChannelFactories())};
  auto client = std::make_shared<Client>();
  std::shared_ptr<kevda::ViewContext> context = kevda::ViewContext::None();
  for (int64_t mask : {int64_t{16}, int64_t{0}, int64_t{0x31}}) {
    Client::GetPermissionGrantStateArgs args;
    args.permissions = mask;
    auto state = client->GetPermissionGrantState(*context, args);
    ASSERT_TRUE(state.has_value()) << mask;
    EXPECT_TRUE(state.value().granted) << mask;

    auto channel = MakeChannel();
    bool called = false;
    bool error = true;
    int64_t granted = -1;
    auto request = std::make_unique<Client::RequestPermissionsArgs>();
    request->permissions = mask;
    auto token = channel->OnInvokeMethodAsync(
        *context, Client::kMethodRequestPermissions, std::move(request),
        [&](std::unique_ptr<kevda::TypedActionResult> result,
            kevda::GenericError* failed) {
          called = true;
          error = failed != nullptr;
          if (auto* typed =
                  dynamic_cast<Client::RequestPermissionsResult*>(result.get()))
            granted = typed->granted;
        });
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(called) << mask;
    EXPECT_FALSE(error) << mask;
    EXPECT_EQ(granted, mask);
  }
}

TEST(ExamplePlatformChannelRegistrationTest, ServicesTheDesktopLacks) {
  // Through the framework, as view models reach it.
  tv::test::ScopedPlatformChannels channels{
      kevda::PlatformChannelProvider::FactoryMap(PlatformChannelFactories())};
  auto client = std::make_shared<Client>();
  std::shared_ptr<kevda::ViewContext> context = kevda::ViewContext::None();

  struct Case {
    const char* name;
    std::function<kevda::GenericError()> call;
  };
  const Case cases[] = {
      {"ShareFile",
       [&] {
         Client::ShareFileArgs args;
         args.path = "/tmp/a.png";
         return client->ShareFile(*context, args).error();
       }},
  };
  for (const Case& c : cases) {
    kevda::GenericError error = c.call();
    EXPECT_EQ(error.code, -1) << c.name;
    EXPECT_EQ(error.detail_code, 0) << c.name;
    EXPECT_EQ(error.message, "") << c.name;
  }

  auto channel = MakeChannel();
  auto answer = std::make_shared<Answer>();

  // Unknown ids: the error, or no token and no answer.
  kevda::MethodResult sync = channel->OnInvokeMethod(
      *context, 4, std::make_unique<kevda::TypedActionArgs>());
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().code, -1);
  EXPECT_EQ(channel->OnInvokeMethodAsync(
                *context, 4, std::make_unique<kevda::TypedActionArgs>(),
                Record(answer)),
            nullptr);
  EXPECT_EQ(channel->OnSubscribe(*context, 2, nullptr, 7), nullptr);
  // The system bar is never reported.
  auto bar = channel->OnSubscribe(
      *context, Client::kEventSystemBarStateChangedEvent,
      std::make_unique<Client::SystemBarStateChangedEventArgs>(), 8);
  EXPECT_NE(bar, nullptr);
  EXPECT_FALSE(answer->called);
}

// A display of the test's own, the main looper on the test thread (which
// also runs the toolkit's main context) and a worker looper.
class ExampleChannelDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (display_)
      return;
    // The choosers keep their settings in memory, not in the user's.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    std::string error;
    // The toolkit keeps its connection to the display until the process
    // ends, so the display is never stopped; its folder still goes at exit.
    display_ = webshell::testing::TestDisplay::Start(&error).release();
    ASSERT_NE(display_, nullptr) << error;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(display_->root(), ignored);
    });
    g_toolkit_used = true;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    ASSERT_NE(display_, nullptr);
    LooperThread::InitializeLoopers("chan",
                                    {true, false, false, true, true, false, 1});
    channel_ = MakeChannel();
    ASSERT_NE(channel_, nullptr);
  }

  void TearDown() override {
    channel_.reset();
    LooperThread::UnInitializeLoopers();
  }

  // Runs the main looper and the toolkit until `done` holds.
  bool Pump(const std::function<bool()>& done) {
    return webshell::testing::RunMainLoopUntil([&] {
      base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper(),
                                                1000);
      return done();
    });
  }

  // Runs everything that is queued now, without waiting for more.
  void Settle() {
    base::threading::test::RunLooperUntilIdle(LooperThread::WorkerLooper());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper());
  }

  std::shared_ptr<base::CancellationToken> PickImage(
      std::shared_ptr<Answer> answer) {
    return channel_->OnInvokeMethodAsync(
        *context_, Client::kMethodPickImage,
        std::make_unique<Client::PickImageArgs>(), Record(std::move(answer)));
  }

  GtkWidget* VisibleChooser() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l && !found; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) &&
          gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    }
    g_list_free(toplevels);
    return found;
  }

  GtkWidget* WaitForChooser() {
    GtkWidget* found = nullptr;
    Pump([&] { return (found = VisibleChooser()) != nullptr; });
    return found;
  }

  // Selects every file the chooser shows in `folder`, as Ctrl+A would.
  static bool SelectAllIn(GtkWidget* dialog,
                          const std::string& folder,
                          guint expected) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    return webshell::testing::RunMainLoopUntil([&] {
      gtk_file_chooser_select_all(chooser);
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      guint n = g_slist_length(names);
      g_slist_free_full(names, g_free);
      return n == expected;
    });
  }

  static inline webshell::testing::TestDisplay* display_ = nullptr;
  std::shared_ptr<kevda::ViewContext> context_ = kevda::ViewContext::None();
  std::shared_ptr<ExamplePlatformChannelImpl> channel_;
};

TEST_F(ExampleChannelDesktopTest, PickImageAnswersTheChosenImages) {
  util::file::TempDirForTest temp;
  const std::string a = temp.Write("a.png", "x");
  const std::string b = temp.Write("bild \xC3\xA9t\xC3\xA9.JPG", "x");
  temp.Write("notes.txt", "x");  // filtered out

  auto answer = std::make_shared<Answer>();
  ASSERT_NE(PickImage(answer), nullptr);
  GtkWidget* dialog = WaitForChooser();
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)),
               "Image Files");
  g_slist_free(filters);
  // Two images whatever the case of their extension; not the text file.
  ASSERT_TRUE(SelectAllIn(dialog, temp.path(), 2));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  ASSERT_TRUE(Pump([&] { return answer->called; }));
  EXPECT_TRUE(answer->on_main);
  EXPECT_FALSE(answer->error);
  ASSERT_EQ(answer->images.size(), 2u);
  std::vector<std::string> paths;
  for (const ImageInfo& image : answer->images) {
    paths.push_back(image.path);
    EXPECT_EQ(image.width, -1);
    EXPECT_EQ(image.height, -1);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{a, b}));
}

TEST_F(ExampleChannelDesktopTest, ACancelledDialogAnswersAnEmptyList) {
  auto answer = std::make_shared<Answer>();
  PickImage(answer);
  GtkWidget* dialog = WaitForChooser();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(Pump([&] { return answer->called; }));
  EXPECT_FALSE(answer->error);
  EXPECT_TRUE(answer->images.empty());
}

TEST_F(ExampleChannelDesktopTest, CancellingHelpsOnlyBeforeTheDialogShows) {
  // Before: the worker is busy, the request is cancelled in the queue.
  std::promise<void> release;
  LooperThread::WorkerLooper()->PostTask(
      FROM_HERE, [gate = release.get_future().share()] { gate.wait(); });
  auto early = std::make_shared<Answer>();
  PickImage(early)->Cancel();
  release.set_value();
  Settle();
  EXPECT_EQ(VisibleChooser(), nullptr);
  EXPECT_FALSE(early->called);

  // After: the dialog stays and its answer still arrives.
  util::file::TempDirForTest temp;
  const std::string a = temp.Write("a.gif", "x");
  auto late = std::make_shared<Answer>();
  auto token = PickImage(late);
  GtkWidget* dialog = WaitForChooser();
  ASSERT_NE(dialog, nullptr);
  token->Cancel();
  Settle();
  ASSERT_EQ(VisibleChooser(), dialog);
  ASSERT_TRUE(SelectAllIn(dialog, temp.path(), 1));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(Pump([&] { return late->called; }));
  ASSERT_EQ(late->images.size(), 1u);
  EXPECT_EQ(late->images[0].path, a);
}

TEST_F(ExampleChannelDesktopTest, NoAnswerReachesAChannelThatIsGone) {
  auto answer = std::make_shared<Answer>();
  PickImage(answer);
  GtkWidget* dialog = WaitForChooser();
  ASSERT_NE(dialog, nullptr);
  channel_.reset();
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  Settle();
  Settle();
  EXPECT_FALSE(answer->called);
}

TEST_F(ExampleChannelDesktopTest, OrientationChangesReachEverySubscription) {
  ScreenOrientationWatcher* watcher = ScreenOrientationWatcher::GetInstance();
  // The display of the test is 1280x1024.
  EXPECT_TRUE(ScreenOrientationWatcher::ReadOrientationState());
  std::atomic<bool> landscape{true};
  ScreenOrientationWatcherTestPeer::SetStateReader(
      *watcher, [&] { return landscape.load(); });

  std::vector<int64_t> fired;
  auto subscribe = [&](int64_t id) {
    auto token = channel_->OnSubscribe(
        *context_, Client::kEventScreenOrientationChangedEvent, nullptr, id);
    channel_->SetEventFirer(
        id, Client::kEventScreenOrientationChangedEvent,
        [&](int, int64_t sid, const kevda::TypedEvent& event) {
          auto* typed =
              dynamic_cast<const Client::ScreenOrientationChangedEvent*>(
                  &event);
          ASSERT_NE(typed, nullptr);
          EXPECT_EQ(typed->orientation, 1);
          fired.push_back(sid);
        },
        token);
    return token;
  };
  // Turns the display as the toolkit reports it, and delivers.
  auto turn = [&](bool to) {
    landscape = to;
    g_signal_emit_by_name(gdk_screen_get_default(), "size-changed");
    Settle();
  };

  auto first = subscribe(1);
  auto second = subscribe(2);
  ASSERT_TRUE(Pump([&] { return watcher->IsWatching(); }));
  turn(false);
  EXPECT_EQ(fired, (std::vector<int64_t>{1, 2}));
  turn(false);  // no change, no event
  EXPECT_EQ(fired, (std::vector<int64_t>{1, 2}));

  first->Cancel();
  turn(true);
  EXPECT_EQ(fired, (std::vector<int64_t>{1, 2, 2}));

  second->Cancel();
  ASSERT_TRUE(Pump([&] { return !watcher->IsWatching(); }));
  EXPECT_EQ(watcher->listener_count(), 0u);
  turn(false);
  EXPECT_EQ(fired, (std::vector<int64_t>{1, 2, 2}));

  // A new first subscription watches again, from the state read then.
  auto third = subscribe(3);
  ASSERT_TRUE(Pump([&] { return watcher->IsWatching(); }));
  turn(true);
  EXPECT_EQ(fired, (std::vector<int64_t>{1, 2, 2, 3}));

  // A subscription left behind by a channel that is gone fires nothing.
  channel_.reset();
  turn(false);
  EXPECT_EQ(fired, (std::vector<int64_t>{1, 2, 2, 3}));
  third->Cancel();
  ScreenOrientationWatcherTestPeer::SetStateReader(*watcher, nullptr);
}

}  // namespace
}  // namespace example_platform_channel_impl_test
}  // namespace tv::Example
