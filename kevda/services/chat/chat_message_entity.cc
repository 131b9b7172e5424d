/*
 * Holds what the entity kinds share: type, value and custom key, the byte-wise text edit with its
 * version count, and the numbering of local ids. The id functions work on one counter map for the
 * whole process and check the looper before they touch it. A custom key is empty until
 * SetCustomKey is called after construction.
 */
#include "kevda/services/chat/chat_message_entity.h"

#include <cassert>
#include <unordered_map>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"

namespace kevda {

namespace {

std::unordered_map<std::string, int64_t>& LocalIdCounters() {
  // Never destroyed: ids may still be made while the process exits.
  static auto* counters = new std::unordered_map<std::string, int64_t>();
  return *counters;
}

// The counters belong to kevda's main looper and take no lock. Before the
// loopers exist (and after they are gone) the caller is alone.
// Lives on kevda's main looper.
const base::threading::LooperChecker kChatMessageEntityLooper(
    "ChatMessageEntity");

}  // namespace

IChatMessageEntity::IChatMessageEntity() = default;
IChatMessageEntity::IChatMessageEntity(const IChatMessageEntity&) = default;
IChatMessageEntity& IChatMessageEntity::operator=(const IChatMessageEntity&) =
    default;
IChatMessageEntity::~IChatMessageEntity() = default;

ChatMessageEntity::ChatMessageEntity(ChatMessageEntityType type, uint64_t value)
    : type_(type), value_(value) {}

ChatMessageEntity::~ChatMessageEntity() = default;

ChatMessageEntityType ChatMessageEntity::type() const {
  return type_;
}

uint64_t ChatMessageEntity::value() const {
  return value_;
}

const std::string& ChatMessageEntity::custom_key() const {
  return custom_key_;
}

void ChatMessageEntity::SetCustomKey(std::string key) {
  custom_key_ = std::move(key);
}

EntityMutableText::EntityMutableText(std::string text)
    : text_(std::move(text)) {
  KLOG(6) << "EntityMutableText constructor";
}

void EntityMutableText::Replace(int64_t start,
                                int64_t length,
                                const std::string& text) {
  // The order of the tests avoids overflow: start is known to lie in 0..length() before length() -
  // start is formed, while start + length could exceed int64. In "abc", start 3 with length 0
  // passes and appends.
  if (start < 0 || length < 0 || start > this->length() ||
      length > this->length() - start) {
    KLOG(1) << "Replace text error: start: " << start << ", length: " << length
            << ", text length: " << this->length();
    return;
  }
  ++version_;
  text_.replace(static_cast<size_t>(start), static_cast<size_t>(length), text);
}

std::string MakeLocalId(const std::string& prefix) {
  CHECK_ON_LOOPER(kChatMessageEntityLooper, "MakeLocalId");
  // The map stores the last number given out. A new prefix stores 0 and uses it; the next call
  // finds the entry, raises it to 1 and uses that.
  auto [it, inserted] = LocalIdCounters().try_emplace(prefix, 0);
  if (!inserted)
    ++it->second;
  return prefix + "_local_id_" + std::to_string(it->second);
}

void ResetLocalId(const std::string& prefix) {
  CHECK_ON_LOOPER(kChatMessageEntityLooper, "ResetLocalId");
  // Erasing is what brings the next id back to 0; with a stored 0 the next call would count up to
  // 1. An unknown prefix changes nothing.
  LocalIdCounters().erase(prefix);
}

}  // namespace kevda
