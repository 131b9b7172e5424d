/*
 * Turns a package description from JSON text into fields and back. The constructor parses the text
 * and then reads key by key through small helpers that skip a value of the wrong kind, so one bad
 * field normally leaves the others intact. The exception is a nested element in "sub_files", which
 * throws and ends the reading at that point. toJsonString writes the stored form, and its output
 * is meant to go through the same constructor again.
 */
#include "pallox/core/model/pallox_config_item.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "base/json/json_value.h"
#include "pallox/core/pallox_log.h"
#include "pallox/core/util/pallox_util.h"

using base::json::JsonValue;

namespace {

// A missing key or a value that is not a string leaves *out as it was, which for a new item is the
// field's default.
void ReadString(const JsonValue& root, const char* key, std::string* out) {
  if (!root.Contain(key)) {
    return;
  }
  const JsonValue& value = root[key];
  if (value.IsString()) {
    *out = value.AsString();
  }
}

// An integral number in the widest range tried (int32, uint32, int64,
// uint64), stored cut to 32 bits. Booleans, text and fractions do not count.
void ReadInteger(const JsonValue& root, const char* key, int32_t* out) {
  if (!root.Contain(key)) {
    return;
  }
  const JsonValue& value = root[key];
  uint64_t bits = 0;
  if (value.GetType() == base::json::kJsonInteger) {
    // The cast keeps the two's complement bits, so -1 becomes 64 one bits and the cut to the low
    // 32 gives -1 again.
    bits = static_cast<uint64_t>(value.AsInteger());
  } else if (value.GetType() == base::json::kJsonUnsigned) {
    bits = value.AsUInt64();
  } else if (value.IsReal()) {
    const double d = value.AsReal();
    // Rejects fractions: 2.0 goes on and is stored as 2, while 2.5 leaves the field unchanged.
    if (!std::isfinite(d) || std::trunc(d) != d) {
      return;
    }
    // The bounds are -2^63 and 2^63. The upper one is exclusive because 2^63 itself does not fit
    // int64, and casting a double outside the target's range is undefined behaviour. Values from
    // 2^63 up to below 2^64 take the unsigned branch.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      bits = static_cast<uint64_t>(static_cast<int64_t>(d));
    } else if (d >= 0 && d < 18446744073709551616.0) {
      bits = static_cast<uint64_t>(d);
    } else {
      return;
    }
  } else {
    return;
  }
  *out = static_cast<int32_t>(static_cast<uint32_t>(bits & 0xffffffffu));
}

// Only a value in the int32 range.
void ReadInt32(const JsonValue& root, const char* key, int32_t* out) {
  if (!root.Contain(key)) {
    return;
  }
  const JsonValue& value = root[key];
  // Both int32 limits are exact as doubles, so one pair of constants serves the integer and the
  // real branch.
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  if (value.GetType() == base::json::kJsonInteger) {
    const int64_t v = value.AsInteger();
    if (v >= kMin && v <= kMax) {
      *out = static_cast<int32_t>(v);
    }
  } else if (value.IsReal()) {
    const double d = value.AsReal();
    if (std::isfinite(d) && std::trunc(d) == d && d >= kMin && d <= kMax) {
      *out = static_cast<int32_t>(d);
    }
  }
}

void ReadStringMap(const JsonValue& root,
                   const char* key,
                   std::map<std::string, std::string>* out) {
  // Cleared first, so a value that is no object yields an empty map and not the earlier contents.
  // Members that are not strings are skipped one by one: {"a": "x", "b": 1} gives only a.
  out->clear();
  const JsonValue& value = root[key];
  if (!value.IsObject()) {
    return;
  }
  for (const auto& [name, member] : value) {
    if (member.IsString()) {
      (*out)[name] = member.AsString();
    }
  }
}

// Text of one list element: null becomes an empty string, and scalars are converted, 1 to "1" and
// true to "true". An array or object throws, which the item's constructor catches.
std::string ElementText(const JsonValue& value) {
  if (value.IsArray() || value.IsObject()) {
    throw std::logic_error("Type is not convertible to string");
  }
  if (value.IsNull()) {
    return std::string();
  }
  return value.AsString();
}

// Accepts an array or an object; of an object only the values are kept, not the names. Elements
// are appended as they are converted, so those before a throwing one remain: ["s", [1]] leaves "s"
// in the list.
void ReadStringList(const JsonValue& root,
                    const char* key,
                    std::vector<std::string>* out) {
  out->clear();
  const JsonValue& value = root[key];
  if (value.IsArray()) {
    for (size_t i = 0; i < value.Size(); ++i) {
      out->push_back(ElementText(value[i]));
    }
  } else if (value.IsObject()) {
    for (const auto& member : value) {
      out->push_back(ElementText(member.second));
    }
  }
}

}  // namespace

