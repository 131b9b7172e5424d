#include "text_marker/picker_manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "content/web_db.h"
#include "log/shell_log.h"
#include "text_marker/marker_util.h"
#include "text_marker/mod.h"
#include "text_marker/mouse_hook.h"
#include "text_marker/picker_manager_impl.h"
#include "text_marker/picker_manager_impl_helper.h"
#include "util/emit_util.h"
#include "util/main_thread_work.h"

namespace tavelin::text_marker {
namespace picker_manager_internal {
namespace {

constexpr char kLogFile[] = "text_marker/picker_manager";
constexpr char kStatusKey[] = "status";
constexpr char kDisableListKey[] = "disable_app_list";
constexpr char kDisableEvent[] =
    "bridge_api://tavelin_sysmenu_disable_app_select_text_event";
constexpr char kStatusEvent[] =
    "bridge_api://tavelin_sysmenu_select_text_status_event";

void info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}
void error(const std::string& message) {
  log::shell_log(log::kError, kLogFile, message);
}

std::optional<base::json::JsonValue> parse(const std::string& text,
                                           int* result = nullptr) {
  base::json::JsonValue json;
  const int parsed = json.ParseFromJson(text, text.size());
  if (result)
    *result = parsed;
  if (parsed != base::json::kJsonParseOk)
    return std::nullopt;
  return json;
}

base::json::JsonValue serialised(const AppInfo& app) {
  return parse(app.ToJsonText()).value_or(base::json::JsonValue());
}

class WebStorePickerStore : public PickerStore {
 public:
  std::string read(const std::string& key) override {
    ShellResult<ShellResult<std::string>> answer =
        util::run_on_main_thread_and_wait<ShellResult<std::string>>(
            [key] { return content::user_kv_get(key); },
            std::chrono::milliseconds(100));
    std::string why;
    if (!answer)
      why = answer.error().Display();
    else if (!answer.value())
      why = answer.value().error().Display();
    if (!why.empty()) {
      info("DB read empty - key: " + key + ", " + why);
      return {};
    }
    info("DB read success - key: " + key +
         ", value: " + answer.value().value());
    return answer.value().value();
  }
  void save(const std::string& key, const std::string& text) override {
    info("save to db: " + key + ", value: " + text);
    (void)util::run_on_main_thread_and_wait<void>(
        [key, text] { (void)content::user_kv_set(key, text); },
        std::chrono::milliseconds(100));
  }
};

}  // namespace
}  // namespace picker_manager_internal

std::unique_ptr<PickerStore> make_web_store_picker_store() {
  return std::make_unique<picker_manager_internal::WebStorePickerStore>();
}

PickerManagerEnv default_picker_manager_env(MouseHook* hook) {
  PickerManagerEnv env;
  env.emit = [](const std::string& event, base::json::JsonValue payload) {
    util::emit_to_global_event(event, std::move(payload));
  };
  env.process_alive = [](const std::string& name, uint32_t pid) {
    return process_exists(name, pid);
  };
  env.hide_toolbar = [](webshell::App*) -> ShellResult<void> {
    return util::run_on_main_thread([] { hide_sysmenu_on_key(); });
  };
  env.double_click_time = [] {
    ShellResult<uint32_t> ms = util::run_on_main_thread_and_wait<uint32_t>(
        [] { return double_click_time_ms(); }, std::chrono::milliseconds(100));
    return ms ? ms.value() : 0u;
  };
  env.mouse_hook = hook;
  return env;
}

PickerManager::PickerManager(std::shared_ptr<PickerManagerImpl> impl,
                             std::weak_ptr<PickerHandler> handler,
                             std::unique_ptr<PickerStore> store,
                             PickerManagerEnv env)
    : impl_(std::move(impl)),
      handler_(std::move(handler)),
      store_(std::move(store)),
      env_(std::move(env)) {}

PickerManager::~PickerManager() {
  remove_mouse_callback();
}

void PickerManager::remove_mouse_callback() {
  const uint64_t id = callback_id_.exchange(0);
  if (id != 0 && env_.mouse_hook)
    (void)env_.mouse_hook->remove_callback(id);
}

