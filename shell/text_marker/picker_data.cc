#include "text_marker/picker_data.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "log/shell_log.h"
#include "path/path.h"
#include "text_marker/marker_util.h"

namespace tavelin::text_marker {

namespace picker_data_internal {
namespace {

constexpr char kLogFile[] = "text_marker/picker_data";

void Info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}

std::atomic<uint64_t> g_pick_id{0};

std::string PointText(const Point& p) {
  return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
}

std::string RecordLine(const char* tag, const PickRecord& r, uint64_t id) {
  std::ostringstream out;
  out << tag << "id: " << id << ", app: " << r.app.app_name
      << ", process: " << r.app.process_name
      << ", process_id: " << r.app.process_id << ", pos: " << PointText(r.pos)
      << " time: " << r.time
      << ", full_screen: " << (r.app.is_full_screen ? "true" : "false")
      << ", rect: " << r.app.win_info.win_rect.Debug() << " "
      << r.app.win_info.client_rect.Debug() << ", hwnd: " << r.app.win_info.hwnd
      << ", in_self: " << (r.in_self ? "true" : "false");
  return out.str();
}

}  // namespace
}  // namespace picker_data_internal

void PickDataItem::Reset() {
  records.clear();
  id = 0;
  text_cursor = false;
  method = click_count = status = kCodeUnset;
  text.clear();
  automation_rect.reset();
}

uint64_t next_pick_id() {
  return picker_data_internal::g_pick_id.fetch_add(1,
                                                   std::memory_order_relaxed) +
         1;
}

uint32_t now_millis32() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0)
    return 0;
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(millis));
}

PickerData::PickerData() : rounds_(3) {}

void PickerData::prepare() {
  picker_data_internal::Info("prepare");
  if (!rounds_.empty()) {
    PickDataItem& front = rounds_.front();
    front.Reset();
    front.id = next_pick_id();
  }
  submitted_ = false;
}

PickRecord& PickerData::record(PickKind kind) {
  if (rounds_.empty())
    rounds_.emplace_back();
  return rounds_.front().records[kind];
}

void PickerData::submit(bool has_text) {
  picker_data_internal::Info(std::string("submit: ") +
                             (has_text ? "true" : "false"));
  if (has_text) {
    if (!rounds_.empty()) {
      PickDataItem item = std::move(rounds_.front());
      rounds_.pop_front();
      if (!item.text.empty())
        last_selected_ = std::move(item);
      else
        last_empty_ = std::move(item);
    }
    rounds_.emplace_front();
  } else if (rounds_.empty()) {
    rounds_.emplace_front();
  } else {
    PickDataItem item = std::move(rounds_.back());
    rounds_.pop_back();
    item.Reset();
    rounds_.push_front(std::move(item));
  }
  submitted_ = has_text;
}

void PickerData::set_selected_data(PickDataItem& item,
                                   const std::string& text) {
  picker_data_internal::Info("set selected data: " + mask_text(text));
  item.text = text;
}

std::optional<PickDataItem> PickerData::set_web_data(
    PickDataItem& item,
    const base::json::JsonValue& value) {
  picker_data_internal::Info("set web data: " + mask_json_field(value, "text"));
  item.web_data = value;
  if (value.IsObject() && value["text"].IsString()) {
    set_selected_data(item, value["text"].AsString());
    return item;
  }
  return std::nullopt;
}

void PickerData::append_selected_item(uint64_t pick_id,
                                      const base::json::JsonValue& value) {
  PickDataItem* found = nullptr;
  if (last_selected_ && last_selected_->id == pick_id)
    found = &*last_selected_;
  else if (last_empty_ && last_empty_->id == pick_id)
    found = &*last_empty_;
  else
    for (PickDataItem& item : rounds_)
      if (item.id == pick_id) {
        found = &item;
        break;
      }
  if (found)
    set_web_data(*found, value);
  if (!last_selected_) {
    picker_data_internal::Info(
        "last selected not exist, update last selected item");
    last_selected_ = std::move(last_empty_);
    last_empty_.reset();
    return;
  }
  std::optional<PickDataItem> empty = std::move(last_empty_);
  last_empty_.reset();
  if (!empty)
    return;
  if (empty->id >= last_selected_->id) {
    picker_data_internal::Info(
        "append item is new than last selected item, update last selected "
        "item");
    last_selected_ = std::move(empty);
  } else {
    picker_data_internal::Info(
        "append item is older than last selected item, skip update last "
        "selected item");
  }
}

