#include "text_marker/picker_manager_impl.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "log/shell_log.h"
#include "text_marker/marker_util.h"
#include "text_marker/mouse_hook.h"
#include "text_marker/picker_manager_impl_helper.h"

namespace tavelin::text_marker {
namespace picker_manager_impl_internal {
namespace {

constexpr char kLogFile[] = "text_marker/picker_manager_impl";

void info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}
void error(const std::string& message) {
  log::shell_log(log::kError, kLogFile, message);
}
std::string lock_error_text() {
  return ShellError::LockFailed().Display();
}

bool point_in(const records::Rect& rect, const Point& p) {
  const double x = p.x, y = p.y;
  return rect.left <= x && x < rect.left + rect.width && rect.top <= y &&
         y < rect.top + rect.height;
}

uint8_t round_method(std::optional<GetTextMethod> method) {
  if (!method)
    return kCodeUnset;
  return *method == GetTextMethod::kAutomation ? 1 : 2;
}
uint8_t round_status(std::optional<GetTextStatus> status) {
  if (!status)
    return kCodeUnset;
  return *status == GetTextStatus::kSuccess ? 3 : 2;
}

bool same_rect(const records::Rect& a, const records::Rect& b) {
  auto i = [](double v) { return static_cast<int64_t>(v); };
  return i(a.left) == i(b.left) && i(a.top) == i(b.top) &&
         i(a.width) == i(b.width) && i(a.height) == i(b.height);
}

}  // namespace
}  // namespace picker_manager_impl_internal

PickerManagerImpl::PickerManagerImpl(std::weak_ptr<PickerHandler> handler,
                                     std::shared_ptr<PickerMainTasks> tasks,
                                     Clock clock)
    : handler_(std::move(handler)),
      tasks_(std::move(tasks)),
      clock_(std::move(clock)) {}

std::optional<PickerDataSnapshot> PickerManagerImpl::snapshot() {
  auto guard = picker_data_.lock();
  if (!guard)
    return std::nullopt;
  return (*guard)->snapshot();
}

void PickerManagerImpl::on_press(int32_t x, int32_t y) {
  if (auto app = app_handle_or_none(); app && tasks_)
    tasks_->make_picker_windows(*app);
  if (auto guard = picker_data_.lock())
    (*guard)->prepare();
  else
    picker_manager_impl_internal::error(
        "Failed to lock picker_data: " +
        picker_manager_impl_internal::lock_error_text());
  record_pick(PickKind::kPress, x, y, false);
  post_mouse_position(x, y, false, true);
  if (auto handler = handler_.lock())
    handler->after_mouse_press();
}

void PickerManagerImpl::record_pick(PickKind kind,
                                    int32_t x,
                                    int32_t y,
                                    bool check_cursor) {
  const uint32_t time = clock_();
  std::optional<AppInfo> app;
  std::optional<uint64_t> cursor;
  if (auto handler = handler_.lock()) {
    app = handler->foreground_app();
    auto [ok, handle] = handler->cursor_handle();
    if (ok)
      cursor = handle;
  }
  if (auto guard = picker_data_.lock()) {
    PickerData& data = **guard;
    if (!data.rounds().empty()) {
      PickRecord& record = data.record(kind);
      record.time = time;
      record.pos = Point{x, y};
      if (cursor)
        record.cursor = *cursor;
      if (!app) {
        picker_manager_impl_internal::error(
            "Failed to get foreground app info");
      } else {
        // picker_data before picker_config: the one place both are held.
        record.in_self = in_list(app->app_name, "self_app");
        record.app = *app;
      }
    }
  } else {
    picker_manager_impl_internal::error(
        "Failed to lock picker_data: " +
        picker_manager_impl_internal::lock_error_text());
  }
  update_text_cursor(check_cursor);
}

void PickerManagerImpl::update_text_cursor(bool check_custom) {
  if (auto guard = picker_data_.lock()) {
    if (!(*guard)->rounds().empty() && (*guard)->rounds().front().text_cursor)
      return;
  }
  bool flag = false;
  if (auto handler = handler_.lock())
    flag = handler->text_cursor_shown();
  if (check_custom && !flag) {
    if (auto app = foreground_app_of_round();
        app && in_list(app->app_name, "custom_cursor")) {
      picker_manager_impl_internal::info("in custom cursor app list: " +
                                         app->app_name);
      flag = true;
    }
  }
  if (!flag)
    return;
  if (auto guard = picker_data_.lock()) {
    if (!(*guard)->rounds().empty())
      (*guard)->rounds().front().text_cursor = true;
  } else {
    picker_manager_impl_internal::error(
        "Failed to lock picker_data: " +
        picker_manager_impl_internal::lock_error_text());
  }
}

