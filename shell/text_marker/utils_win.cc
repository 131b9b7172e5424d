#include "text_marker/utils_win.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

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
  return std::string(text.substr(0, end)) + "...[" + std::to_string(text.size()) +
         "]";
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
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string file_name_of(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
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
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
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

}  // namespace tavelin::text_marker