bool PickerData::multi_click_reached(const PickerDataSnapshot& snapshot,
                                     int n) {
  std::vector<const PickDataItem*> candidates;
  if (snapshot.last_empty)
    candidates.push_back(&*snapshot.last_empty);
  if (snapshot.last_selected)
    candidates.push_back(&*snapshot.last_selected);
  for (const PickDataItem& item : snapshot.rounds)
    candidates.push_back(&item);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PickDataItem* a, const PickDataItem* b) {
                     return a->id > b->id;
                   });
  int count = 0;
  for (size_t i = 0; i + 1 < candidates.size(); ++i) {
    const PickDataItem& newer = *candidates[i];
    const PickDataItem& older = *candidates[i + 1];
    const auto newer_release = time_of(newer, PickKind::kRelease);
    const auto older_press = time_of(older, PickKind::kPress);
    const auto newer_pos = pos_of(newer, PickKind::kRelease);
    const auto older_pos = pos_of(older, PickKind::kRelease);
    if (!newer_release || !older_press || !newer_pos || !older_pos)
      break;
    // Wrapping difference of two 32-bit clocks.
    const uint32_t gap = *newer_release - *older_press;
    if (gap >= snapshot.click_interval)
      break;
    const double dx =
        std::fabs(static_cast<double>(newer_pos->x) - older_pos->x);
    const double dy =
        std::fabs(static_cast<double>(newer_pos->y) - older_pos->y);
    if (dx > 4.0 || dy > 4.0)
      break;
    ++count;
  }
  return count >= n;
}

std::optional<PickDataItem> PickerData::newest_finished_item() const {
  const PickDataItem* best = nullptr;
  auto consider = [&](const PickDataItem* item) {
    if (item && (!best || item->id > best->id))
      best = item;
  };
  if (rounds_.size() > 1)
    consider(&rounds_[1]);
  consider(last_empty_ ? &*last_empty_ : nullptr);
  consider(last_selected_ ? &*last_selected_ : nullptr);
  if (!best)
    return std::nullopt;
  return *best;
}

void PickerData::log_current() const {
  if (rounds_.empty()) {
    picker_data_internal::Info("No current data");
    return;
  }
  const PickDataItem& front = rounds_.front();
  picker_data_internal::Info(std::string("text_cursor: ") +
                             (front.text_cursor ? "true" : "false"));
  const auto press = front.records.find(PickKind::kPress);
  picker_data_internal::Info(press == front.records.end()
                                 ? "p: (no data)"
                                 : picker_data_internal::RecordLine(
                                       "PICKER-P: ", press->second, front.id));
  const auto release = front.records.find(PickKind::kRelease);
  picker_data_internal::Info(
      release == front.records.end()
          ? "release: (no data)"
          : picker_data_internal::RecordLine("PICKER-R: ", release->second,
                                             front.id));
}

void PickerData::add_disable_item(const std::string& name,
                                  uint32_t process_id) {
  picker_data_internal::Info("disable_app: " + name + ", " +
                             std::to_string(process_id));
  for (DisableItem& item : disable_items_) {
    if (item.name == name) {
      picker_data_internal::Info(
          "update exist disable item, old process_id: " +
          std::to_string(item.process_id) +
          ", new process_id: " + std::to_string(process_id));
      item.process_id = process_id;
      return;
    }
  }
  picker_data_internal::Info("add new disable item");
  disable_items_.push_back(DisableItem{name, process_id});
}

bool PickerData::is_disabled(std::string_view name, uint32_t process_id) const {
  return std::any_of(
      disable_items_.begin(), disable_items_.end(),
      [&](const DisableItem& item) {
        return item.name == name &&
               (item.process_id == 0 || item.process_id == process_id);
      });
}

void PickerData::remove_disable_items(std::string_view name) {
  std::erase_if(disable_items_,
                [&](const DisableItem& item) { return item.name == name; });
}

void PickerData::set_page_ready(bool value) {
  picker_data_internal::Info(std::string("set_page_ready: ") +
                             (value ? "true" : "false"));
  page_ready_ = value;
}

void PickerData::reset_rounds() {
  for (PickDataItem& item : rounds_)
    item.Reset();
  submitted_ = false;
}

PickerDataSnapshot PickerData::snapshot() const {
  PickerDataSnapshot out;
  out.last_selected = last_selected_;
  out.last_empty = last_empty_;
  out.rounds.assign(rounds_.begin(), rounds_.end());
  out.disable_items = disable_items_;
  out.click_interval = click_interval_;
  out.page_ready = page_ready_;
  out.submitted = submitted_;
  return out;
}