std::optional<AppInfo> PickerManagerImpl::foreground_app_of_round() {
  auto snap = snapshot();
  if (!snap || snap->rounds.empty())
    return std::nullopt;
  return app_of(snap->rounds.front(), PickKind::kRelease);
}

void PickerManagerImpl::blocked() {
  picker_manager_impl_internal::info("blocked selection");
  submit(false);
}

void PickerManagerImpl::on_release(int32_t x, int32_t y) {
  record_pick(PickKind::kRelease, x, y, true);

  // A press record from another window than the release's (a drag that
  // began over a closing popup, say) takes the release's application.
  if (auto guard = picker_data_.lock()) {
    PickerData& data = **guard;
    data.log_current();
    if (!data.rounds().empty()) {
      PickDataItem& front = data.rounds().front();
      auto press = front.records.find(PickKind::kPress);
      auto release = front.records.find(PickKind::kRelease);
      if (press != front.records.end() && release != front.records.end()) {
        const PickRecord& p = press->second;
        const PickRecord& r = release->second;
        const bool press_inside = picker_manager_impl_internal::point_in(
            p.app.win_info.win_rect, p.pos);
        const bool release_inside = picker_manager_impl_internal::point_in(
            r.app.win_info.win_rect, r.pos);
        const bool same = p.app.process_name == r.app.process_name &&
                          p.app.win_info.hwnd == r.app.win_info.hwnd;
        if (!(press_inside && same) && release_inside &&
            !r.app.process_name.empty()) {
          picker_manager_impl_internal::info(
              "press app info invalid, replace with release app info:");
          press->second.app = r.app;
          press->second.in_self = r.in_self;
          data.log_current();
        }
      }
    }
  }

  auto snap = snapshot();
  bool dbl = false;
  bool press_in_self = false;
  std::optional<uint32_t> release_time, press_time;
  std::optional<Point> press_pos, release_pos;
  if (snap && !snap->rounds.empty()) {
    dbl = PickerData::multi_click_reached(*snap, 1);
    const PickDataItem& front = snap->rounds.front();
    press_in_self = in_self_of(front, PickKind::kPress);
    release_time = time_of(front, PickKind::kRelease);
    press_time = time_of(front, PickKind::kPress);
    press_pos = pos_of(front, PickKind::kPress);
    release_pos = pos_of(front, PickKind::kRelease);
  }
  bool drag = false;
  if (release_time && press_time && press_pos && release_pos &&
      static_cast<uint32_t>(*release_time - *press_time) > 100) {
    const double dx = release_pos->x - press_pos->x;
    const double dy = release_pos->y - press_pos->y;
    drag = std::sqrt(dx * dx + dy * dy) > 20.0 || std::fabs(dy) > 5.0;
  }
  const int8_t gesture = drag ? 1 : (dbl ? 2 : -1);
  if (auto guard = picker_data_.lock()) {
    if (!(*guard)->rounds().empty())
      (*guard)->rounds().front().click_count = dbl ? 2 : 1;
  }
  if (!dbl && !drag) {
    submit(false);
    return;
  }

  const std::optional<AppInfo> app = foreground_app_of_round();
  if (app) {
    auto checks = snapshot();
    if (checks) {
      PickerData probe;
      for (const DisableItem& item : checks->disable_items)
        probe.add_disable_item(item.name, item.process_id);
      if (probe.is_disabled(app->app_name, app->process_id) ||
          probe.is_disabled(app->process_name, app->process_id))
        return blocked();
    }
    if (in_list(app->app_name, "block")) {
      picker_manager_impl_internal::info("app in pre block list: " +
                                         app->app_name);
      return blocked();
    }
    if (in_list(app->app_name, "not_block")) {
      picker_manager_impl_internal::info(
          "app in full screen not block app list: " + app->app_name);
    } else if (app->is_full_screen) {
      picker_manager_impl_internal::info("app in full screen: " +
                                         app->app_name);
      return blocked();
    }
    bool moved = false;
    if (auto guard = picker_data_.lock()) {
      PickerData& data = **guard;
      if (!data.rounds().empty()) {
        const auto& records = data.rounds().front().records;
        auto p = records.find(PickKind::kPress);
        auto r = records.find(PickKind::kRelease);
        if (p != records.end() && r != records.end() &&
            p->second.app.win_info.hwnd == r->second.app.win_info.hwnd &&
            !picker_manager_impl_internal::same_rect(
                p->second.app.win_info.win_rect,
                r->second.app.win_info.win_rect))
          moved = true;
      }
    } else {
      picker_manager_impl_internal::error(
          "Failed to lock picker_data: " +
          picker_manager_impl_internal::lock_error_text());
    }
    if (moved) {
      picker_manager_impl_internal::info("foreground app is moved");
      return blocked();
    }
    if (auto frame = snapshot(); frame && !frame->rounds.empty()) {
      const auto& records = frame->rounds.front().records;
      auto p = records.find(PickKind::kPress);
      auto r = records.find(PickKind::kRelease);
      if (p != records.end() && r != records.end() &&
          p->second.app.win_info.hwnd == r->second.app.win_info.hwnd) {
        const records::Rect& client = p->second.app.win_info.client_rect;
        if (client.width > 0 && client.height > 0 &&
            !picker_manager_impl_internal::point_in(client, p->second.pos)) {
          picker_manager_impl_internal::info("press in nclient area");
          return blocked();
        }
      }
    }
  }

  picker_manager_impl_internal::info(
      "start to text picking: " + std::to_string(gesture) +
      ", in self app: " + (press_in_self ? "true" : "false"));

  SelectedTextRequest request;
  if (app && app->win_info.hwnd != 0)
    request.window = app->win_info.hwnd;
  request.app_name = app ? app->app_name : "";
  request.point = press_pos;
  request.in_self_app = press_in_self;
  request.use_automation =
      !app || !in_list(app->app_name, "disable_automation");
  request.text_cursor =
      snap && !snap->rounds.empty() ? snap->rounds.front().text_cursor : false;
  if (snap && PickerData::multi_click_reached(*snap, 2) && app &&
      !app->win_info.win_name.empty()) {
    auto guard = picker_config_.lock();
    if (guard) {
      auto filters =
          get_app_filters(**guard, app->app_name, "disable_triple_click");
      if (filters && filters_match(*filters, "win_name",
                                   ConditionValue(app->win_info.win_name))) {
        picker_manager_impl_internal::info(
            "found in disable triple click list");
        request.text_cursor = false;
      }
    }
  }

  SelectedTextResult result;
  if (auto handler = handler_.lock())
    result = handler->get_selected_text(request);

  if (auto guard = picker_data_.lock()) {
    if (!(*guard)->rounds().empty()) {
      (*guard)->rounds().front().status =
          picker_manager_impl_internal::round_status(result.status);
      (*guard)->rounds().front().method =
          picker_manager_impl_internal::round_method(result.method);
    }
  } else {
    picker_manager_impl_internal::info("lock picker_data failed");
  }

  bool has_text = false;
  if (press_in_self) {
    set_selected_text("", result.rects);
    report_text_picking(app, result, gesture);
    picker_manager_impl_internal::info("is self app, reset selected text");
    has_text = true;
  } else {
    if (!result.text.empty()) {
      set_selected_text(result.text, result.rects);
      const std::optional<AppInfo> now_app = foreground_app_of_round();
      if (now_app && in_list(now_app->app_name, "custom_cursor")) {
        bool repeat = false;
        if (auto guard = picker_data_.lock()) {
          PickerData& data = **guard;
          const auto& last = data.last_selected();
          if (last && !data.rounds().empty()) {
            const auto last_app = app_of(*last, PickKind::kPress);
            const auto last_cursor = cursor_of(*last);
            const auto cursor = cursor_of(data.rounds().front());
            const bool cursors_differ =
                last_cursor.has_value() != cursor.has_value() ||
                (last_cursor && cursor && *last_cursor != *cursor);
            repeat = result.text == last->text && last_app &&
                     now_app->app_name == last_app->app_name && cursors_differ;
          }
        } else {
          picker_manager_impl_internal::error(
              "Failed to acquire lock on picker_data: " +
              picker_manager_impl_internal::lock_error_text());
        }
        if (repeat) {
          picker_manager_impl_internal::info(
              "same content and diff cusor type, invalid");
          submit(false);
          return;
        }
      }
    }
    report_text_picking(app, result, gesture);
    picker_manager_impl_internal::info("text picking: get select text: " +
                                       mask_text(result.text));
    has_text = !result.text.empty();
  }

  std::optional<PickDataItem> item;
  if (auto last = snapshot(); last && !last->rounds.empty())
    item = last->rounds.front();
  // The round is submitted before it is shown: the tool bar's page asks to
  // be shown the moment it hears of the selection (and an in-app pick's
  // page answers with its text), and the main thread then asks whether the
  // selection is in effect. Shown first, that answer could come before the
  // round had ended, and the tool bar was not shown.
  const int64_t hwnd = submit_round(has_text);
  show_item(item);
  announce_submit(hwnd);
}

