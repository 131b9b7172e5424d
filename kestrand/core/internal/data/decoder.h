// Decoding of pull answers, items and value documents, and the stored form
// of an item. Input is strict JSON; every failure is one error log line and
// false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "kestrand/core/internal/data/kestrand_data.h"

namespace kestrand {

// Parses a document; // and /* */ comments outside strings are allowed.
bool StringToJson(std::string_view text, base::json::JsonValue* json);

// An absent member leaves `out` as it is and succeeds; a member of another
// type fails. Integers take numbers only (a fraction cut toward zero); one
// outside the 32-bit range counts as the wrong type.
bool DecodeJsonProperty(const base::json::JsonValue& object,
                        std::string_view name,
                        std::string* out);
bool DecodeJsonProperty(const base::json::JsonValue& object,
                        std::string_view name,
                        int32_t* out);

bool DecodeKestrandPullResponse(const std::string& text, PullResponse* out);
bool DecodeKestrandPullResponse(const base::json::JsonValue& json,
                                PullResponse* out);
bool DecodeKestrandConfigArray(const base::json::JsonValue& array,
                               std::vector<Config>* out);
bool DecodeKestrandConfig(const base::json::JsonValue& json, Config* out);
bool DecodeKestrandReport(const base::json::JsonValue& json, Report* out);
bool DecodeKestrandBizContent(const base::json::JsonValue& json,
                              BizContent* out);
bool DecodeKestrandDataFromConfig(const Config& config, KestrandData* data);
bool DecodeKestrandDataFromJson(const base::json::JsonValue& json,
                                KestrandData* data);
bool DecodeKestrandPortalConfig(const base::json::JsonValue& json,
                                PortalConfig* out);

// The stored text of an item: compact JSON, members in byte order, one
// newline at the end.
std::string EncodeStoredConfig(const Config& config);
// An item read back from the store; text that does not parse leaves the
// item with `storage_key` and an empty value.
Config ParseStoredConfig(std::string_view text, const std::string& storage_key);

}  // namespace kestrand
