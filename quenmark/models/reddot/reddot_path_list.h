// The readers of the "path_list" argument that a page hands the red-dot
// model: {"path", "type"} maps into an ordered path -> type map, and a list
// of path strings into a vector. Neither logs or keeps state; a value that is
// not an array gives an empty result.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/variant/variant.h"

namespace tv::reddot {

// One entry per distinct non-empty "path" (cut at its first zero byte), in
// byte-wise ascending order; a later element's "type" (0 when absent)
// replaces an earlier one's.
std::map<std::string, int32_t> VariantArrayToPathTypeMap(
    const base::variant::Variant& path_list);

// The string elements in array order; empty and repeated ones stay.
std::vector<std::string> VariantArrayToStringVector(
    const base::variant::Variant& path_list);

}  // namespace tv::reddot