void PickerManagerImpl::set_selected_text(
    const std::string& text,
    const std::vector<records::Rect>& rects) {
  std::string listed = "rects: [";
  for (size_t i = 0; i < rects.size(); ++i)
    listed += (i ? ", " : "") + rects[i].Debug();
  picker_manager_impl_internal::info(listed + "]");
  std::optional<records::Rect> area;
  if (!rects.empty()) {
    const auto app = foreground_app_of_round();
    if (app && in_list(app->app_name, "disable_automation_rect")) {
      picker_manager_impl_internal::info(
          "app is in automation-rect disable list");
    } else if (rects.size() == 1) {
      area = rects.front();
    } else {
      picker_manager_impl_internal::info("horizontal: true");
      bool any = false;
      double left = 0, top = 0, right = 0, bottom = 0;
      for (const records::Rect& r : rects) {
        if (!(r.left >= 0 && r.top >= 0 && r.width > 1 && r.height > 1))
          continue;
        if (!any) {
          left = r.left;
          top = r.top;
          right = r.left + r.width;
          bottom = r.top + r.height;
          any = true;
          continue;
        }
        left = std::min(left, r.left);
        top = std::min(top, r.top);
        right = std::max(right, r.left + r.width);
        bottom = std::max(bottom, r.top + r.height);
      }
      if (right <= left || bottom <= top)
        left = top = right = bottom = 0;
      picker_manager_impl_internal::info(
          "reference area, left: " + std::to_string(left) + ", top: " +
          std::to_string(top) + ", right: " + std::to_string(right) +
          ", bottom: " + std::to_string(bottom));
      area = records::Rect{left, top, right - left, bottom - top};
    }
    if (area && !is_selection_area_valid(*area))
      area.reset();
  }
  if (auto guard = picker_data_.lock()) {
    if (!(*guard)->rounds().empty()) {
      PickerData::set_selected_data((*guard)->rounds().front(), text);
      if (area)
        (*guard)->rounds().front().automation_rect = area;
    }
  } else {
    picker_manager_impl_internal::error(
        "Failed to acquire lock on picker_data: " +
        picker_manager_impl_internal::lock_error_text());
  }
}