bool PickerManager::alive(const AppInfo& app) {
  // Checked twice: a process read while it starts may not show yet.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (env_.process_alive(app.process_name, app.process_id))
      return true;
  }
  return false;
}

ShellResult<void> PickerManager::start(webshell::App* app) {
  const std::string stored =
      store_->read(picker_manager_internal::kDisableListKey);
  bool dropped = false;
  {
    auto guard = disable_app_list_.lock_ignoring_poison();
    guard->clear();
    if (!stored.empty()) {
      int parsed = 0;
      std::optional<base::json::JsonValue> json =
          picker_manager_internal::parse(stored, &parsed);
      if (!json) {
        // One damaged value must not keep the picker off for good: start
        // with nothing switched off and leave the stored text alone until
        // the user changes the list.
        picker_manager_internal::error("disable_app_list parse error: " +
                                       std::to_string(parsed));
      } else if (json->IsArray()) {
        for (size_t i = 0; i < json->Size(); ++i) {
          AppInfo entry = app_info_from_json((*json)[i]);
          if (entry.process_id != 0 && !alive(entry)) {
            picker_manager_internal::info(
                "process not exist: " + entry.app_name + " " +
                entry.process_name + ":" + std::to_string(entry.process_id));
            dropped = true;
            continue;
          }
          guard->push_back(std::move(entry));
        }
      }
    }
  }
  if (dropped)
    save_list();
  emit_disable_list();

  const std::string status = store_->read(picker_manager_internal::kStatusKey);
  if (status.empty()) {
    enable_ = false;
    save_status();
    (void)hide_toolbar();
    enable_history_ = false;
    app_start_time_ = 0;
  } else if (std::optional<base::json::JsonValue> json =
                 picker_manager_internal::parse(status);
             json && json->IsObject()) {
    if ((*json)["enable"].IsBoolean())
      (void)set_enable((*json)["enable"].AsBoolean());
    if ((*json)["enable_history"].IsBoolean())
      enable_history_ = (*json)["enable_history"].AsBoolean();
    const auto& count = (*json)["app_start_time"];
    if (count.IsInteger() || count.IsReal())
      app_start_time_ = static_cast<uint32_t>(
          (count.IsInteger() ? count.AsUInt64()
                             : static_cast<uint64_t>(count.AsReal())) +
          1);
  }
  save_status();
  emit_status(enable_);

  impl_->init(app);

  if (env_.mouse_hook) {
    PickerManager* self = this;
    ShellResult<uint64_t> id = env_.mouse_hook->add_callback(
        [self](MouseMessage message, int32_t x, int32_t y) {
          self->mouse_event(message, x, y);
        });
    if (!id) {
      picker_manager_internal::error("Failed to add mouse callback: " +
                                     id.error().Display());
      return id.error();
    }
    callback_id_ = id.value();
  }

  {
    auto guard = disable_app_list_.lock_ignoring_poison();
    for (const AppInfo& entry : *guard)
      (void)impl_->set_disable_once(entry.app_name, entry.process_id, false);
  }
  if (env_.double_click_time) {
    if (const uint32_t ms = env_.double_click_time(); ms != 0)
      impl_->set_click_interval(ms);
  }
  return {};
}

ShellResult<void> PickerManager::set_enable(bool enable) {
  enable_ = enable;
  if (enable)
    enable_history_ = true;
  save_status();
  return hide_toolbar();
}

void PickerManager::save_status() {
  base::json::JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("enable", enable_.load());
  json.SetJsonObject("enable_history", enable_history_.load());
  json.SetJsonObject("app_start_time", app_start_time_.load());
  store_->save(picker_manager_internal::kStatusKey, json.ToCompactString());
}

void PickerManager::save_list() {
  base::json::JsonValue list(base::json::kJsonArray);
  {
    auto guard = disable_app_list_.lock();
    if (!guard)
      return;
    for (const AppInfo& entry : **guard)
      list.AddaJsonObject(app_info_to_json(entry));
  }
  store_->save(picker_manager_internal::kDisableListKey,
               list.ToCompactString());
}