std::optional<AppInfo> app_of(const PickDataItem& item, PickKind kind) {
  const auto it = item.records.find(kind);
  if (it == item.records.end())
    return std::nullopt;
  return it->second.app;
}
std::optional<Point> pos_of(const PickDataItem& item, PickKind kind) {
  const auto it = item.records.find(kind);
  if (it == item.records.end())
    return std::nullopt;
  return it->second.pos;
}
std::optional<uint32_t> time_of(const PickDataItem& item, PickKind kind) {
  const auto it = item.records.find(kind);
  if (it == item.records.end())
    return std::nullopt;
  return it->second.time;
}
std::optional<uint64_t> cursor_of(const PickDataItem& item) {
  const auto it = item.records.find(PickKind::kPress);
  if (it == item.records.end())
    return std::nullopt;
  return it->second.cursor;
}
bool in_self_of(const PickDataItem& item, PickKind kind) {
  const auto it = item.records.find(kind);
  return it != item.records.end() && it->second.in_self;
}

base::json::JsonValue app_info_to_json(const AppInfo& app) {
  base::json::JsonValue out(base::json::kJsonObject);
  out.SetJsonObject("app_name", app.app_name);
  out.SetJsonObject("process_name", app.process_name);
  out.SetJsonObject("process_id", app.process_id);
  out.SetJsonObject("is_full_screen", app.is_full_screen);
  out.SetJsonObject("icon_path", app.icon_file_path);
  return out;
}

AppInfo app_info_from_json(const base::json::JsonValue& value) {
  AppInfo app;
  auto text = [&](const char* key) {
    const auto& member = value[key];
    return member.IsString() ? member.AsString() : std::string();
  };
  app.app_name = text("app_name");
  app.process_name = text("process_name");
  const auto& pid = value["process_id"];
  if (pid.IsInteger())
    app.process_id = static_cast<uint32_t>(pid.AsUInt64());
  app.is_full_screen = value["is_full_screen"].IsBoolean() &&
                       value["is_full_screen"].AsBoolean();
  if (app.app_name.empty())
    app.app_name = app.process_name;
  const std::string icon_path = text("icon_path");
  app.icon_file_path = icon_path;
  if (ShellResult<std::string> content = read_icon_content(icon_path))
    app.icon_base64 = std::move(content).value();
  return app;
}

ShellResult<std::string> read_icon_content(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec))
    return ShellError::OperationFailed("path : " + path + " , not exist");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return ShellError::Io();
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  if (text.empty())
    picker_data_internal::Info("get icon content is empty");
  return text;
}

void set_icon(AppInfo& app, const std::string& path) {
  app.icon_file_path = path;
  ShellResult<std::string> content = read_icon_content(path);
  app.icon_base64 = content ? std::move(content).value() : std::string();
}

ShellResult<std::string> save_icon_file_in(const std::string& dir,
                                           const std::string& content,
                                           const std::string& name) {
  if (!is_bare_file_name(name))
    return ShellError::OperationFailed("invalid file path");
  picker_data_internal::Info("save icon str to file path : " + dir);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return ShellError::Io();
  }
  const std::string file =
      (std::filesystem::path(dir) / (name + ".txt")).string();
  picker_data_internal::Info("save icon str to file path : " + file);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out)
    return ShellError::Io();
  out << content;
  if (!out)
    return ShellError::Io();
  return file;
}

bool load_icon_file_in(const std::string& dir,
                       AppInfo& app,
                       const std::string& name) {
  if (!is_bare_file_name(name)) {
    picker_data_internal::Info("invalid file path");
    return false;
  }
  const std::string file =
      (std::filesystem::path(dir) / (name + ".txt")).string();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    return false;
  set_icon(app, file);
  return true;
}

namespace picker_data_internal {
namespace {
std::string AssetsDir() {
  ShellResult<std::string> dir =
      path::resolve_app_dir(path::AppDirKind::kGlobalAssets);
  return dir ? std::move(dir).value() : std::string();
}
}  // namespace
}  // namespace picker_data_internal

ShellResult<std::string> save_icon_file(const std::string& content,
                                        const std::string& name) {
  return save_icon_file_in(picker_data_internal::AssetsDir(), content, name);
}

bool load_icon_file(AppInfo& app, const std::string& name) {
  return load_icon_file_in(picker_data_internal::AssetsDir(), app, name);
}

}  // namespace tavelin::text_marker