void PickerManagerImpl::show_item(const std::optional<PickDataItem>& item) {
  if (!item) {
    picker_manager_impl_internal::error("Failed to get item data");
    return;
  }
  const auto release_pos = pos_of(*item, PickKind::kRelease);
  const auto press_pos = pos_of(*item, PickKind::kPress);
  const auto press_app = app_of(*item, PickKind::kPress);
  uint32_t delay = 0;
  uint32_t interval = 500;
  if (auto snap = snapshot())
    interval = snap->click_interval;
  if (item->click_count == 2) {
    if (auto release_time = time_of(*item, PickKind::kRelease)) {
      const uint32_t elapsed = clock_() - *release_time;
      if (elapsed > 0 && elapsed < interval)
        delay = interval - elapsed;
    }
  }
  const auto app = app_handle_or_none();
  if (!app)
    return;
  if (!item->text.empty()) {
    PickerSelection selection;
    selection.area = item->automation_rect;
    selection.has_press_app = press_app.has_value();
    selection.press_hwnd = press_app ? press_app->win_info.hwnd : 0;
    selection.delay_ms = delay;
    selection.release_pos = release_pos;
    selection.press_pos = press_pos;
    selection.text = item->text;
    selection.process_name = press_app ? press_app->process_name : "";
    selection.web_data = item->web_data;
    selection.target_time = interval;
    if (tasks_)
      tasks_->emit_picker_selection(*app, std::move(selection));
    if (auto handler = handler_.lock())
      handler->set_window_shown(true);
    picker_manager_impl_internal::info("text picked!");
    return;
  }
  if (tasks_ && in_self_of(*item, PickKind::kPress))
    tasks_->emit_pick_in_app(*app, press_app.has_value(),
                             press_app ? press_app->win_info.hwnd : 0,
                             item->id);
}

