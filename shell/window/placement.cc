#include "window/placement.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "content/web_db.h"
#include "log/shell_log.h"

namespace tavelin::window {

namespace {

constexpr char kLogFile[] = "window/placement";

std::mutex g_geometry_mutex;
std::map<std::string, records::GeometryWindowInfo> g_geometry;

std::optional<records::GeometryWindowInfo> Parse(const std::string& label,
                                                 const std::string& text) {
  if (text.empty())
    return std::nullopt;
  std::string error;
  auto info = records::GeometryWindowInfo::FromText(text, &error);
  if (!info) {
    log::shell_log(log::kWarn, kLogFile,
                   "saved placement of " + label + " unreadable: " + error);
  }
  return info;
}

// Reads and removes the common store's value of an earlier version.
std::optional<records::GeometryWindowInfo> TakeCommonValue(
    const std::string& label) {
  ShellResult<content::LockedStore> store = content::lock_global_kv_store();
  if (!store)
    return std::nullopt;
  const std::optional<content::KVStorage>& storage = *store.value();
  if (!storage)
    return std::nullopt;
  std::string key = placement_key(label);
  if (!storage->contains(key))
    return std::nullopt;
  ShellResult<std::string> text = storage->get(key);
  ShellResult<void> removed = storage->remove(key);
  if (!removed) {
    log::shell_log(log::kWarn, kLogFile,
                   "remove " + key + " failed: " + removed.error().Display());
  }
  if (!text)
    return std::nullopt;
  return Parse(label, text.value());
}

int ToLogical(double device, double scale) {
  return static_cast<int>(std::lround(device / scale));
}

}  // namespace

std::string placement_key(const std::string& label) {
  return "window_info_" + label;
}

bool keeps_placement(const std::string& label) {
  return label.rfind("fullscreen-", 0) != 0;
}

std::optional<records::GeometryWindowInfo> load_window_placement(
    const std::string& label) {
  std::optional<records::GeometryWindowInfo> earlier = TakeCommonValue(label);
  ShellResult<std::string> text = content::user_kv_get(placement_key(label));
  std::optional<records::GeometryWindowInfo> saved;
  if (text)
    saved = Parse(label, text.value());
  if (saved)
    return saved;
  if (earlier)
    save_window_placement(label, *earlier);
  return earlier;
}

void save_window_placement(const std::string& label,
                           const records::GeometryWindowInfo& info) {
  ShellResult<void> saved =
      content::user_kv_set(placement_key(label), info.ToJsonText());
  if (!saved) {
    log::shell_log(
        log::kWarn, kLogFile,
        "save placement of " + label + " failed: " + saved.error().Display());
  }
}

records::GeometryWindowInfo window_geometry(const webshell::Window& window) {
  double scale = window.ScaleFactor();
  if (!(scale > 0))
    scale = 1.0;
  webshell::Position position = window.OuterPosition();
  webshell::Size size = window.OuterSize();
  records::GeometryWindowInfo info;
  info.x = static_cast<int32_t>(std::lround(position.x * scale));
  info.y = static_cast<int32_t>(std::lround(position.y * scale));
  info.width =
      static_cast<uint32_t>(std::max(0L, std::lround(size.width * scale)));
  info.height =
      static_cast<uint32_t>(std::max(0L, std::lround(size.height * scale)));
  info.scale = scale;
  return info;
}

std::optional<Placement> fit_to_monitors(
    const records::GeometryWindowInfo& info,
    const std::vector<webshell::Monitor>& monitors) {
  if (monitors.empty())
    return std::nullopt;
  double scale = std::isfinite(info.scale) && info.scale > 0 ? info.scale : 1.0;
  Placement placement;
  placement.position = {ToLogical(info.x, scale), ToLogical(info.y, scale)};
  placement.size = {ToLogical(info.width, scale),
                    ToLogical(info.height, scale)};
  auto holds = [&](const webshell::Monitor& m) {
    const webshell::Position& p = placement.position;
    return p.x >= m.position.x && p.y >= m.position.y &&
           p.x < m.position.x + m.size.width &&
           p.y < m.position.y + m.size.height;
  };
  if (std::any_of(monitors.begin(), monitors.end(), holds))
    return placement;
  auto primary =
      std::find_if(monitors.begin(), monitors.end(),
                   [](const webshell::Monitor& m) { return m.primary; });
  const webshell::Monitor& target =
      primary != monitors.end() ? *primary : monitors.front();
  placement.position = target.work_area_size.width > 0
                           ? target.work_area_position
                           : target.position;
  webshell::Size room =
      target.work_area_size.width > 0 ? target.work_area_size : target.size;
  placement.size.width = std::min(placement.size.width, room.width);
  placement.size.height = std::min(placement.size.height, room.height);
  return placement;
}

void apply_saved_placement(const std::string& label,
                           webshell::WindowOptions& options) {
  if (!keeps_placement(label))
    return;
  std::optional<records::GeometryWindowInfo> saved =
      load_window_placement(label);
  if (!saved)
    return;
  std::optional<Placement> placement =
      fit_to_monitors(*saved, webshell::Monitors());
  if (!placement || placement->size.width <= 0 || placement->size.height <= 0)
    return;
  options.position = placement->position;
  options.size = placement->size;
  options.center = false;
}

void remember_window_geometry(const webshell::Window& window) {
  if (!window.IsAlive() || !keeps_placement(window.label()))
    return;
  records::GeometryWindowInfo info = window_geometry(window);
  std::lock_guard<std::mutex> lock(g_geometry_mutex);
  g_geometry[window.label()] = info;
}

void save_remembered_placement(const std::string& label) {
  std::optional<records::GeometryWindowInfo> info;
  {
    std::lock_guard<std::mutex> lock(g_geometry_mutex);
    auto found = g_geometry.find(label);
    if (found == g_geometry.end())
      return;
    info = found->second;
    g_geometry.erase(found);
  }
  save_window_placement(label, *info);
}

void forget_window_placements() {
  std::lock_guard<std::mutex> lock(g_geometry_mutex);
  g_geometry.clear();
}

}  // namespace tavelin::window
