/*
 * Keeps the name of the focused window, tells the listeners when it changes and derives the
 * application's front or back from it. Gains and losses that change something meet in
 * FireFocusWindowChangeEvent, which walks the listeners and then calls ReportFrontOrBack. That
 * reports a resume directly, but a pause through a delayed task. The task is guarded twice, by a
 * cancel on its looper and by a generation number, so a later gain or the end of the service makes
 * it void.
 */
#include "kevda/services/window_state/window_state_biz_service_impl.h"

#include <vector>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "util/applifecycle/app_lifecycle.h"

namespace kevda {

void RegisterWindowStateServices() {
  RegisterService<WindowStateBizService, WindowStateBizServiceImpl>();
}

WindowStateBizServiceImpl::~WindowStateBizServiceImpl() {
  // Covers a service destroyed without OnUnInit; a second cancel does no harm.
  CancelPendingPause();
}

void WindowStateBizServiceImpl::OnInit() {
  KLOG(6) << "OnInit";
}

void WindowStateBizServiceImpl::OnUnInit() {
  KLOG(6) << "OnUnInit";
  CancelPendingPause();
}

void WindowStateBizServiceImpl::AddListener(
    WindowStateBizServiceListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddListener");
  KLOG(6) << "add listener:" << static_cast<const void*>(listener);
  // A null listener is logged but not kept, so the walk can call each entry without a test.
  if (listener)
    listeners_.insert(listener);
}

void WindowStateBizServiceImpl::RemoveListener(
    WindowStateBizServiceListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveListener");
  KLOG(6) << "remove listener:" << static_cast<const void*>(listener);
  listeners_.erase(listener);
}

void WindowStateBizServiceImpl::WindowGainFocus(
    const std::string& window_name) {
  CHECK_ON_LOOPER(checker_, "WindowGainFocus");
  if (window_name == focus_window_)
    return;
  // Stored before the event, because both the listeners' argument and the front or back report are
  // read from this member.
  focus_window_ = window_name;
  FireFocusWindowChangeEvent();
}

void WindowStateBizServiceImpl::WindowLoseFocus(
    const std::string& window_name) {
  CHECK_ON_LOOPER(checker_, "WindowLoseFocus");
  DropFocusOf(window_name);
}

void WindowStateBizServiceImpl::WindowReleaseFocus(
    const std::string& window_name) {
  CHECK_ON_LOOPER(checker_, "WindowReleaseFocus");
  DropFocusOf(window_name);
}

std::string WindowStateBizServiceImpl::GetFocusWindow() const {
  CHECK_ON_LOOPER(checker_, "GetFocusWindow");
  return focus_window_;
}

void WindowStateBizServiceImpl::DropFocusOf(const std::string& window_name) {
  // Another window already took the focus: its gain is not undone.
  if (window_name != focus_window_)
    return;
  focus_window_.clear();
  FireFocusWindowChangeEvent();
}

void WindowStateBizServiceImpl::FireFocusWindowChangeEvent() {
  KLOG(6) << "focus window change to " << focus_window_;
  // A listener that adds or removes listeners from its call must not break
  // the walk, and one removed before its turn (it may be gone) is skipped.
  // Each listener hears the focus as it is when its turn comes, so a focus
  // change made from a call leaves everyone with the newest name.
  const std::vector<WindowStateBizServiceListener*> snapshot(listeners_.begin(),
                                                             listeners_.end());
  for (WindowStateBizServiceListener* listener : snapshot) {
    if (listeners_.count(listener))
      listener->OnFocusWindowUpdate(focus_window_);
  }
  ReportFrontOrBack();
}

void WindowStateBizServiceImpl::ReportFrontOrBack() {
  if (!focus_window_.empty()) {
    CancelPendingPause();
    util::applifecycle::ReportAppResume();
    return;
  }
  // A further loss report while a pause is pending keeps the first deadline and does not start the
  // wait again.
  if (pending_pause_ != 0)
    return;
  auto looper = base::threading::LooperThread::CurrentLooper();
  // Without a looper on this thread there is nothing to wait on, so the pause is reported at once.
  if (!looper) {
    util::applifecycle::ReportAppPause();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // With a new service, a gain raises the number to 1 and a loss arms a task carrying 2. A gain
  // within the wait raises it to 3, so that task returns even if it still runs.
  const uint64_t generation = ++pause_generation_;
  pause_looper_ = looper;
  pending_pause_ = looper->PostTask(
      FROM_HERE,
      [this, alive, generation] {
        // `alive` must be tested first: reading pause_generation_ goes through `this`, which is
        // gone once `alive` has expired.
        if (alive.expired() || generation != pause_generation_)
          return;
        // Cleared so that the next loss can arm a new task.
        pending_pause_ = 0;
        if (focus_window_.empty())
          util::applifecycle::ReportAppPause();
      },
      kPauseSettleMs);
}

void WindowStateBizServiceImpl::CancelPendingPause() {
  // Raised before the early return and the cancel, so a task the looper no longer cancels is out
  // of date as well.
  ++pause_generation_;
  if (pending_pause_ == 0)
    return;
  // If the looper is already gone there is nothing to cancel, and only the id is cleared.
  if (auto looper = pause_looper_.lock())
    looper->CancelTask(pending_pause_);
  pending_pause_ = 0;
}

}  // namespace kevda