void PickerManagerImpl::post_mouse_position(int32_t x,
                                            int32_t y,
                                            bool hide_flag,
                                            bool only_outside) {
  if (auto app = app_handle_or_none(); app && tasks_)
    tasks_->apply_hide_rule_at(*app, x, y, hide_flag, only_outside,
                               current_mouse_message_time());
  if (auto guard = picker_data_.lock())
    (*guard)->set_submitted(false);
}

void PickerManagerImpl::submit(bool has_text) {
  announce_submit(submit_round(has_text));
}

int64_t PickerManagerImpl::submit_round(bool has_text) {
  int64_t hwnd = 0;
  if (auto app = foreground_app_of_round())
    hwnd = app->win_info.hwnd;
  if (auto guard = picker_data_.lock())
    (*guard)->submit(has_text);
  else
    picker_manager_impl_internal::error(
        "Failed to acquire lock on picker_data");
  return hwnd;
}

void PickerManagerImpl::announce_submit(int64_t hwnd) {
  if (auto app = app_handle_or_none(); app && tasks_)
    tasks_->emit_note_mouseup(*app, hwnd);
  if (auto handler = handler_.lock())
    handler->on_submit();
}

void PickerManagerImpl::init(AppHandle app) {
  if (auto guard = picker_config_.lock())
    load_default_app_lists(**guard);
  else
    picker_manager_impl_internal::error(
        "Failed to lock picker_config: " +
        picker_manager_impl_internal::lock_error_text());
  if (auto guard = picker_context_.lock())
    **guard = app;
  else
    picker_manager_impl_internal::error(
        "Failed to lock picker_context: " +
        picker_manager_impl_internal::lock_error_text());
  if (!tasks_)
    return;
  tasks_->subscribe_model_config(app, weak_from_this());
  tasks_->load_app_list(app, weak_from_this());
}

void PickerManagerImpl::reset() {
  if (auto app = app_handle_or_none(); app && tasks_)
    tasks_->unsubscribe_model_config(*app);
  if (auto guard = picker_context_.lock())
    (*guard)->reset();
  if (auto guard = picker_data_.lock())
    (*guard)->reset_rounds();
  if (auto guard = picker_config_.lock())
    (*guard)->clear();
}

ShellResult<AppHandle> PickerManagerImpl::app_handle() {
  auto guard = picker_context_.lock();
  if (!guard) {
    picker_manager_impl_internal::error(
        "Failed to lock picker_context: " +
        picker_manager_impl_internal::lock_error_text());
    return ShellError::LockFailed();
  }
  if (!**guard)
    return ShellError::OperationFailed("Failed to get app handle");
  return ***guard;
}

std::optional<AppHandle> PickerManagerImpl::app_handle_or_none() {
  auto guard = picker_context_.lock();
  if (!guard)
    return std::nullopt;
  return **guard;
}

ShellResult<void> PickerManagerImpl::set_disable_once(const std::string& name,
                                                      uint32_t process_id,
                                                      bool remove) {
  auto guard = picker_data_.lock();
  if (!guard) {
    picker_manager_impl_internal::error(
        "Failed to lock picker_data: " +
        picker_manager_impl_internal::lock_error_text());
    return ShellError::OperationFailed("lock impl error");
  }
  if (remove)
    (*guard)->remove_disable_items(name);
  else
    (*guard)->add_disable_item(name, process_id);
  return {};
}

std::optional<AppInfo> PickerManagerImpl::disable_current_app(
    bool keep_process) {
  auto guard = picker_data_.lock();
  if (!guard)
    return std::nullopt;
  const auto& last = (*guard)->last_selected();
  std::optional<AppInfo> app;
  if (last)
    app = app_of(*last, PickKind::kPress);
  if (!app) {
    picker_manager_impl_internal::error("No selected data available");
    return std::nullopt;
  }
  if (!keep_process)
    app->process_id = 0;
  (*guard)->add_disable_item(app->app_name, app->process_id);
  return app;
}

