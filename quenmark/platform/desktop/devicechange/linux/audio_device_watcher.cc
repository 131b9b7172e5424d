/*
 * Follows the server's default devices through PulseAudio's asynchronous client API. Start
 * connects on the calling thread and then starts the loop's thread, where the callbacks run with
 * the loop's lock held. Once the context is ready, OnState subscribes to events and asks for the
 * server info; later events ask again. OnServerInfo compares the default names with the remembered
 * ones, and a new output leads to a listing that OnSink counts and reports to the monitor. The
 * destructor takes the same lock to shut the callbacks off before it ends the thread.
 */
#include "quenmark/platform/desktop/devicechange/linux/audio_device_watcher.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <utility>

#include "base/log/log_writer.h"
#include "quenmark/platform/desktop/devicechange/audio_device_monitor.h"

// Its address is the userdata of the callbacks, so it must stay in place until the loop has
// stopped.
struct AudioDeviceWatcher::Impl {
  std::shared_ptr<AudioDeviceMonitor> monitor;
  std::string server;
  std::function<void()> on_lost;

  // Null until Start makes it; the destructor has nothing to undo in that case.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  // The fields below belong to the loop's thread (or to whoever holds the
  // loop's lock).
  bool stopping = false;
  // Set while Start connects on the calling thread: a failure reported then
  // is Start's to log.
  bool connecting = false;
  // Set by the first failure and never cleared, so on_lost runs at most once and later events are
  // ignored.
  bool lost = false;
  bool have_defaults = false;
  std::string default_sink;
  std::string default_source;
  // Sinks seen so far in the listing now arriving; back to 0 when a listing ends.
  uint32_t sinks_listed = 0;

  // Only sends the request; the answer comes later in OnServerInfo. Dropping the reference does
  // not cancel the operation.
  void RequestServerInfo() {
    pa_operation* op = pa_context_get_server_info(context, &OnServerInfo, this);
    if (op != nullptr) {
      pa_operation_unref(op);
    }
  }

  static void OnState(pa_context* c, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (self->stopping) {
      return;
    }
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(c, &OnEvent, self);
        pa_operation* op = pa_context_subscribe(
            c,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                PA_SUBSCRIPTION_MASK_SINK |
                                                PA_SUBSCRIPTION_MASK_SOURCE),
            nullptr, nullptr);
        if (op != nullptr) {
          pa_operation_unref(op);
        }
        // Asked for after subscribing, so a change made after this snapshot brings an event. In
        // the other order, a change between the answer and the subscription would go unnoticed.
        self->RequestServerInfo();
        KLOG(6) << "audio device monitor connected to the sound server";
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        if (!self->lost) {
          self->lost = true;
          if (self->connecting) {
            break;
          }
          KLOG(3) << "audio device monitor: sound server unavailable: "
                  << pa_strerror(pa_context_errno(c));
          if (self->on_lost) {
            // Runs on the loop's thread with its lock held, so the receiver must not destroy the
            // watcher from here: the destructor stops this very thread. It has to pass that on to
            // another one.
            self->on_lost();
          }
        }
        break;
      default:
        break;
    }
  }

  // A new or removed device may move the default as well; the server info
  // tells.
  static void OnEvent(pa_context*,
                      pa_subscription_event_type_t type,
                      uint32_t,
                      void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (self->stopping || self->lost) {
      return;
    }
    // The event type packs two values: what the event concerns and what happened to it.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A plain change of a sink or source, such as its volume, is skipped; a change of the server
    // itself is how a new default is announced.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
        kind == PA_SUBSCRIPTION_EVENT_NEW ||
        kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->RequestServerInfo();
    }
  }

  static void OnServerInfo(pa_context* c,
                           const pa_server_info* info,
                           void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // A null info means the request failed; the remembered defaults then stay as they are.
    if (self->stopping || info == nullptr) {
      return;
    }
    // Copied because the info is valid only during this callback. A missing name becomes an empty
    // string, so losing the default also counts as a change.
    std::string sink = info->default_sink_name ? info->default_sink_name : "";
    std::string source =
        info->default_source_name ? info->default_source_name : "";
    if (!self->have_defaults) {
      // The defaults at connection time are the starting point, not a change.
      self->have_defaults = true;
      self->default_sink = std::move(sink);
      self->default_source = std::move(source);
      return;
    }
    // The count is passed as 0 because a recording device change does not reach the listeners.
    if (source != self->default_source) {
      self->default_source = std::move(source);
      self->monitor->OnDefaultDeviceChanged(AudioDeviceMonitor::kCapture,
                                            AudioDeviceMonitor::kConsole, 0);
    }
    if (sink != self->default_sink) {
      // Remembered before the listing is answered, so a further reply with the same name does not
      // start a second one.
      self->default_sink = std::move(sink);
      // Replies come in request order, so one counter serves every listing.
      pa_operation* op = pa_context_get_sink_info_list(c, &OnSink, self);
      if (op != nullptr) {
        pa_operation_unref(op);
      } else {
        // Without a listing the change is still reported, with 0 as the count.
        self->monitor->OnDefaultDeviceChanged(AudioDeviceMonitor::kRender,
                                              AudioDeviceMonitor::kConsole, 0);
      }
    }
  }

  // Called once for each sink with eol 0 and then once more to end the listing: positive when
  // complete, negative on an error. Two sinks give eol 0, 0, 1 and a count of 2; an error gives 0,
  // even after some sinks were counted.
  static void OnSink(pa_context*,
                     const pa_sink_info* info,
                     int eol,
                     void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (eol == 0) {
      if (info != nullptr) {
        ++self->sinks_listed;
      }
      return;
    }
    const uint32_t count = eol > 0 ? self->sinks_listed : 0;
    // Reset on the error path too, or the next listing would start from the leftover.
    self->sinks_listed = 0;
    if (self->stopping) {
      return;
    }
    self->monitor->OnDefaultDeviceChanged(AudioDeviceMonitor::kRender,
                                          AudioDeviceMonitor::kConsole, count);
  }
};

