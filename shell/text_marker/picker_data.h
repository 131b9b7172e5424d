// The text picker's evidence of recent clicks: a ring of three selection
// rounds (the front one is current), the last finished rounds with and
// without text, the disable-once list and the flags of the tool bar page.
// Everything here runs under the picker manager's `picker_data` lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "records/window_records.h"

namespace tavelin::text_marker {

using records::AppInfo;
using records::Rect;

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

enum class PickKind : uint8_t { kPress = 1, kRelease = 2 };

struct PickRecord {
  AppInfo app;
  Point pos;
  uint64_t cursor = 0;
  uint32_t time = 0;
  bool in_self = false;
};

inline constexpr uint8_t kCodeUnset = 0xFF;

struct PickDataItem {
  std::optional<Rect> automation_rect;
  std::string text;
  std::optional<base::json::JsonValue> web_data;
  std::map<PickKind, PickRecord> records;
  uint64_t id = 0;
  bool text_cursor = false;
  uint8_t method = kCodeUnset;
  uint8_t click_count = kCodeUnset;
  uint8_t status = kCodeUnset;

  // Records, id, cursor flag, codes, text and rectangle back to new; the web
  // data stays.
  void Reset();
};

struct DisableItem {
  std::string name;
  uint32_t process_id = 0;  // 0: any process of that name
};

struct PickerDataSnapshot {
  std::optional<PickDataItem> last_selected;
  std::optional<PickDataItem> last_empty;
  std::vector<PickDataItem> rounds;  // front first
  std::vector<DisableItem> disable_items;
  uint32_t click_interval = 500;
  bool page_ready = false;
  bool submitted = false;
};

// The process-wide round counter: the first round is 1.
uint64_t next_pick_id();
// Milliseconds since the epoch, wrapped to 32 bits; 0 before the epoch.
uint32_t now_millis32();

class PickerData {
 public:
  PickerData();

  void prepare();
  PickRecord& record(PickKind kind);  // of the front round, made on first use
  void submit(bool has_text);
  static void set_selected_data(PickDataItem& item, const std::string& text);
  static std::optional<PickDataItem> set_web_data(
      PickDataItem& item,
      const base::json::JsonValue& value);
  void append_selected_item(uint64_t pick_id,
                            const base::json::JsonValue& value);
  static bool multi_click_reached(const PickerDataSnapshot& snapshot, int n);
  std::optional<PickDataItem> newest_finished_item() const;
  void log_current() const;

  void add_disable_item(const std::string& name, uint32_t process_id);
  bool is_disabled(std::string_view name, uint32_t process_id) const;
  void remove_disable_items(std::string_view name);

  void set_page_ready(bool value);
  void set_click_interval(uint32_t millis) { click_interval_ = millis; }
  void set_submitted(bool value) { submitted_ = value; }
  // Empties every round in place and clears `submitted`.
  void reset_rounds();
  PickerDataSnapshot snapshot() const;

  std::deque<PickDataItem>& rounds() { return rounds_; }
  std::optional<PickDataItem>& last_selected() { return last_selected_; }
  std::optional<PickDataItem>& last_empty() { return last_empty_; }
  bool submitted() const { return submitted_; }
  bool page_ready() const { return page_ready_; }

 private:
  std::optional<PickDataItem> last_selected_;
  std::optional<PickDataItem> last_empty_;
  std::deque<PickDataItem> rounds_;
  std::vector<DisableItem> disable_items_;
  uint32_t click_interval_ = 500;
  bool page_ready_ = false;
  bool submitted_ = false;
};

// Lookups of one round; nothing when it has no record of that kind.
std::optional<AppInfo> app_of(const PickDataItem& item, PickKind kind);
std::optional<Point> pos_of(const PickDataItem& item, PickKind kind);
std::optional<uint32_t> time_of(const PickDataItem& item, PickKind kind);
std::optional<uint64_t> cursor_of(const PickDataItem& item);
bool in_self_of(const PickDataItem& item, PickKind kind);

// The stored form of an application record: five members.
base::json::JsonValue app_info_to_json(const AppInfo& app);
AppInfo app_info_from_json(const base::json::JsonValue& value);
void set_icon(AppInfo& app, const std::string& path);
ShellResult<std::string> read_icon_content(const std::string& path);
// The icon text of an application in `dir`/`name`.txt; `name` comes from
// other processes and stored lists, so only a bare file name is accepted
// ("invalid file path" otherwise, and no file is touched).
ShellResult<std::string> save_icon_file_in(const std::string& dir,
                                           const std::string& content,
                                           const std::string& name);
bool load_icon_file_in(const std::string& dir,
                       AppInfo& app,
                       const std::string& name);
// The same in the application's assets folder.
ShellResult<std::string> save_icon_file(const std::string& content,
                                        const std::string& name);
bool load_icon_file(AppInfo& app, const std::string& name);

}  // namespace tavelin::text_marker