void PickerManagerImpl::set_click_interval(uint32_t millis) {
  if (auto guard = picker_data_.lock())
    (*guard)->set_click_interval(millis);
  else
    picker_manager_impl_internal::error(
        "Failed to lock picker_data: " +
        picker_manager_impl_internal::lock_error_text());
}

bool PickerManagerImpl::front_text_cursor() {
  auto guard = picker_data_.lock();
  if (!guard) {
    picker_manager_impl_internal::error(
        "Failed to acquire lock on picker_data");
    return false;
  }
  return !(*guard)->rounds().empty() && (*guard)->rounds().front().text_cursor;
}

bool PickerManagerImpl::in_list(const std::string& app_name,
                                const std::string& key) {
  auto guard = picker_config_.lock();
  if (!guard)
    return false;
  return get_app_filters(**guard, app_name, key).has_value();
}

std::optional<AppItem> PickerManagerImpl::list_entry(
    const std::string& app_name) {
  auto guard = picker_config_.lock();
  if (!guard)
    return std::nullopt;
  auto found = (*guard)->find(app_name);
  if (found == (*guard)->end())
    return std::nullopt;
  return found->second;
}

void PickerManagerImpl::notify_event(
    const std::string& name,
    const std::optional<base::json::JsonValue>& value) {
  // The value may carry the selected text, and these lines are uploaded.
  picker_manager_impl_internal::info(
      "notify_event, name: " + name +
      ", value: " + (value ? mask_json_field(*value, "text") : "null"));
  if (name == "picker_page_ready" && value) {
    std::optional<std::optional<PickDataItem>> to_show;
    if (auto guard = picker_data_.lock()) {
      PickerData& data = **guard;
      if (!data.page_ready()) {
        if (!data.submitted()) {
          picker_manager_impl_internal::info("new round started, do not show");
        } else {
          if (value->IsObject() && value->Contain("value") &&
              (*value)["value"].IsBoolean())
            data.set_page_ready((*value)["value"].AsBoolean());
          to_show = data.last_selected();
        }
      }
    }
    if (to_show) {
      if (!*to_show || !(*to_show)->text.empty())
        show_item(*to_show);
      else
        picker_manager_impl_internal::info(
            "last selected text is empty, do not show");
    }
  } else if (name == "picker_selected_text" && value) {
    bool locked = false;
    if (auto guard = picker_data_.lock()) {
      locked = true;
      uint64_t pick_id = 0;
      if (value->IsObject() && value->Contain("pick_id") &&
          (*value)["pick_id"].IsInteger() &&
          ((*value)["pick_id"].GetType() == base::json::kJsonUnsigned ||
           (*value)["pick_id"].AsInteger() >= 0))
        pick_id = (*value)["pick_id"].AsUInt64();
      (*guard)->append_selected_item(pick_id, *value);
    }
    if (locked) {
      auto snap = snapshot();
      if (!snap) {
        show_item(std::nullopt);
      } else if (!snap->last_selected) {
        picker_manager_impl_internal::info("No selected item, dont show");
      } else if (!in_self_of(*snap->last_selected, PickKind::kPress) ||
                 snap->last_selected->text.empty()) {
        picker_manager_impl_internal::info("not match, dont show");
      } else if (snap->submitted) {
        show_item(snap->last_selected);
      } else {
        picker_manager_impl_internal::info("is not in effect, dont show");
      }
    }
  } else if (name == "picker_key_pressed") {
    if (auto guard = picker_data_.lock())
      (*guard)->set_submitted(false);
  }
  if (auto handler = handler_.lock())
    handler->do_notify_event(name, value);
}

void PickerManagerImpl::handler_prepare_thread() {
  if (auto handler = handler_.lock())
    handler->prepare_thread();
}
void PickerManagerImpl::handler_uninit_thread() {
  if (auto handler = handler_.lock())
    handler->uninit_thread();
}
std::optional<std::string> PickerManagerImpl::handler_icon_path(
    const std::string& name) {
  if (auto handler = handler_.lock())
    return handler->icon_path(name);
  return std::nullopt;
}

}  // namespace tavelin::text_marker