AudioDeviceWatcher::AudioDeviceWatcher(
    std::shared_ptr<AudioDeviceMonitor> monitor,
    std::string server,
    std::function<void()> on_lost)
    : impl_(std::make_unique<Impl>()) {
  impl_->monitor = std::move(monitor);
  impl_->server = std::move(server);
  impl_->on_lost = std::move(on_lost);
}

AudioDeviceWatcher::~AudioDeviceWatcher() {
  if (impl_->loop == nullptr) {
    return;
  }
  // Waits for a running callback to finish and keeps others out while the context is taken apart.
  pa_threaded_mainloop_lock(impl_->loop);
  impl_->stopping = true;
  if (impl_->context != nullptr) {
    // Disconnecting changes the context's state; with the callbacks removed first, our own
    // shut-down is not taken for a lost server.
    pa_context_set_state_callback(impl_->context, nullptr, nullptr);
    pa_context_set_subscribe_callback(impl_->context, nullptr, nullptr);
    pa_context_disconnect(impl_->context);
    pa_context_unref(impl_->context);
    impl_->context = nullptr;
  }
  // Must come before the stop, which waits for the loop's thread; that thread needs the lock to
  // finish, so holding it would deadlock.
  pa_threaded_mainloop_unlock(impl_->loop);
  pa_threaded_mainloop_stop(impl_->loop);
  pa_threaded_mainloop_free(impl_->loop);
  impl_->loop = nullptr;
}

bool AudioDeviceWatcher::Start() {
  if (impl_->loop != nullptr) {
    return true;
  }
  impl_->loop = pa_threaded_mainloop_new();
  if (impl_->loop == nullptr) {
    KLOG(3) << "audio device monitor: no sound server loop";
    return false;
  }
  pa_threaded_mainloop_set_name(impl_->loop, "audio-devices");
  impl_->context =
      pa_context_new(pa_threaded_mainloop_get_api(impl_->loop), "tavelin");
  // On this and the later failures, what was already made stays in place for the destructor to
  // release.
  if (impl_->context == nullptr) {
    KLOG(3) << "audio device monitor: no sound server context";
    return false;
  }
  // Set before connecting, so that no state change is missed.
  pa_context_set_state_callback(impl_->context, &Impl::OnState, impl_.get());
  // Never spawn a server of our own: without one the monitor stays quiet.
  impl_->connecting = true;
  const int rc = pa_context_connect(
      impl_->context, impl_->server.empty() ? nullptr : impl_->server.c_str(),
      PA_CONTEXT_NOAUTOSPAWN, nullptr);
  impl_->connecting = false;
  // The connection can fail inside the call above, where OnState only sets lost. Such a failure is
  // logged here and returned as false, without calling on_lost.
  if (rc < 0 || impl_->lost) {
    KLOG(3) << "audio device monitor: sound server unavailable: "
            << pa_strerror(pa_context_errno(impl_->context));
    return false;
  }
  // Started last: up to here no other thread touches the fields, so the set-up above needs no
  // lock.
  if (pa_threaded_mainloop_start(impl_->loop) < 0) {
    KLOG(3) << "audio device monitor: sound server loop did not start";
    return false;
  }
  return true;
}