PalloxConfigItem::PalloxConfigItem(const std::string& json_text) {
  JsonValue root;
  const int result = root.ParseFromJson(json_text, json_text.size());
  // Reported to standard error and not through the hub's log; the item keeps its defaults.
  if (result != base::json::kJsonParseOk) {
    std::fprintf(stderr, "Failed to parse JSON: error %d\n", result);
    return;
  }
  try {
    // A null root passes this check. Any other root that is no object throws before a field is
    // read.
    if (!root.IsObject() && !root.IsNull()) {
      throw std::logic_error("the root value is not an object");
    }
    // The order of these reads matters when one throws: fields above it keep what was read, fields
    // below it keep their defaults.
    ReadString(root, "id", &id);
    ReadString(root, "task_id", &task_id);
    ReadInteger(root, "version", &version);
    ReadInteger(root, "res_ver", &res_ver);
    ReadInteger(root, "size", &size);
    ReadString(root, "md5", &md5);
    ReadString(root, "downloadUrl", &downloadUrl);
    ReadString(root, "compOrigFileDownUrl", &compOrigFileDownUrl);
    ReadString(root, "compressSize", &compressSize);
    ReadInteger(root, "autoDownload", &autoDownload);
    ReadInteger(root, "close", &close);
    ReadInteger(root, "forbidMobileNetAutoDownload",
                &forbidMobileNetAutoDownload);
    ReadString(root, "app_min_ver", &app_min_ver);
    ReadString(root, "app_max_ver", &app_max_ver);
    ReadString(root, "relativeLocalPath", &relativeLocalPath);
    ReadString(root, "sourceRelativeLocalPath", &sourceRelativeLocalPath);
    ReadStringMap(root, "innerMd5", &innerMd5);
    ReadString(root, "fileExtra", &fileExtra);
    ReadInteger(root, "isEncrypted", &isEncrypted);
    ReadString(root, "secretKey", &secretKey);
    ReadString(root, "secretMd5", &secretMd5);
    ReadStringList(root, "sub_files", &sub_files);
    ReadInteger(root, "forceUpdate", &forceUpdate);
    ReadInteger(root, "noNeedUnZip", &noNeedUnZip);
    // Read with the strict helper: 4294967295 is out of range and leaves 0, where ReadInteger
    // would have stored -1.
    ReadInt32(root, "downloadOrder", &downloadOrder);
    // Takes a number only. The stored form holds this member as text, so an item read back from it
    // has timestamp 0.
    ReadInteger(root, "timestamp", &timestamp);
    ReadString(root, "cdnId", &cdnId);
    ReadString(root, "isUnzippedBuiltInSource", &isUnzippedBuiltInSource);
    ReadString(root, "isPresetResource", &isPresetResource);
  } catch (const std::exception& e) {
    // Logs the exception's text only, not the JSON, which may contain secretKey.
    PALLOX_LOG(pallox::kLogError, "pallox/core/model/pallox_config_item",
               "PalloxConfigItem::PalloxConfigItem",
               std::string("Error serializing JSON object: ") + e.what());
  }
}

std::string PalloxConfigItem::description() const {
  return "id=" + id + ", version=" + std::to_string(version) +
         ", path=" + localPath();
}

std::string PalloxConfigItem::briefDescription() const {
  return "id=" + id + "_version=" + std::to_string(version) +
         "_taskId=" + task_id;
}

bool PalloxConfigItem::isValid() const {
  // The id names files and folders on disk.
  return PalloxUtil::isSafeFileName(id) && !md5.empty() && !downloadUrl.empty();
}

// Collects the members in a sorted map and copies them into the root in that order. A new field
// has to be added both here and in the constructor to survive storing.
std::string PalloxConfigItem::toJsonString() const {
  std::map<std::string, JsonValue> members;
  // Pointers to the fields avoid copying the strings. secretKey is deliberately absent from this
  // table; adding it would put the secret into the stored text.
  const std::pair<const char*, const std::string*> texts[] = {
      {"id", &id},
      {"task_id", &task_id},
      {"md5", &md5},
      {"downloadUrl", &downloadUrl},
      {"compOrigFileDownUrl", &compOrigFileDownUrl},
      {"compressSize", &compressSize},
      {"app_min_ver", &app_min_ver},
      {"app_max_ver", &app_max_ver},
      {"relativeLocalPath", &relativeLocalPath},
      {"sourceRelativeLocalPath", &sourceRelativeLocalPath},
      {"fileExtra", &fileExtra},
      {"secretMd5", &secretMd5},
      {"cdnId", &cdnId},
      {"isUnzippedBuiltInSource", &isUnzippedBuiltInSource},
      {"isPresetResource", &isPresetResource},
  };
  for (const auto& [key, value] : texts) {
    members[key] = JsonValue(*value);
  }
  const std::pair<const char*, int32_t> numbers[] = {
      {"version", version},
      {"res_ver", res_ver},
      {"size", size},
      {"autoDownload", autoDownload},
      {"close", close},
      {"forbidMobileNetAutoDownload", forbidMobileNetAutoDownload},
      {"isEncrypted", isEncrypted},
      {"forceUpdate", forceUpdate},
      {"noNeedUnZip", noNeedUnZip},
      {"downloadOrder", downloadOrder},
  };
  for (const auto& [key, value] : numbers) {
    members[key] = JsonValue(static_cast<int>(value));
  }
  members["timestamp"] = JsonValue(std::to_string(timestamp));
  JsonValue inner(base::json::kJsonObject);
  for (const auto& [path, digest] : innerMd5) {
    inner.SetJsonObject(path, JsonValue(digest));
  }
  members["innerMd5"] = std::move(inner);
  JsonValue files(base::json::kJsonArray);
  for (const auto& file : sub_files) {
    files.AddaJsonObject(JsonValue(file));
  }
  members["sub_files"] = std::move(files);
  // Fixed texts equal to their own keys; the constructor does not read either of them.
  members["diffInfoList"] = JsonValue("diffInfoList");
  members["bigResDiffInfoList"] = JsonValue("bigResDiffInfoList");

  JsonValue root(base::json::kJsonObject);
  for (auto& [key, value] : members) {
    root.SetJsonObject(key, std::move(value));
  }
  return root.ToStyledString();
}
