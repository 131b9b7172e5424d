#include "quenmark/platform/desktop/platform_channels/example_platform_channel_impl.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

#include "base/cancellation_token.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "quenmark/platform/desktop/platform_channels/screen_orientation_watcher.h"

namespace tv::Example {

namespace {

using base::threading::Looper;
using base::threading::LooperThread;
using Paths = std::vector<std::string>;
using WeakChannel = std::weak_ptr<kevda::PlatformChannelImplBase>;

// What the desktop answers for services it does not have.
kevda::GenericError ChannelError() {
  kevda::GenericError error;
  error.code = -1;
  error.detail_code = 0;
  return error;
}

// "*.jpg" -> "*.[jJ][pP][gG]": the toolkit's globs respect case, the
// filter is meant not to.
std::string CaseInsensitiveGlob(const std::string& glob) {
  std::string out;
  for (char c : glob) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

struct PickRequest {
  std::function<void(Paths)> done;
};

void DeletePickRequest(gpointer data, GClosure*) {
  delete static_cast<PickRequest*>(data);
}

void OnPickResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<PickRequest*>(data);
  Paths paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = names; l; l = l->next) {
      gchar* utf8 = g_filename_to_utf8(static_cast<const gchar*>(l->data), -1,
                                       nullptr, nullptr, nullptr);
      if (utf8)
        paths.emplace_back(utf8);
      g_free(utf8);
    }
    g_slist_free_full(names, g_free);
  }
  std::function<void(Paths)> done = std::move(request->done);
  // Frees the dialog and, with its handler, `request`.
  g_object_unref(dialog);
  if (done)
    done(std::move(paths));
}

// Runs the dialog on the main context's thread; its answer goes to the main
// looper, where the channel is used.
struct DialogStart {
  WeakChannel channel;
  kevda::MethodResultFunction result;
  // Set by the caller's cancel. The worker looper may already count a
  // queued task as started, so the task and the dialog's start check it too.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // Held by the worker while it reads the request and taken by the main
  // context before it does: the hand-over through the main context's queue
  // is invisible to the race detector, this lock is not.
  std::mutex handoff;
};

void Deliver(WeakChannel channel,
             kevda::MethodResultFunction result,
             Paths paths) {
  if (!channel.lock())
    return;
  auto answer = std::make_unique<ExamplePlatformChannelStub::PickImageResult>();
  for (std::string& path : paths) {
    ImageInfo image;
    image.path = std::move(path);
    image.width = -1;
    image.height = -1;
    answer->images.push_back(std::move(image));
  }
  if (result)
    result(std::move(answer), nullptr);
}

gboolean StartDialog(gpointer data) {
  std::unique_ptr<DialogStart> start(static_cast<DialogStart*>(data));
  { std::lock_guard<std::mutex> handed_over(start->handoff); }
  if (start->cancelled->load() || start->channel.expired())
    return G_SOURCE_REMOVE;
  PickImageFiles(
      ExamplePlatformChannelImpl::kImagePattern,
      [channel = std::move(start->channel),
       result = std::move(start->result)](Paths paths) mutable {
        std::shared_ptr<Looper> main = LooperThread::MainLooper();
        if (!main) {
          KLOG(3) << "pick image: no main looper, the answer is dropped";
          return;
        }
        main->PostTask(FROM_HERE, [channel = std::move(channel),
                                   result = std::move(result),
                                   paths = std::move(paths)]() mutable {
          Deliver(std::move(channel), std::move(result), std::move(paths));
        });
      });
  return G_SOURCE_REMOVE;
}

}  // namespace

ExamplePlatformChannelImpl::ExamplePlatformChannelImpl() = default;
ExamplePlatformChannelImpl::~ExamplePlatformChannelImpl() = default;

kevda::Result<ExamplePlatformChannelImpl::Client::ShareFileResult,
              kevda::GenericError>
ExamplePlatformChannelImpl::OnInvokeShareFile(const kevda::ViewContext&,
                                              std::string) {
  return ChannelError();
}

kevda::Result<ExamplePlatformChannelImpl::Client::GetPermissionGrantStateResult,
              kevda::GenericError>
