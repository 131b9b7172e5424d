// The page door of the typed models: the exported business-model functions
// also answer for the type models that the registry's "page_type_models"
// names, with the same shapes and threads (work on kevda's main looper,
// answers kept until the caller's next loop, descriptors released once).
//
// What a page sends is checked before it reaches a model: an argument text
// over kMaxPageArgsBytes is refused unparsed, a conversation id must be a
// short token of letters, digits, "_" and "-" (it goes into request paths),
// and only the method's own record is read. The door logs method and event
// numbers, sizes and codes, never the texts themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quenmark/include/quenmark_exports.h"

namespace tv {

inline constexpr size_t kMaxPageArgsBytes = size_t{1} << 20;
inline constexpr size_t kMaxConversationIdBytes = 128;

// Whether a page may name `id` as a conversation.
bool IsSafeConversationId(std::string_view id);

// Each answers for `name` when it is a type model (the door's answer, or
// false with "type model not open to pages: " logged for a type model the
// registry does not open); empty when `name` is for the business models.
std::optional<bool> PageTypeModelCall(std::string_view name,
                                      int method,
                                      const char* args_json,
                                      const char** result);
std::optional<bool> PageTypeModelAsyncCall(std::string_view name,
                                           int method,
                                           const char* args_json,
                                           KEVDAJsonCallback callback,
                                           ArcDescriptor* descriptor);
std::optional<bool> PageTypeModelSubscribe(std::string_view name,
                                           uint32_t event_id,
                                           uint64_t subscriber_token,
                                           KEVDAJsonCallback callback,
                                           ArcDescriptor* descriptor);
std::optional<bool> PageTypeModelUnSubscribe(std::string_view name,
                                             uint32_t event_id,
                                             uint64_t subscriber_token);
std::optional<bool> PageTypeModelUnSubscribeAll(std::string_view name,
                                                uint64_t subscriber_token);

}  // namespace tv
