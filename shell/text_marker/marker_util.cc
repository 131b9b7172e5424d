#include "text_marker/marker_util.h"

#include <dirent.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>

#include "desktop/x11/ewmh_window.h"
#include "window/windows_manager.h"

namespace tavelin::text_marker {

namespace {

size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if ((lead >> 5) == 0x6)
    return 2;
  if ((lead >> 4) == 0xE)
    return 3;
  if ((lead >> 3) == 0x1E)
    return 4;
  return 1;
}

std::string MemberValueText(const base::json::JsonValue& value) {
  return value.IsString() ? value.AsString() : value.ToCompactString();
}

}  // namespace

std::string mask_text(std::string_view text) {
  if (text.size() <= 2)
    return std::string(text);
  size_t end = 0;
  for (int i = 0; i < 2 && end < text.size(); ++i)
    end += Utf8Length(static_cast<unsigned char>(text[end]));
  if (end > text.size())
    end = text.size();
  return std::string(text.substr(0, end)) + "...[" +
         std::to_string(text.size()) + "]";
}

std::string mask_json_field(const base::json::JsonValue& value,
                            std::string_view key) {
  if (!value.IsObject())
    return "{}";
  std::string out = "{";
  for (const auto& [name, member] : value) {
    if (name == key) {
      out += name + (member.IsString() ? " : " + mask_text(member.AsString())
                                       : std::string(" : ..."));
      out += "; ";
    } else {
      out += name + " : " + MemberValueText(member) + "; ";
    }
  }
  return out + "}";
}

bool is_bare_file_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..")
    return false;
  return text.find_first_of(std::string_view("/\\\0", 3)) ==
         std::string_view::npos;
}

std::string file_name_of(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name that is not text cannot stand in records, logs and pages.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    return {};
  return std::string(name);
}

std::string get_process_path(uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
  if (n <= 0)
    return {};
  std::string path(buffer, static_cast<size_t>(n));
  // A replaced executable reads as "/path (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) ==
          0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<ProcessEntry> list_processes(uint32_t pid) {
  std::vector<ProcessEntry> out;
  auto add = [&](uint32_t id) {
    std::string path = get_process_path(id);
    if (path.empty())
      return;
    out.push_back(ProcessEntry{file_name_of(path), std::move(path), id});
  };
  if (pid != 0) {
    add(pid);
    return out;
  }
  DIR* dir = ::opendir("/proc");
  if (!dir)
    return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    if (end && *end == '\0' && id > 0 && id <= UINT32_MAX)
      add(static_cast<uint32_t>(id));
  }
  ::closedir(dir);
  return out;
}

bool process_exists(std::string_view name, uint32_t pid) {
  for (const ProcessEntry& entry : list_processes(pid))
    if (entry.name == name && (pid == 0 || entry.pid == pid))
      return true;
  return false;
}

std::optional<std::string> find_window_label(uint64_t window) {
  for (const std::shared_ptr<webshell::Window>& w : window::webview_windows()) {
    const uint64_t handle = w->NativeHandle();
    if (handle != 0 && handle == window)
      return w->label();
  }
  return std::nullopt;
}

void set_window_topmost(const std::string& label) {
  if (std::shared_ptr<webshell::Window> w = window::window_by_label(label))
    w->SetAlwaysOnTop(true);
}

uint32_t double_click_time_ms() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings)
    return 500;
  gint millis = 0;
  g_object_get(settings, "gtk-double-click-time", &millis, nullptr);
  return millis > 0 ? static_cast<uint32_t>(millis) : 500;
}

ClipboardItem text_to_clipboard_block(const std::string& text) {
  return ClipboardItem{"UTF8_STRING", 8, text};
}