void PickerManager::emit_disable_list() {
  base::json::JsonValue always(base::json::kJsonArray);
  base::json::JsonValue once(base::json::kJsonArray);
  {
    auto guard = disable_app_list_.lock();
    if (!guard) {
      picker_manager_internal::error(
          "Failed to acquire lock on disable_app_list");
      return;
    }
    for (const AppInfo& entry : **guard)
      (entry.process_id == 0 ? always : once)
          .AddaJsonObject(picker_manager_internal::serialised(entry));
  }
  base::json::JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("block_app_list", std::move(always));
  data.SetJsonObject("block_once_app_list", std::move(once));
  base::json::JsonValue payload(base::json::kJsonObject);
  payload.SetJsonObject("code", 0);
  payload.SetJsonObject("message", "");
  payload.SetJsonObject("data", std::move(data));
  picker_manager_internal::info("update block app event: " +
                                payload.ToCompactString());
  if (env_.emit)
    env_.emit(picker_manager_internal::kDisableEvent, std::move(payload));
}

void PickerManager::emit_status(bool enable) {
  base::json::JsonValue item(base::json::kJsonObject);
  item.SetJsonObject("enable", enable);
  item.SetJsonObject("is_open_accessibility", true);
  base::json::JsonValue payload(base::json::kJsonObject);
  payload.SetJsonObject("code", 0u);
  payload.SetJsonObject("message", "");
  payload.SetJsonObject("data", std::move(item));
  picker_manager_internal::info("update block status event: " +
                                payload.ToCompactString());
  if (env_.emit)
    env_.emit(picker_manager_internal::kStatusEvent, std::move(payload));
}

ShellResult<void> PickerManager::hide_toolbar() {
  ShellResult<webshell::App*> app = impl_->app_handle();
  if (!app) {
    if (app.error().kind() == ShellError::Kind::kLockFailed)
      return ShellError::OperationFailed("context error");
    return ShellError::OperationFailed("handle error");
  }
  if (!env_.hide_toolbar)
    return {};
  return env_.hide_toolbar(app.value());
}

ShellResult<void> PickerManager::enable_app(const std::string& name) {
  if (ShellResult<void> removed = impl_->set_disable_once(name, 0, true);
      !removed) {
    picker_manager_internal::error("enable app error: " +
                                   removed.error().Display());
    return removed;
  }
  if (auto guard = disable_app_list_.lock()) {
    std::erase_if(**guard, [&](const AppInfo& entry) {
      return entry.app_name == name || entry.process_name == name;
    });
  }
  save_list();
  emit_disable_list();
  return {};
}

void PickerManager::fill_icon(AppInfo& app) {
  if (!app.icon_file_path.empty() && !app.icon_base64.empty())
    return;
  if (load_icon_file(app, app.app_name))
    return;
  std::optional<std::string> path;
  if (auto handler = handler_.lock())
    path = handler->icon_path(app.process_name);
  if (path)
    set_icon(app, *path);
  else
    picker_manager_internal::error("Failed to get icon path for app: " +
                                   app.app_name);
}

ShellResult<void> PickerManager::disable_app(bool once) {
  if (std::optional<AppInfo> app = impl_->disable_current_app(once)) {
    auto guard = disable_app_list_.lock();
    if (guard) {
      std::vector<AppInfo>& list = **guard;
      auto found =
          std::find_if(list.begin(), list.end(), [&](const AppInfo& e) {
            return e.app_name == app->app_name ||
                   e.process_name == app->process_name;
          });
      if (found != list.end()) {
        picker_manager_internal::info(
            app->app_name +
            " already in disable list : " + std::to_string(app->process_id));
        found->process_id = app->process_id;
      } else {
        fill_icon(*app);
        picker_manager_internal::info(
            "Added disable app to list: " + app->app_name + " " +
            app->process_name + " : " + std::to_string(app->process_id) +
            ", current list size: " + std::to_string(list.size()));
        bridge::report_analytics_event(0, "OnPageClick",
                                       {{"MV50", "DisableWordsSelectionPage"},
                                        {"MV51", "main_mod"},
                                        {"MV52", "disable_in_this_app"},
                                        {"MV58", app->app_name}});
        list.push_back(*app);
        if (list.size() > kMaxDisableApps)
          list.erase(list.begin());
      }
    }
  }
  save_list();
  emit_disable_list();
  return hide_toolbar();
}