ExamplePlatformChannelImpl::OnInvokeGetPermissionGrantState(
    const kevda::ViewContext&,
    int64_t) {
  // A desktop has no run-time permission for a dialog the user drives
  // himself: every permission is granted.
  Client::GetPermissionGrantStateResult result;
  result.granted = true;
  return result;
}

std::shared_ptr<base::CancellationToken>
ExamplePlatformChannelImpl::OnInvokeAsyncPickImage(
    const kevda::ViewContext&,
    int64_t,
    int32_t,
    kevda::MethodResultFunction result) {
  std::shared_ptr<Looper> worker = LooperThread::WorkerLooper();
  if (!worker) {
    KLOG(3) << "pick image: no worker looper, nothing is picked";
    Deliver(weak_from_this(), std::move(result), {});
    return OnCancel(nullptr);
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto start = std::make_unique<DialogStart>();
  start->channel = weak_from_this();
  start->result = std::move(result);
  start->cancelled = cancelled;
  Looper::TaskId task =
      worker->PostTask(FROM_HERE, [start = std::move(start)]() mutable {
        {
          std::lock_guard<std::mutex> reading(start->handoff);
          if (start->cancelled->load() || start->channel.expired())
            return;
        }
        // The toolkit's dialogs belong to the thread that runs the default
        // main context; a queued source runs there, whoever posts it.
        g_idle_add_full(G_PRIORITY_DEFAULT, &StartDialog, start.release(),
                        nullptr);
      });
  std::weak_ptr<Looper> weak_worker = worker;
  // Helps only before the dialog shows: a dialog on screen stays and
  // answers.
  return OnCancel([weak_worker, task, cancelled] {
    cancelled->store(true);
    if (std::shared_ptr<Looper> looper = weak_worker.lock())
      looper->CancelTask(task);
  });
}

std::shared_ptr<base::CancellationToken>
ExamplePlatformChannelImpl::OnInvokeAsyncRequestPermissions(
    const kevda::ViewContext&,
    int64_t permissions,
    kevda::MethodResultFunction result) {
  // Granted at once, whatever was asked: an unanswered request would leave
  // its caller waiting for ever.
  auto answer =
      std::make_unique<ExamplePlatformChannelStub::RequestPermissionsResult>();
  answer->granted = permissions;
  if (result)
    result(std::move(answer), nullptr);
  return OnCancel(nullptr);
}

std::shared_ptr<base::CancellationToken>
ExamplePlatformChannelImpl::OnSubscribeScreenOrientationChangedEvent(
    const kevda::ViewContext&,
    int64_t subscription_id) {
  // The listener holds the channel weakly, so a subscription left behind
  // cannot reach a channel that is gone.
  WeakChannel weak = weak_from_this();
  uint64_t id = ScreenOrientationWatcher::GetInstance()->AddListener(
      [weak, subscription_id](bool) {
        std::shared_ptr<Looper> main = LooperThread::MainLooper();
        if (!main)
          return;
        main->PostTask(FROM_HERE, [weak, subscription_id] {
          std::shared_ptr<kevda::PlatformChannelImplBase> channel = weak.lock();
          if (!channel)
            return;
          Client::ScreenOrientationChangedEvent event;
          event.orientation = 1;
          channel->FireEvent(Client::kEventScreenOrientationChangedEvent,
                             std::move(event), subscription_id);
        });
      });
  return OnCancel(
      [id] { ScreenOrientationWatcher::GetInstance()->RemoveListener(id); });
}

void PickImageFiles(const std::string& pattern,
                    std::function<void(Paths)> done) {
  if (!gdk_display_get_default()) {
    KLOG(3) << "pick image: no display";
    if (done)
      done({});
    return;
  }
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);

  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Image Files");
  size_t begin = 0;
  while (begin <= pattern.size()) {
    size_t end = pattern.find(';', begin);
    if (end == std::string::npos)
      end = pattern.size();
    std::string glob = pattern.substr(begin, end - begin);
    if (!glob.empty())
      gtk_file_filter_add_pattern(filter, CaseInsensitiveGlob(glob).c_str());
    begin = end + 1;
  }
  gtk_file_chooser_add_filter(chooser, filter);  // takes the filter

  g_signal_connect_data(native, "response", G_CALLBACK(OnPickResponse),
                        new PickRequest{std::move(done)}, &DeletePickRequest,
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace tv::Example
