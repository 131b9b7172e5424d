#include "quenmark/models/reddot/reddot_path_list.h"

namespace tv::reddot {

std::map<std::string, int32_t> VariantArrayToPathTypeMap(
    const base::variant::Variant& path_list) {
  std::map<std::string, int32_t> out;
  if (!path_list.IsArray())
    return out;
  for (const base::variant::Variant& item : path_list.AsArray()) {
    if (item.GetString("path", "").empty())
      continue;
    const int32_t type = item.GetInt32("type", 0);
    // The key is the zero-terminated text: a path is cut at its first zero
    // byte, as the service stores it.
    out[std::string(item.GetCStr("path", ""))] = type;
  }
  return out;
}

std::vector<std::string> VariantArrayToStringVector(
    const base::variant::Variant& path_list) {
  std::vector<std::string> out;
  if (!path_list.IsArray())
    return out;
  for (const base::variant::Variant& item : path_list.AsArray()) {
    if (item.IsString())
      out.push_back(item.AsStr());
  }
  return out;
}

}  // namespace tv::reddot