void PickerManager::clear_disable_once_list() {
  std::vector<AppInfo> taken;
  if (auto guard = disable_app_list_.lock()) {
    auto split = std::stable_partition(
        (*guard)->begin(), (*guard)->end(),
        [](const AppInfo& e) { return e.process_id == 0; });
    taken.assign(split, (*guard)->end());
    (*guard)->erase(split, (*guard)->end());
  } else {
    picker_manager_internal::error("Failed to acquire disable_app_list lock: " +
                                   ShellError::LockFailed().Display());
  }
  picker_manager_internal::info("clear_disable_once_app_list: " +
                                std::to_string(taken.size()));
  if (!taken.empty())
    save_list();
  for (const AppInfo& entry : taken)
    (void)impl_->set_disable_once(entry.app_name, 0, true);
}

std::vector<AppInfo> PickerManager::disable_list() {
  picker_manager_internal::info("get_disable_app_list start");
  auto guard = disable_app_list_.lock();
  if (!guard) {
    picker_manager_internal::error("Failed to acquire disable_app_list lock: " +
                                   ShellError::LockFailed().Display());
    return {};
  }
  std::vector<AppInfo> out;
  for (const AppInfo& entry : **guard)
    if (entry.process_id == 0)
      out.push_back(entry);
  return out;
}

std::vector<AppInfo> PickerManager::disable_once_list() {
  picker_manager_internal::info("get_disable_once_app_list start");
  bool dropped = false;
  if (auto guard = disable_app_list_.lock()) {
    std::vector<AppInfo>& list = **guard;
    const size_t before = list.size();
    std::erase_if(
        list, [&](const AppInfo& e) { return e.process_id != 0 && !alive(e); });
    dropped = list.size() != before;
    for (AppInfo& entry : list)
      if (entry.icon_file_path.empty() || entry.icon_base64.empty()) {
        if (!load_icon_file(entry, entry.app_name)) {
          std::optional<std::string> path;
          if (auto handler = handler_.lock())
            path = handler->icon_path(entry.process_name);
          if (path)
            set_icon(entry, *path);
        }
      }
  } else {
    picker_manager_internal::error("Failed to acquire disable_app_list lock: " +
                                   ShellError::LockFailed().Display());
  }
  if (dropped)
    save_list();
  auto guard = disable_app_list_.lock();
  if (!guard) {
    picker_manager_internal::error("Failed to acquire disable_app_list lock: " +
                                   ShellError::LockFailed().Display());
    return {};
  }
  std::vector<AppInfo> out;
  for (const AppInfo& entry : **guard)
    if (entry.process_id != 0)
      out.push_back(entry);
  return out;
}

void PickerManager::apply_model_app_list(
    const ShellResult<std::string>& result) {
  std::string text;
  if (!result)
    picker_manager_internal::error("biz_model_subscribe callback error: " +
                                   result.error().Display());
  else
    text = result.value();
  picker_manager_internal::info("biz_model_subscribe callback: " + text);
  (void)text_marker::apply_model_app_list(impl_->picker_config(), text);
}

void PickerManager::mouse_event(MouseMessage message, int32_t x, int32_t y) {
  switch (message) {
    case MouseMessage::kInit:
      impl_->handler_prepare_thread();
      return;
    case MouseMessage::kMouseLeftPress:
      impl_->on_press(x, y);
      return;
    case MouseMessage::kMouseLeftRelease:
      impl_->on_release(x, y);
      return;
    case MouseMessage::kMouseScroll:
      impl_->post_mouse_position(x, y, true, false);
      return;
    case MouseMessage::kMouseMove:
      impl_->update_text_cursor(false);
      return;
    case MouseMessage::kQuit:
      return;
    case MouseMessage::kUninit:
      impl_->handler_uninit_thread();
      return;
    default:
      impl_->post_mouse_position(x, y, false, true);
      return;
  }
}

}  // namespace tavelin::text_marker