namespace {

constexpr int kIconSide = 32;

// The pixbuf drawn on a white 32 x 32 tile, as PNG in a data URL.
ShellResult<std::string> TileToDataUrl(GdkPixbuf* source) {
  GdkPixbuf* tile =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide);
  if (!tile)
    return ShellError::OperationFailed("Failed to create bitmap");
  gdk_pixbuf_fill(tile, 0xFFFFFFFFu);
  if (source) {
    const int w = gdk_pixbuf_get_width(source);
    const int h = gdk_pixbuf_get_height(source);
    gdk_pixbuf_composite(source, tile, 0, 0, kIconSide, kIconSide, 0, 0,
                         static_cast<double>(kIconSide) / w,
                         static_cast<double>(kIconSide) / h,
                         GDK_INTERP_BILINEAR, 255);
  }
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved =
      gdk_pixbuf_save_to_buffer(tile, &png, &size, "png", &error, nullptr);
  g_object_unref(tile);
  if (!saved) {
    std::string text = error ? error->message : "png";
    if (error)
      g_error_free(error);
    return ShellError::OperationFailed(text);
  }
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(png), size);
  std::string url = std::string("data:image/png;base64,") + base64;
  g_free(base64);
  g_free(png);
  return url;
}

GdkPixbuf* ThemeIcon(const char* name) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme || !name || !*name)
    return nullptr;
  return gtk_icon_theme_load_icon(theme, name, kIconSide,
                                  GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
}

GdkPixbuf* DesktopEntryIcon(const std::string& id) {
  if (id.empty())
    return nullptr;
  const std::string file = id + ".desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new(file.c_str());
  if (!info)
    return nullptr;
  GdkPixbuf* out = nullptr;
  if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info))) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (GtkIconInfo* found = gtk_icon_theme_lookup_by_gicon(
            theme, icon, kIconSide, GTK_ICON_LOOKUP_FORCE_SIZE)) {
      out = gtk_icon_info_load_icon(found, nullptr);
      g_object_unref(found);
    }
  }
  g_object_unref(info);
  return out;
}

}  // namespace

ShellResult<std::string> icon_to_png_data_url(
    const desktop::x11::ArgbIcon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.pixels.size() != static_cast<size_t>(icon.width) * icon.height)
    return ShellError::OperationFailed("Failed to get icon info");
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                     static_cast<int>(icon.height));
  if (!pixbuf)
    return ShellError::OperationFailed("Failed to get bitmap info");
  guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (uint32_t y = 0; y < icon.height; ++y) {
    for (uint32_t x = 0; x < icon.width; ++x) {
      const uint32_t argb =
          icon.pixels[static_cast<size_t>(y) * icon.width + x];
      guchar* p =
          rows + static_cast<size_t>(y) * static_cast<size_t>(stride) + 4 * x;
      p[0] = static_cast<guchar>(argb >> 16);
      p[1] = static_cast<guchar>(argb >> 8);
      p[2] = static_cast<guchar>(argb);
      p[3] = static_cast<guchar>(argb >> 24);
    }
  }
  ShellResult<std::string> url = TileToDataUrl(pixbuf);
  g_object_unref(pixbuf);
  return url;
}

ShellResult<std::string> window_icon_data_url(
    desktop::x11::EwmhWindows& windows,
    uint64_t window,
    const std::string& process_name) {
  if (std::optional<desktop::x11::ArgbIcon> icon =
          windows.Icon(window, kIconSide))
    return icon_to_png_data_url(*icon);
  GdkPixbuf* pixbuf = nullptr;
  std::string klass = windows.WindowClass(window);
  for (const std::string& id : {klass, process_name}) {
    if (pixbuf)
      break;
    pixbuf = DesktopEntryIcon(id);
    if (!pixbuf && !id.empty()) {
      std::string lower = id;
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      pixbuf = DesktopEntryIcon(lower);
    }
  }
  if (!pixbuf)
    pixbuf = ThemeIcon("application-x-executable");
  ShellResult<std::string> url = TileToDataUrl(pixbuf);
  if (pixbuf)
    g_object_unref(pixbuf);
  return url;
}

}  // namespace tavelin::text_marker
